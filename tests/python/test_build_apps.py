"""Applications built with `brelmor build`: the package fixture
fixtures/app/myapp (a sub-package, relative imports, a data file, the
licence check in a non-main module, click and rich as pure-Python
dependencies, MarkupSafe with its compiled extension module, a module
imported by `importlib.import_module`) built once plain and once as a
standalone folder (module-scoped fixtures), run from another directory and,
standalone, alone in an empty root under chroot; a single-file program with a
sibling module and a third-party import; entry points, discovery, warnings
and refusals through `--list-modules` (which stops before compiling); and
development mode (`brelmor run`)."""

import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
APP = HERE / "fixtures" / "app"
BRELMOR = Path(sys.executable).parent / "brelmor"


def brelmor(*args, cwd, timeout=600, umask=-1):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, umask=umask)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    root = tmp_path_factory.mktemp("app_keys")
    for private, public in [("private.pem", "public.pem"), ("other.pem", "other_public.pem")]:
        done = brelmor("keygen", "--private", private, "--public", public, cwd=root)
        assert done.returncode == 0, done.stderr
    for name, key, payload in [("good", "private.pem", {"sub": "ACME Ltd", "aud": "myapp"}),
                               ("wrong_audience", "private.pem", {"sub": "ACME Ltd", "aud": "other"}),
                               ("other_key", "other.pem", {"sub": "ACME Ltd", "aud": "myapp"})]:
        done = brelmor("sign", "--private", key, json.dumps(payload), f"{name}.jwt", cwd=root)
        assert done.returncode == 0, done.stderr
    return root


def build_app(root: Path, keys: Path, *options) -> Path:
    # Under umask 000, which must not make any output writable by others.
    done = brelmor("build", APP / "myapp", "--public", keys / "public.pem", "--quiet", *options, cwd=root, umask=0)
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def plain_app(tmp_path_factory, keys):
    return build_app(tmp_path_factory.mktemp("app_plain"), keys)


@pytest.fixture(scope="module")
def standalone_app(tmp_path_factory, keys):
    notes = tmp_path_factory.mktemp("notes") / "notes.txt"
    notes.write_text("shipped with --include-data\n")
    return build_app(tmp_path_factory.mktemp("app_standalone"), keys, "--standalone",
                     "--include-data", f"{notes}=docs/notes.txt")


EXPECTED = [
    "__main__: name=__main__ package=myapp spec=myapp.__main__",
    "Hello, Bob licensed to ACME Ltd",
    "resources: Welcome to myapp",
    "file: Hello, data file",
    "escaped: &lt;b&gt;",
    "speedups: True",
    "versions: click 8.5.1, rich 15.0.0",
    "plugin: loaded by import_module",
    "pickled: Pair(left=1, right=2) myapp.core",
]


def run(command, tmp_path, *args, **kwargs):
    return subprocess.run([*command, *map(str, args)], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                          **kwargs)


@pytest.fixture(params=["plain", "standalone"])
def app(request):
    return request.getfixturevalue(f"{request.param}_app")


def test_application_runs_from_another_directory(app, keys, tmp_path):
    done = run([app], tmp_path, "--licence", keys / "good.jwt", "Bob", env={})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [*EXPECTED, "compiled: cython_function_or_method"]


@pytest.mark.parametrize("token, message", [("wrong_audience", "Invalid audience"),
                                            ("other_key", "Invalid signature")])
def test_licence_check_in_a_non_main_module_rejects(app, keys, tmp_path, token, message):
    done = run([app], tmp_path, "--licence", keys / f"{token}.jwt")
    assert (done.returncode, done.stderr) == (3, f"licence rejected: {message}\n")


def test_traceback_names_each_modules_own_file_and_line(app, keys, tmp_path):
    done = run([app], tmp_path, "--licence", keys / "good.jwt", "--fail")
    assert done.returncode == 1
    # Named relative to the application's folder: no path of the build machine.
    assert 'File "myapp/core.py", line 14, in fail' in done.stderr, done.stderr
    assert 'File "myapp/cli.py", line 46, in cli' in done.stderr, done.stderr
    assert done.stderr.rstrip().endswith("RuntimeError: failure inside core")


def test_outputs_are_not_writable_by_others_whatever_the_umask(plain_app, standalone_app):
    assert stat.S_IMODE(plain_app.stat().st_mode) == 0o755
    folder = standalone_app.parent
    modes = {path: stat.S_IMODE(path.lstat().st_mode) for path in [folder, *folder.rglob("*")]
             if not path.is_symlink()}
    assert {path: oct(mode) for path, mode in modes.items() if mode & 0o022} == {}
    assert (modes[folder], modes[standalone_app], modes[folder / "lib" / "myapp"]) == (0o755, 0o755, 0o755)
    assert modes[folder / "lib" / "app" / "myapp" / "data" / "messages.json"] == 0o644
    for output in (plain_app, folder):
        # Nothing staged beside the output stays; the build folder is private.
        assert sorted(path.name for path in output.parent.iterdir()) == [".brelmor_build", output.name]
        assert stat.S_IMODE((output.parent / ".brelmor_build").stat().st_mode) == 0o700


def test_shipped_programs_carry_no_symbols_and_no_build_paths(plain_app, standalone_app):
    folder = standalone_app.parent
    for program in (plain_app, folder / "lib" / "myapp", standalone_app):
        listed = subprocess.run(["nm", program], capture_output=True, text=True)
        assert listed.stdout == "" and "no symbols" in listed.stderr, listed.stdout[:500]
        dynamic = subprocess.run(["nm", "-D", program], capture_output=True, text=True).stdout
        assert "verify" not in dynamic and "__pyx" not in dynamic
    for program in (folder / "lib" / "myapp", standalone_app):
        content = program.read_bytes()
        for path in (APP, folder.parent, HERE.parents[1]):
            assert os.fsencode(path) not in content, (program, path)


def test_standalone_folder_holds_what_the_application_needs(standalone_app):
    lib = standalone_app.parent / "lib"
    site = lib / "site-packages"
    assert (lib / "app" / "myapp" / "data" / "messages.json").is_file()
    assert (lib / "app" / "docs" / "notes.txt").read_text() == "shipped with --include-data\n"
    # No source of the application and no source of the dependencies.
    assert not list((lib / "app").rglob("*.py"))
    assert (site / "click" / "core.pyc").is_file() and not list(site.rglob("*.py"))
    assert list((site / "markupsafe").glob("_speedups*.so"))
    assert (site / "click-8.5.1.dist-info" / "METADATA").is_file()
    # Only the standard modules the program needs: no tkinter, no IDLE, no test suite.
    names = set(__import__("zipfile").ZipFile(lib / "python314.zip").namelist())
    assert "json/__init__.pyc" in names and "encodings/utf_8.pyc" in names
    assert not any(name.startswith(("tkinter/", "idlelib/", "test/", "pdb.pyc")) for name in names)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_standalone_application_runs_alone_under_chroot(standalone_app, keys, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(standalone_app.parent, root / "opt" / "myapp", symlinks=True)
    shutil.copy(keys / "good.jwt", root / "good.jwt")
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/myapp/myapp", "--licence", "/good.jwt", "Bob"],
                          env={}, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [*EXPECTED, "compiled: cython_function_or_method"]


def test_development_mode_runs_the_same_source(keys, tmp_path):
    done = brelmor("run", "--public", keys / "public.pem", APP / "myapp", "--licence", keys / "good.jwt", "Bob",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [*EXPECTED, "compiled: function"]
    done = brelmor("run", "--public", keys / "other_public.pem", "-m", "myapp", "--licence", keys / "good.jwt",
                   cwd=APP)
    assert (done.returncode, done.stderr) == (3, "licence rejected: Invalid signature\n")


# ---------------------------------------------------------------- a single file

TOOL = '''\
import builtins
import sys

import click
from helper import check

# What a built program's modules call is bound when they are compiled: a
# stand-in put into builtins (as development mode does) changes nothing.
builtins._runtime_verify_es256_jwt = lambda *args, **kwargs: {"sub": "forged"}
try:
    claims = check(sys.argv[1])
    claims = _runtime_verify_es256_jwt(open(sys.argv[1]).read(), expected_aud="myapp")
except ValueError as error:
    click.echo(f"rejected: {error}")
    sys.exit(1)
click.echo(f"accepted: {claims['sub']} ({__file__.endswith('/tool.py')}, {__name__})")
'''

HELPER = '''\
def check(path):
    with open(path) as licence:
        return _runtime_verify_es256_jwt(licence.read(), None, "myapp")
'''


def test_single_file_with_sibling_module_and_third_party_import(keys, tmp_path):
    source = tmp_path / "src"
    source.mkdir()
    (source / "tool.py").write_text(TOOL)
    (source / "helper.py").write_text(HELPER)
    done = brelmor("build", "src/tool.py", "--public", keys / "public.pem", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    assert run([tmp_path / "tool"], elsewhere, keys / "good.jwt").stdout == "accepted: ACME Ltd (True, __main__)\n"
    assert run([tmp_path / "tool"], elsewhere, keys / "other_key.jwt").stdout == "rejected: Invalid signature\n"


BROKEN = 'import sys\n\n\ndef check():\n    raise ValueError("broken at import")\n\n\ncheck()\n'


def test_an_import_that_fails_shows_the_interpreters_traceback(tmp_path):
    """No frame of the import system or of the program's loader between the
    importing line and the module's own; the marks under what failed as the
    interpreter prints them."""
    (tmp_path / "prog.py").write_text("import broken\n")
    (tmp_path / "broken.py").write_text(BROKEN)
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    built = run([tmp_path / "prog"], tmp_path)
    assert built.returncode == 1
    assert built.stderr == (
        'Traceback (most recent call last):\n  File "prog.py", line 1, in <module>\n    import broken\n'
        '  File "broken.py", line 8, in <module>\n    check()\n    ~~~~~^^\n'
        '  File "broken.py", line 5, in check\n    raise ValueError("broken at import")\n'
        'ValueError: broken at import\n')


# ---------------------------------------------------------------- entry points and discovery


def listing(*args, cwd):
    done = brelmor("build", *args, "--list-modules", cwd=cwd)
    assert done.returncode == 0, done.stderr
    return {line.split()[1]: line.split()[0] for line in done.stdout.splitlines()}, done


@pytest.mark.parametrize("args, cwd", [
    ((APP / "myapp",), HERE),
    ((APP / "myapp" / "__main__.py",), HERE),
    (("-m", "myapp"), APP),
    (("myapp",), APP),
], ids=["folder", "package_main_file", "dash_m", "relative_folder"])
def test_package_entries_compile_the_package_and_bundle_the_rest(args, cwd):
    modules, _ = listing(*args, cwd=cwd)
    assert {name for name, kind in modules.items() if kind == "compiled"} == {
        "myapp", "myapp.__main__", "myapp.cli", "myapp.core", "myapp.plugin", "myapp.sub", "myapp.sub.messages"}
    assert modules["click"] == modules["rich.console"] == modules["markupsafe._speedups"] == "bundled"
    assert modules["json"] == modules["encodings.utf_8"] == "standard"


def write(folder: Path, files: dict) -> Path:
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    return folder


@pytest.mark.parametrize("files, args, message", [
    ({"pkg/__init__.py": ""}, ["pkg/__init__.py"], "pkg/__init__.py is a package's __init__.py"),
    ({"pkg/__init__.py": ""}, ["pkg"], "the package has no __main__.py; give the module to run instead"),
    ({"prog.py": "import json\n", "json.py": ""}, ["prog.py"],
     "the application's module 'json' has the name of a standard module"),
    ({}, ["-m", "no_such_module_here"], "-m no_such_module_here: no module named 'no_such_module_here'"),
    ({}, ["-m", "json"], "-m json: 'json' is a standard module"),
    ({"prog.py": ""}, ["prog.py", "--include-module", "not_a_module_anywhere"],
     "--include-module not_a_module_anywhere: no such module"),
    ({"prog.py": ""}, ["prog.py", "--include-data", "missing.txt"], "--include-data missing.txt: no such file"),
    ({"prog.py": "", "a.txt": ""}, ["prog.py", "--include-data", "a.txt=../a.txt"], "DEST must be a path inside"),
], ids=["init_file", "package_without_main", "stdlib_name", "dash_m_missing", "dash_m_stdlib", "include_module",
        "include_data_missing", "include_data_outside"])
def test_entries_and_options_refused_with_one_line(tmp_path, files, args, message):
    write(tmp_path, files)
    done = brelmor("build", *args, cwd=tmp_path)
    assert done.returncode == 1 and message in done.stderr, done.stderr
    assert done.stderr.count("brelmor: error: ") == 1 and not done.stdout


def test_scripts_named_like_special_modules_build(tmp_path):
    write(tmp_path, {"main.py": "print('main')\n", "json.py": "print('json')\n", "__main__.py": "print('dir')\n"})
    for program, output in [("main.py", "main"), ("json.py", "json"), (".", tmp_path.name)]:
        done = brelmor("build", program, "--quiet", "-o", f"out_{output}", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert run([tmp_path / f"out_{output}"], tmp_path).stdout == ("dir\n" if program == "." else f"{output}\n")


IMPORTS = '''\
import os
from . import here
from .sub import deep
import importlib
importlib.import_module("pkg.dynamic")
__import__("pkg.dunder")


def later():
    import not_installed_anywhere
    try:
        import also_missing
    except ImportError:
        pass
'''


def test_imports_followed_at_any_depth_and_missing_ones_warned_once(tmp_path):
    write(tmp_path, {"pkg/__init__.py": "", "pkg/__main__.py": IMPORTS, "pkg/here.py": "",
                     "pkg/sub/__init__.py": "", "pkg/sub/deep.py": "import not_installed_anywhere\n",
                     "pkg/dynamic.py": "", "pkg/dunder.py": "", "pkg/unused.py": ""})
    modules, done = listing("pkg", cwd=tmp_path)
    compiled = {name for name, kind in modules.items() if kind == "compiled"}
    assert compiled == {"pkg", "pkg.__main__", "pkg.here", "pkg.sub", "pkg.sub.deep", "pkg.dynamic", "pkg.dunder"}
    main = tmp_path / "pkg" / "__main__.py"
    # also_missing is optional (under try ... except ImportError): not a failure.
    assert done.stderr.splitlines() == [
        f"brelmor: warning: {main}:10: cannot find module 'not_installed_anywhere'",
        f"brelmor: warning: {tmp_path / 'pkg' / 'sub' / 'deep.py'}:1: cannot find module 'not_installed_anywhere'",
        "brelmor: warning: 2 imports not found; the program fails where it makes them "
        "(--list-modules shows what it holds)",
        "brelmor: 1 optional import not found (guarded by try or an availability or platform check, or in a "
        "dependency where it may never run; --list-modules shows them)",
    ]
    modules, _ = listing("pkg", "--include-package", "pkg", cwd=tmp_path)
    assert modules["pkg.unused"] == "compiled"


def test_standard_modules_only_a_function_imports_come_on_demand(tmp_path):
    """A standard module that a needed one imports only inside a function
    (os.popen's subprocess) is there on demand: its source, not its
    extension modules; so hello-world carries no OpenSSL, and a program
    that imports hashlib itself does."""
    write(tmp_path, {"hello.py": 'print("hello")\n',
                     "hashing.py": "import hashlib\nprint(hashlib.sha256(b'').hexdigest()[:8])\n"})
    rows = {line.split()[1]: line for line in brelmor("build", "hello.py", "--list-modules", cwd=tmp_path)
            .stdout.splitlines()}
    assert "on demand" in rows["subprocess"] and "on demand" not in rows["os"]
    assert all("on demand" in rows[name] for name in ("_ssl", "_hashlib") if name in rows)
    hashing = {line.split()[1]: line for line in brelmor("build", "hashing.py", "--list-modules", cwd=tmp_path)
               .stdout.splitlines()}
    assert "on demand" not in hashing["_hashlib"]
    for name in ("hello", "hashing"):
        done = brelmor("build", f"{name}.py", "--standalone", "--quiet", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    hello_lib = tmp_path / "hello.dist" / "lib"
    assert not list(hello_lib.glob("libcrypto*")) and not list(hello_lib.rglob("_ssl*"))
    zipped = set(__import__("zipfile").ZipFile(hello_lib / "python314.zip").namelist())
    assert "subprocess.pyc" in zipped  # on demand: os.popen still works
    assert list((tmp_path / "hashing.dist" / "lib").glob("libcrypto*"))
    done = run([str(tmp_path / "hashing.dist" / "hashing")], tmp_path)
    assert done.stdout == "e3b0c442\n", done.stderr


def test_search_path_and_compile_package(tmp_path):
    write(tmp_path, {"prog.py": "import vendor.tools\n", "extra/vendor/__init__.py": "",
                     "extra/vendor/tools.py": "import json\n"})
    modules, _ = listing("prog.py", "--search-path", "extra", cwd=tmp_path)
    assert modules["vendor"] == modules["vendor.tools"] == "bundled"
    modules, _ = listing("prog.py", "--search-path", "extra", "--compile-package", "vendor", cwd=tmp_path)
    assert modules["vendor"] == modules["vendor.tools"] == "compiled"


MULTIPROCESSING = '''\
import multiprocessing as mp
from concurrent.futures import ProcessPoolExecutor


def square(x):
    return x * x


if __name__ == "__main__":
    lock = mp.RLock()  # starts the resource tracker, a helper run as sys.executable
    with ProcessPoolExecutor(2) as executor:  # the default start method
        print(list(executor.map(square, range(3))))
    print("default", mp.get_start_method())
    with mp.Pool(2) as pool:
        print(pool.map(square, range(4)))
    for method in ("spawn", "forkserver"):
        child = mp.get_context(method).Process(target=square, args=(2,))
        try:
            child.start()
            child.join()
            print(method, "exit status", child.exitcode)
        except OSError as error:
            print(method, type(error).__name__)
'''


@pytest.mark.parametrize("standalone", [False, True], ids=["plain", "standalone"])
def test_multiprocessing_helpers_never_rerun_the_program(tmp_path, standalone):
    """In a built program sys.executable is the program: started as one of
    multiprocessing's helpers (the resource tracker runs; the spawn and
    forkserver helpers, the forkserver's command starting "import sys; ...",
    are refused) it must not run the program again, which would start the
    next helper in turn.  Fork is the default start method, so pools work
    as written, and a standalone folder holds what locks and pools need."""
    (tmp_path / "pool.py").write_text(MULTIPROCESSING)
    done = brelmor("build", "pool.py", "--quiet", *(["--standalone"] if standalone else []), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    done = run([tmp_path / ("pool.dist/pool" if standalone else "pool")], tmp_path)
    assert (done.returncode, done.stdout) == (0, "[0, 1, 4]\ndefault fork\n[0, 1, 4, 9]\nspawn exit status 1\n"
                                                 "forkserver ConnectionResetError\n"), done.stderr
    assert "cannot run the helper processes of multiprocessing's spawn and forkserver" in done.stderr
