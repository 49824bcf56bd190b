"""CPython's own language tests (the interpreter's test suite, fetched by
`make test` into .toolchain/cpython-tests) built with `brelmor build` and run
beside the interpreter, test by test (tests/language/compare.py; slow: 24
programs built once per session, two at a time).

Every file must build and run to its end, and every test that passes under
the interpreter must pass built, but for the ones listed in KNOWN_DIFFERENCES
with the reason (the README's known limits name the same).  A test that
passes built although listed is fine: the list is what may differ, not what
must."""

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUITE = ROOT / ".toolchain" / "cpython-tests"
sys.path.insert(0, str(ROOT / "tests" / "language"))

import compare  # noqa: E402

# Why a kind of test passes only under the interpreter.
ANNOTATIONS = "a compiled function's annotations are source text, not evaluated objects (a class's are evaluated)"
GENERATORS = ("compiled generators are Cython's generator type: no Python frame behind gi_frame whose clear(), "
              "f_locals or code reach the generator, no signal checked where it resumes")
CODE = "a compiled function's __code__ cannot be replaced"
EXECUTABLE = "the test starts sys.executable as the interpreter, which is the built program itself"

KNOWN_DIFFERENCES: dict[str, str] = {
    **dict.fromkeys([
        'test_dataclasses.TestInitAnnotate.test_annotate_function_not_replaced',
        'test_grammar.GrammarTests.test_funcdef',
    ], ANNOTATIONS),
    **dict.fromkeys([
        'test_generators.GeneratorTest.test_close_clears_frame',
        'test_generators.SignalAndYieldFromTest.test_raise_and_yield_from',
        'test_generators.ModifyUnderlyingIterableTest.test_modify_f_locals',
        'test_generators.ModifyUnderlyingIterableTest.test_new_gen_from_gi_code',
    ], GENERATORS),
    **dict.fromkeys([
        'test_exceptions.PEP626Tests.test_missing_lineno_shows_as_none',
    ], CODE),
    **dict.fromkeys([
        'test_class.TestInlineValues.test_detach_materialized_dict_no_memory',
        'test_exceptions.AssertionErrorTests.test_assertion_error_location',
        'test_exceptions.AssertionErrorTests.test_multiline_not_highlighted',
        'test_exceptions.ExceptionTests.test_exec_set_nomemory_hang',
        'test_exceptions.ExceptionTests.test_memory_error_in_PyErr_PrintEx',
        'test_exceptions.ExceptionTests.test_memory_error_in_subinterp',
        'test_exceptions.ExceptionTests.test_recursion_normalizing_exception',
        'test_exceptions.ExceptionTests.test_recursion_normalizing_infinite_exception',
        'test_exceptions.ExceptionTests.test_recursion_normalizing_with_no_memory',
        'test_exceptions.SyntaxErrorTests.test_encodings',
        'test_exceptions.SyntaxErrorTests.test_file_source',
        'test_exceptions.SyntaxErrorTests.test_non_utf8',
    ], EXECUTABLE),
}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    if not SUITE.is_dir():
        pytest.fail(f"CPython's tests are missing in {SUITE}: `make test` fetches them "
                    "(tools/fetch-language-tests.sh)")
    return {result.name: result for result in compare.compare(SUITE, tmp_path_factory.mktemp("language"))}


@pytest.mark.parametrize("name", compare.LANGUAGE_TESTS)
def test_language_tests_pass_built(results, name):
    result = results[name]
    assert result.build_error is None, result.build_error
    assert result.crash is None, result.crash
    assert result.interpreter, "the interpreter ran no test"
    unexpected = {test: result.built.get(test, "not run") for test in result.lost if test not in KNOWN_DIFFERENCES}
    assert unexpected == {}


def test_share_of_the_tests_that_pass(results):
    """Printed with -s: the per-file figures."""
    print("\n" + compare.report(list(results.values())))
    passing = sum(len(result.passing) for result in results.values())
    kept = passing - sum(len(result.lost) for result in results.values())
    assert kept / passing >= 0.98
