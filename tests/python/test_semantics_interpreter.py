"""Small programs that once crashed when built, failed to build, or behaved
otherwise than under the interpreter: pattern matching, asynchronous
generators, calls of builtins, constant operations, names, iteration and
error messages.

One program holds every case (a function each, chosen by its name on the
command line, so that a crash takes one case down, not all); it is built
once per session and each case runs built and under `python3.14 -I`, which
must print the same, exit the same and write the same to stderr."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
BRELMOR = Path(sys.executable).parent / "brelmor"

PROGRAM = r'''
import asyncio
import sys
from contextlib import asynccontextmanager

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return f"{type(error).__name__}: {error}"


# ------------------------------------------------------------ match


def sequence_then_value(x):
    match x:
        case ["x"]:
            y = 0
        case "x":
            y = 1
    return y


def mixed_cases(x):
    match x:
        case "a":
            y = 0
        case [z] if z:
            y = 1
        case "b" | "c":
            y = 2
        case {"k": v}:
            y = v
        case _:
            pass
    return y


@case
def match_name_bound_only_in_cases():
    return [outcome(lambda: sequence_then_value(subject)) for subject in ("x", b"x", ["x"], "q", ())]


@case
def match_general_and_value_cases():
    return [outcome(lambda: mixed_cases(subject)) for subject in ("a", [1], [0], "c", {"k": 5}, 3, "x")]


# ------------------------------------------------------------ async generators


async def yields_again():
    try:
        yield 1
    except:
        yield 2


@asynccontextmanager
async def manager_yielding_twice():
    try:
        yield
    except:
        yield


@case
def athrow_into_a_generator_that_yields_again():
    async def run():
        generator = yields_again()
        first = await generator.asend(None)
        second = await generator.athrow(TypeError("thrown"))
        return first, second
    return asyncio.run(run())


@case
def async_context_manager_that_yields_in_except():
    async def run():
        async with manager_yielding_twice():
            raise TypeError("inside")
    return asyncio.run(run())


# ------------------------------------------------------------ builtins


@case
def float_called_with_keywords_or_unpacking():
    args = ("2.5",)
    return [outcome(call) for call in (lambda: float(x=2), lambda: float(*args), lambda: float(*args, **{}),
                                       lambda: float(1, 2), lambda: float("1") + 1, lambda: float())]


@case
def isinstance_with_a_union_of_a_generic():
    results = [outcome(lambda: isinstance(2, list[int] | int)), outcome(lambda: isinstance(2, int | str))]
    # Nothing is left pending: the next call runs normally.
    results.append(len("after"))
    return results


# ------------------------------------------------------------ operations and names


@case
def negative_shift_counts():
    count = len("ab")
    return [outcome(call) for call in (lambda: 5 >> -5, lambda: 5 << -5, lambda: count >> -1, lambda: 1 >> 70,
                                       lambda: -9 >> 2, lambda: count >> 1, lambda: count << 70)]


class Keys:
    def __getitem__(self, key):
        return type(key).__name__, key

    def __setitem__(self, key, value):
        print("set", type(key).__name__, key)

    def __delitem__(self, key):
        print("del", type(key).__name__, key)


@case
def bool_constants_as_subscripts():
    import typing
    keys = Keys()
    keys[True] = 1
    del keys[False]
    return keys[True], keys[False], keys[1], typing.Literal[False], (typing.Literal[0] | typing.Literal[False]).__args__


class Mangling:
    def store(self):
        global __hidden
        __hidden = 5
        return __hidden

    def read(self):
        return __read


_Mangling__read = 7


@case
def global_names_in_methods_are_mangled():
    return Mangling().store(), Mangling().read(), sorted(name for name in globals() if name.endswith("hidden"))


class MangledInComprehensions:
    def store(self):
        global __walrus
        __walrus = 0
        seen = []
        [_MangledInComprehensions__walrus := 1 for _ in "a"]
        seen.append(__walrus)
        [__walrus := 2 for _ in "a"]
        seen.append(__walrus)
        return seen


@case
def global_names_bound_by_assignment_expressions_in_comprehensions():
    return MangledInComprehensions().store(), _MangledInComprehensions__walrus, "__walrus" in globals()


def declares_globals():
    global declared_function, DeclaredClass

    def declared_function():
        pass

    class DeclaredClass:
        def method(self):
            pass

    def local_function():
        pass
    return declared_function, DeclaredClass, DeclaredClass.method, local_function


@case
def qualified_names_of_functions_declared_global():
    return [item.__qualname__ for item in declares_globals()]


async def returns_one():
    return 1


def delegates_to_a_coroutine(coroutine):
    yield from coroutine


@case
def yield_from_a_coroutine_in_a_plain_generator():
    coroutine = returns_one()
    try:
        return outcome(lambda: list(delegates_to_a_coroutine(coroutine)))
    finally:
        coroutine.close()


@case
def async_for_over_none():
    async def run():
        async for item in None:
            pass
    return outcome(lambda: asyncio.run(run()))


class LosesItsNext:
    def __iter__(self):
        return self

    def __next__(self):
        del LosesItsNext.__next__
        return 1


@case
def iterator_deleting_its_own_next():
    seen = []
    try:
        for item in LosesItsNext():
            seen.append(item)
    except TypeError as error:
        return seen, str(error)


@case
def class_body_names_added_through_vars():
    class Body:
        vars()["added"] = 3
        locals()["len"] = 9
        found = added, len, outcome(lambda: missing_name)
        global declared_global
        declared_global = "module"
        vars()["declared_global"] = "namespace"
        read = declared_global
        # A builtin Cython calls in C is the namespace's too.
        called = outcome(lambda: len("abc"))

    class Plain:
        # globals() and the builtins Cython calls in C are found as before.
        in_globals = "outcome" in globals() and isinstance(len(globals()), int)
        qualname = __qualname__

        def method(self):
            return len("abc"), globals()["case"] is case
    return Body.found, Body.read, Body.called, Plain.in_globals, Plain.qualname, Plain().method()


class LongerSplit(ExceptionGroup):
    def split(self, condition):
        return (*super().split(condition), "more")

    def derive(self, exceptions):
        return LongerSplit(self.message, exceptions)


class ShortSplit(ExceptionGroup):
    def split(self, condition):
        return (None,)


def split_by(group):
    caught = []
    try:
        try:
            raise group
        except* ValueError as matched:
            caught.append(repr(matched.exceptions))
    except Exception as error:
        caught.append(f"{type(error).__name__}: {error!r}")
    return caught


@case
def except_star_with_a_split_returning_another_length():
    return split_by(LongerSplit("group", [ValueError(1), KeyError(2)])), split_by(ShortSplit("short", [ValueError(1)]))


# ------------------------------------------------------------ messages


def positional_only(a, b, /, c, *, alpha=1):
    pass


class Methods:
    @staticmethod
    def static():
        pass

    def method(self, *, colour=None):
        pass


def takes_keywords(a, /, **keywords):
    return a, keywords


@case
def argument_errors():
    return [outcome(call) for call in (
        lambda: positional_only(a=1, b=2, c=3), lambda: positional_only(1, 2, 3, zzz=1, a=3),
        lambda: positional_only(1, 2, 3, alpah=1), lambda: positional_only(1, 2, 3, 4, e=1),
        lambda: positional_only(1, 2, c=3, **{"a": 1}), lambda: positional_only(1, 2, 3, c=4),
        lambda: Methods.static(1), lambda: Methods().static(), lambda: Methods.static(1, 2),
        lambda: Methods().method(color=1), lambda: takes_keywords(1, a=2))]


def only_positional(a, /):
    return a


def two_positional(a, b, /):
    return a, b


def nothing():
    return None


@case
def keywords_given_to_functions_without_keyword_parameters():
    return [outcome(call) for call in (lambda: only_positional(a=1), lambda: only_positional(b=1),
                                       lambda: only_positional(1, a=2), lambda: only_positional(**{"a": 1}),
                                       lambda: two_positional(a=1, b=2), lambda: two_positional(1, c=2),
                                       lambda: nothing(x=1), lambda: nothing(**{"x": 1}))]


@case
def division_by_zero():
    zero, integer_zero, value = 0.0, 0, 1.5
    return [outcome(call) for call in (
        lambda: 1 / 0.0, lambda: 1.0 % 0.0, lambda: 1.0 // 0.0, lambda: 1 // 0, lambda: 1 % 0, lambda: 1 / 0,
        lambda: divmod(1.0, 0.0), lambda: 1 / zero, lambda: value % zero, lambda: value // zero,
        lambda: 1 // integer_zero, lambda: 1 % integer_zero, lambda: value / integer_zero,
        lambda: len("ab") // integer_zero)]


class PreparesNothing(type):
    @classmethod
    def __prepare__(metacls, name, bases):
        return None


class ClassGetitemIsNone(tuple):
    __class_getitem__ = None


@case
def class_getitem_set_to_none():
    return outcome(lambda: ClassGetitemIsNone[int]), outcome(lambda: ClassGetitemIsNone((1,))[0])


@case
def prepare_returning_none_and_subscripted_classes():
    def make():
        class Made(metaclass=PreparesNothing):
            pass
    number = 3
    return outcome(make), outcome(lambda: Exception[OSError]), outcome(lambda: list[int]), outcome(lambda: number[0])


class Coded(__import__("enum").Enum):
    def __new__(cls, value, code):
        member = object.__new__(cls)
        member._value_ = value
        member.code = code
        return member

    def __init__(self, value, code):
        super().__init__()
        self.label = f"{self.name}:{code}"

    A = 1, "a"
    B = 2, "b"


class Counted(int, __import__("enum").Enum):
    def __new__(cls, value):
        member = super().__new__(cls, value * 10)
        member._value_ = value
        return member

    ONE = 1
    TWO = 2


@case
def super_in_methods_an_enumeration_calls_while_it_is_made():
    return [(member.value, member.code, member.label) for member in Coded], [(int(m), m.value) for m in Counted]


class AwaitsACoroutine:
    def __init__(self):
        self.coroutine = returns_one()

    def __await__(self):
        return self.coroutine


class Unawaitable:
    pass


@case
def await_of_what_cannot_be_awaited():
    async def awaits(value):
        return await value

    def run(value):
        coroutine = awaits(value)
        try:
            return outcome(lambda: coroutine.send(None))
        finally:
            coroutine.close()
            if isinstance(value, AwaitsACoroutine):
                value.coroutine.close()
    return [run(value) for value in (1, [], Unawaitable(), AwaitsACoroutine())]


class IteratesWithoutNext:
    def __aiter__(self):
        return self


@case
def async_for_over_an_iterator_without_anext():
    async def loop():
        async for _ in IteratesWithoutNext():
            pass
    coroutine = loop()
    try:
        return outcome(lambda: coroutine.send(None))
    finally:
        coroutine.close()


async def a_coroutine_whose_qualified_name_is_longer_than_fifty_characters():
    pass


@case
def never_awaited_warning_names_the_whole_qualname():
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coroutine = a_coroutine_whose_qualified_name_is_longer_than_fifty_characters()
        del coroutine
    return [str(warning.message) for warning in caught]
'''

MAIN = r'''

if __name__ == "__main__":
    print(outcome(CASES[sys.argv[1]]))
'''

SOURCE = PROGRAM + MAIN
NAMES = [line.split("(")[0][4:] for line in PROGRAM.split("\n@case\n")[1:]]


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    folder = tmp_path_factory.mktemp("semantics")
    (folder / "cases.py").write_text(SOURCE)
    done = subprocess.run([str(BRELMOR), "build", "cases.py", "-o", "cases"], cwd=folder,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    return folder


def run(command, folder):
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    done = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=120, env=env)
    return done.returncode, done.stdout, done.stderr


def test_every_case_is_listed():
    assert len(NAMES) == PROGRAM.count("\n@case\n") and all(name.isidentifier() for name in NAMES)


@pytest.mark.parametrize("name", NAMES)
def test_case_runs_built_as_under_the_interpreter(built, name):
    expected = run([PYTHON, "-I", "cases.py", name], built)
    assert expected[0] == 0 and expected[1], expected
    assert run([str(built / "cases"), name], built) == expected
