"""CPython's own language tests, run under the interpreter and built with
``brelmor build``, compared test by test.

    python compare.py TESTS_DIR WORK_DIR [NAME ...]

TESTS_DIR is the interpreter's ``test`` folder of the test-suite package
(``libpython3.14-testsuite``); each NAME is a test module there (a file or a
package folder).  Each is copied into WORK_DIR/NAME/ with ``run_suite.py``,
built once (two at a time) and run both ways; the report gives per file the
tests that pass under the interpreter and how many of them pass built, the
build errors and crashes.  ``compare(...)`` does the same for the tests."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
BRELMOR = Path(sys.executable).parent / "brelmor"

# The language-level test modules of the interpreter's suite.
LANGUAGE_TESTS = [
    "test_grammar", "test_scope", "test_class", "test_generators", "test_exceptions", "test_contextlib",
    "test_with", "test_super", "test_listcomps", "test_setcomps", "test_dictcomps", "test_genexps", "test_raise",
    "test_decorators", "test_keywordonlyarg", "test_unpack", "test_unpack_ex", "test_augassign", "test_property",
    "test_bool", "test_opcodes", "test_int_literal", "test_string_literals", "test_dataclasses",
]
# More of them: pattern matching, f-strings, assignment expressions, coroutines and asynchronous generators,
# exception groups, calls and parameters, comparisons and operators, type parameters and aliases, classes.
# `make test-language` runs them beside the first ones (BRELMOR_MORE_LANGUAGE_TESTS=1).
MORE_LANGUAGE_TESTS = [
    "test_patma", "test_fstring", "test_named_expressions", "test_coroutines", "test_asyncgen", "test_yield_from",
    "test_exception_group", "test_except_star", "test_global", "test_funcattrs", "test_iter", "test_compare",
    "test_isinstance", "test_types", "test_positional_only_arg", "test_type_params", "test_type_aliases",
    "test_call", "test_unary", "test_sort", "test_enumerate", "test_dictviews", "test_abc", "test_index",
    "test_flufl", "test_utf8source", "test_pep646_syntax", "test_typechecks", "test_dynamicclassattribute",
    "test_format", "test_print", "test_pow", "test_subclassinit", "test_genericclass", "test_binop", "test_richcmp",
    "test_contains", "test_slice", "test_baseexception",
]

PASSING = ("ok", "xfail")  # failures are "fail: <error>" and "error: <error>"


@dataclass
class FileResult:
    name: str
    build_error: str | None = None
    crash: str | None = None
    interpreter: dict = field(default_factory=dict)
    built: dict = field(default_factory=dict)

    @property
    def passing(self) -> list[str]:
        """The tests that pass under the interpreter."""
        return sorted(test for test, outcome in self.interpreter.items() if outcome in PASSING)

    @property
    def lost(self) -> list[str]:
        """Those of them that do not pass built."""
        return [test for test in self.passing if self.built.get(test) not in PASSING]


def environment() -> dict:
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env.update(LC_ALL="C.UTF-8", TZ="UTC")
    return env


def _run(command, cwd: Path, output: Path, timeout: int = 600) -> tuple[dict, str | None]:
    output.unlink(missing_ok=True)
    try:
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, env=environment(), timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {}, "timed out"
    if done.returncode != 0 or not output.exists():
        tail = "\n".join((done.stderr or done.stdout).strip().splitlines()[-5:])
        return {}, f"exit status {done.returncode}: {tail}"
    return json.loads(output.read_text()), None


def prepare(tests_dir: Path, work: Path, name: str) -> Path:
    folder = work / name
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    source = tests_dir / name
    if source.is_dir():
        shutil.copytree(source, folder / name, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        shutil.copy(tests_dir / f"{name}.py", folder / f"{name}.py")
    shutil.copy(HERE / "run_suite.py", folder / "run_suite.py")
    return folder


def build(folder: Path, name: str) -> tuple[Path | None, str | None]:
    done = subprocess.run([str(BRELMOR), "build", "run_suite.py", "--include-module", name, "--quiet",
                           "-o", "run_suite"], cwd=folder, capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        errors = [line for line in done.stderr.splitlines() if not line.startswith("brelmor: warning")]
        return None, "\n".join(errors[-5:])
    return folder / "run_suite", None


def compare_one(tests_dir: Path, work: Path, name: str) -> FileResult:
    folder = prepare(tests_dir, work, name)
    result = FileResult(name)
    result.interpreter, error = _run([PYTHON, "-I", "run_suite.py", name, "interpreter.json"], folder,
                                     folder / "interpreter.json")
    if error:
        raise RuntimeError(f"{name} under the interpreter: {error}")
    executable, result.build_error = build(folder, name)
    if executable is not None:
        result.built, result.crash = _run([str(executable), name, "built.json"], folder, folder / "built.json")
    return result


def compare(tests_dir: Path, work: Path, names=LANGUAGE_TESTS, workers: int = 2) -> list[FileResult]:
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(lambda name: compare_one(tests_dir, work, name), names))


def report(results: list[FileResult]) -> str:
    lines = [f"{'file':<24} {'pass (interpreter)':>18} {'pass built':>10}  notes"]
    total = kept = 0
    for result in results:
        passing = len(result.passing)
        built = passing - len(result.lost)
        total, kept = total + passing, kept + built
        note = ("BUILD FAILED: " + result.build_error.splitlines()[-1] if result.build_error
                else "CRASH: " + result.crash.splitlines()[0] if result.crash else "")
        lines.append(f"{result.name:<24} {passing:>18} {built:>10}  {note}")
    lines.append(f"{'all':<24} {total:>18} {kept:>10}  {100 * kept / max(total, 1):.1f}%")
    return "\n".join(lines)


def main(argv) -> int:
    tests_dir, work = Path(argv[1]), Path(argv[2])
    names = argv[3:] or LANGUAGE_TESTS
    results = compare(tests_dir, work, names)
    print(report(results))
    for result in results:
        for test in result.lost:
            print(f"lost: {test}: {result.built.get(test, 'missing')}")
        if result.build_error:
            print(f"build error {result.name}:\n{result.build_error}")
        if result.crash:
            print(f"crash {result.name}: {result.crash}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
