"""Runnable modules of the interpreter's own standard library, copied out
(and one program of ours that gathers the places where Cython's defaults
depart from the interpreter), built with `brelmor build` and run side by side
with the interpreter: the same arguments, standard input, working directory
and environment must give the same exit status, standard output and standard
error.

How the two runs are made comparable: each program's copy sits in its own
directory, which is the working directory of both runs and holds the input
files.  The interpreter runs `python3.14 NAME.py ARGS`; the executable (built
into a sibling directory) is started with `NAME.py` as its `argv[0]`, so both
see the same `sys.argv` and print the same program name in usage and error
messages.  Both get the same environment, without the interpreter's `PYTHON*`
variables and colour switches.  An uncaught exception prints the same
traceback (the user's file, lines, source text and the `~` and `^` marks
under what failed), except that the interpreter names the script by its
absolute path where a built program names it relative to its folder.

The programs are built once per session, two at a time (slow: a few minutes
in all).
"""

import gzip
import io
import os
import pickle
import shutil
import subprocess
import sys
import sysconfig
import tarfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

STDLIB = Path(sysconfig.get_paths()["stdlib"])
PYTHON = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
BRELMOR = Path(sys.executable).parent / "brelmor"

SAMPLE = '''\
"""A module to look at."""
import os

COUNT = 3


class Greeter:
    """Says hello."""

    def __init__(self, name: str) -> None:
        self.name = name

    def greet(self, times=COUNT):
        return [f"hello {self.name}" for _ in range(times)]


def total(*values, start=0):
    global COUNT
    COUNT += 1
    square = lambda v: v * v
    return start + sum(square(v) for v in values)
'''

# Module-level code only: the disassembly shows no addresses of nested code objects.
FLAT = "import sys\nvalues = [v * 2 for v in range(3) if v]\nprint(values, sys.argv[1:], end='')\n"

# Indentation that mixes a tab and spaces ambiguously.
AMBIGUOUS = "if True:\n        x = 1\n\ty = 2\n"

# Besides the standard library: the places where Cython's defaults differ from
# the interpreter, in one program.
SEMANTICS = '''\
"""Behaviour a built program shares with the interpreter."""
import annotationlib
import dataclasses
import inspect
import pickle
import sys
import traceback
import types
import typing


def annotated(x: int, items: list = None) -> str:
    return f"{x!r} {items!r}"


def keywords(hex=None, int=None, *, long=0):
    return hex, int, long


square = lambda int: int * int
KEEP = object()


def replace(*, name=KEEP, KEEP=KEEP):
    return name is KEEP


globals().update(INJECTED="made at run time")


@dataclasses.dataclass
class Point:
    x: int
    y: list[int]


def unbound():
    try:
        print(value)
    except UnboundLocalError as error:
        print(type(error).__name__)
    value = 1


def shadowed_assert():
    global AssertionError
    AssertionError = TypeError
    try:
        assert False, "hello"
    except BaseException as error:
        del AssertionError
        print(type(error).__name__, error)


def closing():
    try:
        yield 1
    except GeneratorExit:
        return "closed"


def unbound_names():
    try:
        raise KeyError
    except KeyError as handled:
        pass
    try:
        handled
    except UnboundLocalError as error:
        print(error)

    def inner():
        return later
    try:
        inner()
    except NameError as error:
        print(error)
    later = 1


def delegating():
    yield from closing()


def handling():
    try:
        raise KeyError("handled")
    except KeyError:
        yield


class NoError(Exception):
    def __new__(cls):
        return 42


def fail(depth):
    if depth:
        return fail(depth - 1)
    raise LookupError("deep")


class Settings:
    Unit = float
    scale: Unit
    names: list[Alias]


def local_annotations():
    class Later:
        size: Size
        names: list[Alias]
    print(annotationlib.get_annotations(Later, format=annotationlib.Format.FORWARDREF))
    Size = int
    print(Later.__annotations__, annotationlib.get_annotations(Later, format=annotationlib.Format.STRING))
    print(Settings.__annotations__, Later.__annotate__.__qualname__,
          sorted(name for name in vars(Later) if "annot" in name))


Alias = bytes


class Greeter:
    def greet(self, cls):
        return f"{type(self).__name__} greets {cls.__name__}"


class Greeted:
    # classmethod of a bound method: the method keeps its instance.
    hello = classmethod(Greeter().greet)


def dead_branch():
    if False:
        name = 0
    try:
        return name
    except UnboundLocalError as error:
        return type(error).__name__


def class_body_names():
    class Itself:
        try:
            seen = Itself
        except NameError as error:
            print(error)
        try:
            later
        except NameError as error:
            print(error)
    later = 1
    return later


def yields_in_handler():
    try:
        raise ValueError("own")
    except ValueError:
        yield repr(sys.exception())
    yield repr(sys.exception())


def exception_states():
    generator = yields_in_handler()
    try:
        raise IndexError("caller's")
    except IndexError:
        states = [next(generator)]
    states.append(next(generator))
    try:
        raise KeyError("outer")
    except KeyError:
        states.append(next(yields_in_handler()))
        states.append(repr(sys.exception()))
    return states


class Traced:
    def __init__(self):
        self.seen = []

    def __getattr__(self, name):
        self.seen.append(name)
        return self.seen.append if name == "record" else name


def call_order():
    traced = Traced()
    traced.record(traced.argument)
    items = iter([1, 2])
    try:
        None.write(next(items))
    except AttributeError:
        pass
    return traced.seen, next(items)


def invalid_pattern(pattern):
    try:
        raise ValueError("matched against an int")
    except pattern:
        return "caught"


def except_patterns():
    found = []
    for pattern in (ValueError, (KeyError, ValueError), 42, (ValueError, 42)):
        try:
            found.append(invalid_pattern(pattern))
        except TypeError as error:
            found.append(str(error))
    return found


class Named:
    def name(self):
        return "named"


class Child(Named):
    def name(self):
        return "child of " + super().name()

    def explicit(self):
        return super(Child, self).name()


class StandIn:
    def __init__(self, *args):
        self.args = args

    def name(self):
        return f"stand-in {len(self.args)}"


def shadowed_super():
    from unittest import mock
    names = [Child().name(), Child().explicit()]
    with mock.patch(f"{__name__}.super", StandIn, create=True):
        names += [Child().name(), Child().explicit()]
    return names + [Child().name()]


def leaves_locals(count, *rest):
    total = count * 2
    raise LookupError(total)


def kept_locals():
    try:
        leaves_locals(3, "more")
    except LookupError as error:
        return sorted(error.__traceback__.tb_next.tb_frame.f_locals.items())


async def ticks():
    yield 1


def unstarted_async_generator():
    # Dropped without a warning, as the interpreter drops it.
    generator = ticks()
    return generator.ag_frame.f_back, generator.ag_code.co_name, generator.ag_running


def decorated(function):
    return function


def traceback_entries():
    class Noop:
        def __enter__(self):
            return self

        def __exit__(self, *args):
            pass

    def in_with():
        with Noop():
            1 / 0

    def reraised():
        try:
            {}["k"]
        except KeyError:
            raise

    @decorated
    def in_loop():
        for value in range(3):
            try:
                {}[value]
            except KeyError:
                pass
        [].pop()

    def unmatched():
        try:
            {}["k"]
        except TypeError:
            pass

    def through_finally():
        try:
            [][0]
        finally:
            done = True

    for function in (in_with, reraised, in_loop, unmatched, through_finally):
        try:
            function()
        except Exception as error:
            print(entries(error.__traceback__)[1:])


class Board:
    size = 3
    squares = [i * i for i in range(size)]

    def cells(self):
        size = 2
        return [size * i for i in range(self.size)], (lambda: size)()


def introspection():
    def outer(x):
        def inner(y):
            z = x + y
            return sorted(locals().items())
        return inner

    def shifted(a, b=1):
        return a + b

    def counter():
        return lambda: shifted

    shifted.__defaults__ = (5,)
    return outer(1)(2), shifted(1), len(counter().__closure__), Board.squares, Board().cells()


def unpacking_errors():
    messages = []
    for value in [(1,), [1, 2, 3, 4], iter([1]), iter([1, 2, 3, 4]), 5, None, Point(1, [2])]:
        try:
            a, b, c = value
        except (TypeError, ValueError) as error:
            messages.append(str(error))
        try:
            first, *rest, last, after = value
        except (TypeError, ValueError) as error:
            messages.append(str(error))
        try:
            *rest, last = value
        except (TypeError, ValueError) as error:
            messages.append(str(error))
    return messages


def argument_errors():
    def optional(a, b=None, *, c=None):
        pass

    def required(a, b, /, c, d=1, *, k):
        pass

    def keyword_only(a, *, b=1, c, d, e=2):
        pass

    class Holder:
        def method(self, x):
            pass

    messages = []
    for call in (lambda: optional(1, 2, 3), lambda: optional(1, 2, 3, c=4), lambda: optional(),
                 lambda: required(k=1), lambda: required(1, 2, k=1), lambda: required(1, 2, 3),
                 lambda: required(1, 2, 3, 4, 5, k=1), lambda: Holder().method(), lambda: Holder().method(1, 2),
                 lambda: optional(1, a=2), lambda: optional(1, z=2), lambda: (lambda x: x)(),
                 lambda: keyword_only(1), lambda: keyword_only(1, d=1), lambda: keyword_only(c=1)):
        try:
            call()
        except TypeError as error:
            messages.append(str(error))
    return messages


def code_objects():
    def add(a, b):
        return a + b
    try:
        return types.FunctionType(add.__code__, {})(1, 2)
    except TypeError as error:
        # A compiled function's code object refuses to run.
        return 3 if "compiled function" in str(error) else error


def entries(tb):
    return [(frame.f_code.co_name, frame.f_code.co_qualname, line - frame.f_code.co_firstlineno,
             frame.f_lineno - frame.f_code.co_firstlineno, summary.colno, summary.end_colno)
            for (frame, line), summary in zip(traceback.walk_tb(tb), traceback.extract_tb(tb))]


def main(argv):
    print(__doc__, __name__, __spec__, __file__.endswith("/semantics.py"))
    print(annotated("text", items=(1,)), typing.get_type_hints(annotated))
    print(keywords(int=5, long=2), square(int=3), INJECTED, replace(), replace(name=None, KEEP=None))
    point = pickle.loads(pickle.dumps(Point(1, [2])))
    print(point, type(point), typing.get_type_hints(Point))
    print(annotated.__module__, Point.__module__, Point.__qualname__, sys.modules["__main__"].main is main)
    unbound()
    print(2 ** -1, 7 // -2, -7 % 3, 10 / 4, 2 ** 100)
    text = "x" * 70
    print(256 ** (len(text) - 1), 1 << len(text), len(text) ** -1, len(text) * 10 ** 18 * len(text))
    try:
        print(missing_name)
    except NameError as error:
        print(error)
    shadowed_assert()
    unbound_names()
    local_annotations()
    traceback_entries()
    print(Greeted.hello(), dead_branch(), class_body_names(), exception_states(), call_order())
    print(except_patterns(), shadowed_super(), kept_locals())
    print(unstarted_async_generator())
    print(introspection(), code_objects())
    print(unpacking_errors())
    print(argument_errors())
    generator = closing()
    next(generator)
    print(generator.close(), generator.close())
    try:
        closing().send(0)
    except TypeError as error:
        print(error)
    outer = delegating()
    states = [inspect.getgeneratorstate(outer)]
    next(outer)
    states += [inspect.getgeneratorstate(outer), outer.gi_yieldfrom.__name__, outer.gi_suspended]
    outer.close()
    print(states, inspect.getgeneratorstate(outer), outer.gi_yieldfrom)
    for suspended in (handling(), closing()):
        next(suspended)
        try:
            raise LookupError("the caller's")
        except LookupError:
            try:
                suspended.throw(ValueError("thrown"))
            except ValueError as error:
                print(repr(error.__context__))
    try:
        raise KeyError("k") from NoError
    except TypeError as error:
        print(error)
    if argv:
        fail(int(argv[0]))
    sys.exit(3)


if __name__ == "__main__":
    main(sys.argv[1:])
'''

# program (path under the standard library, or a program above) -> [(case, arguments, standard input)]
PROGRAMS = {
    "semantics.py": [
        ("python_behaviour", [], b""),
        ("traceback", ["2"], b""),
    ],
    "extensions.py": [("standard_extension_modules", [], b"")],
    "hash_listing.py": [("digests", [], b"")],
    "lookups.py": [("changing_classes_and_globals", [], b"")],
    "frames.py": [("callers_seen_by_libraries", [], b"")],
    "calendar.py": [
        ("month", ["2024", "2"], b""),
        ("year", ["1999"], b""),
        ("html_first_week_sunday", ["-t", "html", "-f", "6", "2025", "3"], b""),
        ("bad_month", ["2024", "13"], b""),
        ("too_many_arguments", ["2024", "2", "3"], b""),
    ],
    "uuid.py": [
        ("uuid3_dns", ["-u", "uuid3", "-n", "@dns", "-N", "example.com"], b""),
        ("uuid5_url", ["-u", "uuid5", "-n", "@url", "-N", "https://example.com/a"], b""),
        ("uuid5_own_namespace", ["-u", "uuid5", "-n", "6ba7b812-9dad-11d1-80b4-00c04fd430c8", "-N", "x"], b""),
        ("namespace_missing", ["-u", "uuid3", "-N", "example.com"], b""),
    ],
    "platform.py": [
        ("default", [], b""),
        ("terse", ["terse"], b""),
        ("nonaliased", ["nonaliased"], b""),
    ],
    "base64.py": [
        ("encode_stdin", ["-e"], "Zoë and a longer line of text to wrap\n".encode() * 3),
        ("decode_file", ["-d", "encoded.txt"], b""),
        ("self_test", ["-t"], b""),
        ("unknown_option", ["-x"], b""),
    ],
    "quopri.py": [
        ("encode", [], "Grüße = equals\ttab \n".encode()),
        ("decode", ["-d"], b"Gr=C3=BC=C3=9Fe =3D equals=\n soft\n"),
        ("tabs", ["-t"], b"a\tb \n"),
    ],
    "tokenize.py": [
        ("file", ["sample.py"], b""),
        ("exact_stdin", ["-e"], SAMPLE.encode()),
        ("missing_file", ["no_such_file.py"], b""),
    ],
    "ast.py": [
        ("file", ["sample.py"], b""),
        ("attributes_indented", ["-a", "--indent", "1", "sample.py"], b""),
        ("eval_mode", ["-m", "eval"], b"1 + 2 * x\n"),
    ],
    "dis.py": [
        ("file", ["flat.py"], b""),
        ("offsets", ["-O", "flat.py"], b""),
    ],
    "symtable.py": [("file", ["sample.py"], b"")],
    "tabnanny.py": [
        ("clean", ["-v", "sample.py"], b""),
        ("ambiguous", ["ambiguous.py"], b""),
    ],
    "json/tool.py": [
        ("file", ["data.json"], b""),
        ("sorted_compact_stdin", ["--sort-keys", "--compact"], b'{"b": [1, 2.5, null], "a": "Zo\\u00eb"}'),
        ("json_lines", ["--json-lines", "--no-ensure-ascii"], b'{"x": "\\u00e9"}\n[1, 2]\n'),
        ("invalid", ["bad.json"], b""),
    ],
    "pickletools.py": [
        ("disassemble", ["data.pickle"], b""),
        ("annotated_memo", ["-a", "-m", "data.pickle"], b""),
    ],
    "tarfile.py": [
        ("list", ["-l", "archive.tar"], b""),
        ("verbose_list", ["-v", "-l", "archive.tar"], b""),
        ("not_an_archive", ["-l", "data.json"], b""),
    ],
    "gzip.py": [("decompress_stdin", ["-d"], gzip.compress(b"gzip text\n" * 50, mtime=0))],
    "mimetypes.py": [
        ("types", ["archive.tar", "page.HTML", "x.unknownext"], b""),
        ("extensions_lenient", ["-e", "-l", "text/html", "image/jpg"], b""),
    ],
    "shlex.py": [("stdin", [], b"echo 'single quoted' \"double $HOME\" # a comment\nnext\\ line\n")],
    "heapq.py": [("doctests", [], b"")],
    "random.py": [
        ("single_choice", ["only"], b""),
        ("integer_one", ["-i", "1"], b""),
        ("float_zero", ["-f", "0"], b""),
    ],
}

# The interpreter's extension modules load into a program that has the
# interpreter linked in and find every function they call there.
EXTENSIONS = '''\
import _interpreters, bz2, ctypes, decimal, lzma, mmap, sqlite3, zoneinfo, hashlib, hmac, asyncio

print(_interpreters.get_main()[0] == _interpreters.get_current()[0])
print(decimal.Decimal(1) / decimal.Decimal(7), decimal.getcontext().prec)
print(ctypes.sizeof(ctypes.c_long), ctypes.c_int(7).value, ctypes.CDLL(None).strlen(b"four"))
connection = sqlite3.connect(":memory:")
print(connection.execute("select 6 * 7, sqlite_version() != ''").fetchone())
print(lzma.decompress(lzma.compress(b"lzma")), bz2.decompress(bz2.compress(b"bz2")))
with mmap.mmap(-1, 8) as memory:
    memory.write(b"mapped")
    print(memory[:6])
print(zoneinfo.ZoneInfo("UTC").key)
print(hashlib.sha256(b"abc").hexdigest(), hashlib.blake2b(b"abc", digest_size=8).hexdigest())
print(hmac.new(b"key", b"message", "sha256").hexdigest())
print(asyncio.run(asyncio.sleep(0, result="awaited")))
'''

FIXTURES = Path(__file__).parent / "fixtures"
SOURCES = {"semantics.py": SEMANTICS, "extensions.py": EXTENSIONS,
           "hash_listing.py": (FIXTURES / "hash_listing.py").read_text(),
           "lookups.py": (FIXTURES / "lookups.py").read_text(),
           "frames.py": (FIXTURES / "frames.py").read_text()}

CASES = [(program, case, args, stdin) for program, cases in PROGRAMS.items() for case, args, stdin in cases]


def write_inputs(directory: Path) -> None:
    """The input files every program's directory holds."""
    (directory / "sample.py").write_text(SAMPLE)
    (directory / "flat.py").write_text(FLAT)
    (directory / "ambiguous.py").write_text(AMBIGUOUS)
    (directory / "encoded.txt").write_text("SGVsbG8sIHdvcmxkIQ==\n")
    (directory / "data.json").write_text('{"name": "Zoë", "items": [1, 2.5, true, null], "nested": {"k": []}}')
    (directory / "bad.json").write_text('{"a": 1,}')
    (directory / "data.pickle").write_bytes(
        pickle.dumps({"a": [1, 2.5, "x", b"y", None, True], "t": (1, 2), "s": {3}}, protocol=4))
    with tarfile.open(directory / "archive.tar", "w", format=tarfile.GNU_FORMAT) as archive:
        for name, data in [("docs/readme.txt", b"read me\n"), ("docs/empty", b""), ("run.sh", b"#!/bin/sh\n")]:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), 1_700_000_000, 0o644
            archive.addfile(info, io.BytesIO(data))


def build(root: Path, program: str):
    """Copies the program into its run directory and builds it; returns the
    run directory and the executable, or the build's error output."""
    name = Path(program).name
    run_dir = root / program.replace("/", "_").removesuffix(".py")
    run_dir.mkdir()
    write_inputs(run_dir)
    if program in SOURCES:
        (run_dir / name).write_text(SOURCES[program])
    else:
        shutil.copy(STDLIB / program, run_dir / name)
    build_dir = run_dir.with_name(run_dir.name + ".build")
    build_dir.mkdir()
    done = subprocess.run([str(BRELMOR), "build", str(run_dir / name), "-o", name], cwd=build_dir,
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        return run_dir, done.stderr
    return run_dir, build_dir / name


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("stdlib_programs")
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {program: pool.submit(build, root, program) for program in PROGRAMS}
        return {program: future.result() for program, future in futures.items()}


def environment() -> dict:
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PYTHON") and key not in ("FORCE_COLOR", "NO_COLOR", "TERM")}
    env.update(LC_ALL="C.UTF-8", TZ="UTC", COLUMNS="80")
    return env


def run(command, cwd, stdin, executable=None):
    done = subprocess.run(command, executable=executable, cwd=cwd, input=stdin, capture_output=True,
                          env=environment(), timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


@pytest.mark.parametrize("program, case, args, stdin", CASES, ids=[f"{p}-{c}" for p, c, _, _ in CASES])
def test_built_program_behaves_as_the_interpreter(built, program, case, args, stdin):
    run_dir, executable = built[program]
    assert isinstance(executable, Path), f"build failed: {executable}"
    name = Path(program).name
    status, stdout, stderr = run([PYTHON, name, *args], run_dir, stdin)
    # The interpreter names the script by its absolute path; a built
    # program names it relative to its folder (no build-machine path).
    stderr = stderr.replace(f'File "{run_dir}/', 'File "')
    expected = status, stdout, stderr
    assert run([name, *args], run_dir, stdin, executable=executable) == expected
