"""Built programs whose own C code runs under AddressSanitizer and UBSan:
the generated main, the host's C sources linked into every program
(fast_lookups.c, the static hash functions), the traceback code, the
verifier's runtime module and Cython's output for the program's modules,
all compiled and linked with `-fsanitize=address,undefined` (the build's
test-only setting BRELMOR_SANITIZE=1).

`make sanitize` runs this file; its name keeps it out of `make test` (each
build takes minutes with the sanitizers).  It builds the licensed example
tool and runs it on every token case of test_build.py, a one-file program,
and the smallest files of the interpreter's language suite.  A sanitizer
report ends a program with a non-zero status and the report on standard
error, which fails the case.  The one-file program's start-up executable is
linked statically, which AddressSanitizer does not support: it stays
uninstrumented; the program it unpacks and starts is instrumented."""

import os
import subprocess
from pathlib import Path

import pytest

import test_build as licensed
import test_onefile as onefile
import test_stdlib_programs as stdlib_programs
from test_language_suite import KNOWN_DIFFERENCES, SUITE  # first: it puts tests/language on the path

import compare  # noqa: E402

# Every report is fatal.  Leaks are not looked for (the programs carry the
# same default): the embedded interpreter does not free everything at exit.
SANITIZER_OPTIONS = {"ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:abort_on_error=1",
                     "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"}
# Small files of the language suite (by source size).
LANGUAGE_FILES = ["test_unpack", "test_setcomps", "test_dictcomps"]


@pytest.fixture(scope="module", autouse=True)
def sanitized_builds():
    """BRELMOR_SANITIZE=1 and the sanitizers' options for every build and
    program this file starts (the helpers it borrows pass the environment
    on)."""
    saved = {name: os.environ.get(name) for name in ("BRELMOR_SANITIZE", *SANITIZER_OPTIONS)}
    os.environ.update(BRELMOR_SANITIZE="1", **SANITIZER_OPTIONS)
    yield
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def assert_sanitized(executable: Path, cwd: Path):
    """The program was compiled and linked with the sanitizers."""
    [log] = (cwd / ".brelmor_build").glob("*/compile.log")
    assert "-fsanitize=address,undefined" in log.read_text()
    needed = subprocess.run(["readelf", "-d", str(executable)], capture_output=True, text=True, check=True).stdout
    assert "libasan.so" in needed and "libubsan.so" in needed, needed


def keygen(cwd: Path, private: str, public: str):
    done = licensed.brelmor("keygen", "--private", private, "--public", public, cwd=cwd)
    assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("sanitized")
    (root / "key").mkdir()
    keygen(root, "private.pem", "public.pem")
    keygen(root, "other.pem", "other_public.pem")
    return root


@pytest.fixture(scope="module")
def tool(work):
    done = licensed.brelmor("build", licensed.EXAMPLE, "--public", work / "public.pem", "-o", "tool", cwd=work / "key")
    assert done.returncode == 0, done.stderr
    assert_sanitized(work / "key" / "tool", work / "key")
    return work / "key" / "tool"


@pytest.mark.parametrize("case", licensed.CASES, ids=[case[0] for case in licensed.CASES])
def test_licensed_tool_token_cases(work, tool, tmp_path, case):
    done = licensed.run_tool(tool, licensed.token_for(work, case), tmp_path)
    if case[-1] is None:
        assert licensed.accepted_claims(done) == case[2]
    else:
        licensed.assert_rejected(done, case[-1])


@pytest.mark.parametrize("licence", ["", "a.b", "a.b.c", "!!.e30.AA", "\u00e9" * 100_000, "tampered"])
def test_licensed_tool_refuses_broken_licences(work, tool, tmp_path, licence):
    if licence == "tampered":
        licence = licensed.tampered_payload(licensed.token_for(work, licensed.CASES[0]))
    done = licensed.run_tool(tool, licence, tmp_path)
    assert (done.returncode, done.stdout) == (1, ""), done.stderr
    assert done.stderr.startswith("licence rejected: ") and len(done.stderr.splitlines()) == 1, done.stderr


def test_one_file_program(work, tmp_path):
    d = licensed.private_d(work)
    (work / "good.jwt").write_text(onefile.sign_es256_jwt({"sub": "ACME"}, d))
    (work / "one.py").write_text(onefile.PROGRAM)
    done = licensed.brelmor("build", "one.py", "--onefile", "--public", "public.pem", "--quiet", cwd=work)
    assert done.returncode == 0, done.stderr
    [log] = (work / ".brelmor_build").glob("*/compile.log")
    assert "-fsanitize=address,undefined" in log.read_text()
    env = {"HOME": str(tmp_path), **SANITIZER_OPTIONS}
    first = onefile.run(work / "one", work / "good.jwt", "x", "\u00fc", env=dict(env, STATUS="3"))
    assert (first.returncode, first.stdout, first.stderr) == (3, 'ACME ["x", "\\u00fc"]\n', "")
    again = onefile.run(work / "one", work / "good.jwt", env=env)  # from the unpacked folder
    assert (again.returncode, again.stdout, again.stderr) == (0, "ACME []\n", "")


@pytest.mark.parametrize("name", LANGUAGE_FILES)
def test_language_suite_files(tmp_path, name):
    if not SUITE.is_dir():
        pytest.fail(f"CPython's tests are missing in {SUITE}: `make test` fetches them")
    result = compare.compare_one(SUITE, tmp_path, name)
    assert result.build_error is None, result.build_error
    assert result.crash is None, result.crash
    assert result.interpreter, "the interpreter ran no test"
    assert_sanitized(tmp_path / name / "run_suite", tmp_path / name)
    unexpected = {test: result.built.get(test, "not run") for test in result.lost if test not in KNOWN_DIFFERENCES}
    assert unexpected == {}


def test_frames_of_compiled_calls(tmp_path):
    """The frames compiled calls push and pop (frame objects kept after
    their call, generators, threads, a recursion run to its limit) read no
    freed or foreign memory, and the program prints what the interpreter
    prints."""
    run_dir, executable = stdlib_programs.build(tmp_path, "frames.py")
    assert isinstance(executable, Path), f"build failed: {executable}"
    assert_sanitized(executable, executable.parent)
    expected = stdlib_programs.run([stdlib_programs.PYTHON, "frames.py"], run_dir, b"")
    env = {**stdlib_programs.environment(), **SANITIZER_OPTIONS}
    done = subprocess.run(["frames.py"], executable=executable, cwd=run_dir, capture_output=True, env=env,
                          timeout=300)
    assert (done.returncode, done.stdout.decode(), done.stderr.decode()) == expected
