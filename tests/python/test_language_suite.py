"""CPython's own language tests (the interpreter's test suite, fetched by
`make test` into .toolchain/cpython-tests) built with `brelmor build` and run
beside the interpreter, test by test (tests/language/compare.py; slow: one
program per file of compare.LANGUAGE_TESTS, built once per session, two at a
time).

Every file must build and run to its end, and every test that passes under
the interpreter must pass built, but for the ones listed in KNOWN_DIFFERENCES
with the reason (the README's known limits name the same).  A test that
passes built although listed is fine: the list is what may differ, not what
must."""

import os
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
TRACING = "sys.settrace() sees no line events in compiled functions"
DELEGATION = ("inside a compiled generator that yield from resumes, inspect.stack() does not list the "
              "generators that delegate to it")
BYTECODE = "a compiled function's __code__ holds no bytecode (co_consts, dis) and cannot be run"
BUILTINS = "a compiled function has no __builtins__ attribute"
FUNCTION_TYPE = ("a compiled function is Cython's function type: the C API's calls for the interpreter's "
                 "functions refuse it, and types.coroutine() does not take it for a generator function")
STACK = ("each compiled call takes C stack, where the interpreter's Python-to-Python calls take none: "
         "tens of thousands of nested calls overflow it")
ABSTRACT_STATIC = ("a compiled function decorated with abc.abstractstaticmethod reaches the decorator "
                   "as a staticmethod already, which it cannot mark abstract")
ASYNC = ("compiled coroutines and asynchronous generators are Cython's types (under the interpreter's names "
         "and __class__): no cr_origin, cr_await shows what a running coroutine awaits, cr_frame.clear() does "
         "not reach the coroutine, athrow()'s three arguments give no DeprecationWarning, and an asynchronous "
         "generator expression looks at what it iterates when first iterated, not when made")
UNAWAITED = ("Cython warns of a coroutine never awaited itself, not through warnings._warn_unawaited_coroutine: "
             "none for one whose first send() failed or for what asend(), athrow() and aclose() return, and an "
             "error raised by the warning is not reported as 'Exception ignored while finalizing coroutine'")
ASYNC_MESSAGES = ("the errors of 'async for' and 'async with' over objects that lack the protocol, and of a "
                  "StopIteration raised in a coroutine, are worded as for any 'await' or generator")

KNOWN_DIFFERENCES: dict[str, str] = {
    **dict.fromkeys([
        'test_dataclasses.TestInitAnnotate.test_annotate_function_not_replaced',
        'test_grammar.GrammarTests.test_funcdef',
        'test_positional_only_arg.PositionalOnlyTestCase.test_annotations_in_closures',
        'test_types.UnionTests.test_or_type_operator_with_forward',
    ], ANNOTATIONS),
    **dict.fromkeys([
        'test_generators.GeneratorTest.test_close_clears_frame',
        'test_generators.SignalAndYieldFromTest.test_raise_and_yield_from',
        'test_generators.ModifyUnderlyingIterableTest.test_modify_f_locals',
        'test_generators.ModifyUnderlyingIterableTest.test_new_gen_from_gi_code',
    ], GENERATORS),
    **dict.fromkeys([
        'test_exceptions.PEP626Tests.test_missing_lineno_shows_as_none',
        'test_funcattrs.FunctionPropertiesTest.test_copying___code__',
    ], CODE),
    **dict.fromkeys([
        'test_positional_only_arg.PositionalOnlyTestCase.test_annotations_constant_fold',
        'test_types.FunctionTests.test_function_type_defaults',
    ], BYTECODE),
    **dict.fromkeys([
        'test_funcattrs.FunctionPropertiesTest.test___builtins__',
    ], BUILTINS),
    **dict.fromkeys([
        'test_patma.TestTracing.test_default_capture',
        'test_patma.TestTracing.test_default_wildcard',
        'test_patma.TestTracing.test_no_default',
        'test_patma.TestTracing.test_only_default_capture',
        'test_patma.TestTracing.test_only_default_wildcard',
        'test_patma.TestTracing.test_unreachable_code',
    ], TRACING),
    **dict.fromkeys([
        'test_yield_from.TestPEP380Operation.test_delegator_is_visible_to_debugger',
    ], DELEGATION),
    **dict.fromkeys([
        'test_asyncgen.AsyncGenAsyncioTest.test_async_gen_expression_incorrect',
        'test_asyncgen.AsyncGenTest.test_async_gen_3_arg_deprecation_warning',
        'test_coroutines.CoroutineTest.test_bpo_45813_2',
        'test_coroutines.CoroutineTest.test_cr_await',
        'test_coroutines.OriginTrackingTest.test_origin_tracking',
        'test_coroutines.OriginTrackingTest.test_origin_tracking_warning',
    ], ASYNC),
    **dict.fromkeys([
        'test_asyncgen.TestUnawaitedWarnings.test_aclose',
        'test_asyncgen.TestUnawaitedWarnings.test_asend',
        'test_asyncgen.TestUnawaitedWarnings.test_athrow',
        'test_coroutines.CoroutineTest.test_fatal_coro_warning',
        'test_coroutines.CoroutineTest.test_func_9',
        'test_coroutines.OriginTrackingTest.test_unawaited_warning_when_module_broken',
    ], UNAWAITED),
    **dict.fromkeys([
        'test_coroutines.CoroutineTest.test_for_4',
        'test_coroutines.CoroutineTest.test_func_2',
        'test_coroutines.CoroutineTest.test_with_6',
        'test_coroutines.CoroutineTest.test_with_7',
        'test_coroutines.CoroutineTest.test_with_8',
    ], ASYNC_MESSAGES),
    **dict.fromkeys([
        'test_call.TestPEP590.test_setvectorcall',
        'test_call.TestPEP590.test_setvectorcall_load_attr_specialization_deopt',
        'test_call.TestPEP590.test_setvectorcall_load_attr_specialization_skip',
        'test_types.CoroutineTests.test_async_def',
        'test_types.CoroutineTests.test_gen',
        'test_types.CoroutineTests.test_genfunc',
        'test_coroutines.CoroutineTest.test_func_8',
    ], FUNCTION_TYPE),
    **dict.fromkeys([
        'test_call.TestRecursion.test_super_deep',
    ], STACK),
    **dict.fromkeys([
        'test_abc.test_factory.<locals>.TestABC.test_abstractstaticmethod_basics',
    ], ABSTRACT_STATIC),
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
        'test_fstring.TestCase.test_concat_decode_failure_does_not_crash',
        'test_fstring.TestCase.test_debug_in_file',
        'test_fstring.TestCase.test_debug_in_file_after_buffer_resize',
        'test_fstring.TestCase.test_expression_in_interactive_after_buffer_resize',
        'test_fstring.TestCase.test_filename_in_syntaxerror',
        'test_fstring.TestCase.test_gh139516',
        'test_fstring.TestCase.test_syntax_warning_infinite_recursion_in_file',
        'test_types.TypesTests.test_call_unbound_crash',
        'test_coroutines.UnawaitedWarningDuringShutdownTest.test_unawaited_warning_during_shutdown',
    ], EXECUTABLE),
}


# The files built: the first ones, and with BRELMOR_MORE_LANGUAGE_TESTS=1
# (`make test-language`) the others too.
FILES = compare.LANGUAGE_TESTS + (compare.MORE_LANGUAGE_TESTS
                                  if os.environ.get("BRELMOR_MORE_LANGUAGE_TESTS") == "1" else [])


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    if not SUITE.is_dir():
        pytest.fail(f"CPython's tests are missing in {SUITE}: `make test` fetches them "
                    "(tools/fetch-language-tests.sh)")
    return {result.name: result for result in compare.compare(SUITE, tmp_path_factory.mktemp("language"), FILES)}


@pytest.mark.parametrize("name", FILES)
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
