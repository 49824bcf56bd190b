"""The source preparation of brelmor.adjust.compat, without building anything:
parameters named like C types, the module docstring, and the driver's
one-line errors (Cython only, no C compiler), and which functions calls that
need their caller's frame keep as bytecode."""

import ast
import subprocess
import sys

import pytest

from brelmor.adjust import class_attributes, fallback
from brelmor.adjust.compat import PROGRAM_INCLUDE, docstring_literal, program_text

# (case, program, program as compiled)
REWRITES = [
    ("keyword_parameters", "def f(hex=None, int=None, *, long=0):\n    return int\n",
     "def f(hex=None, object int=None, *, object long=0):\n    return int\n"),
    ("annotated_and_positional_only", "def f(char: str, /, double=1.0): pass\n",
     "def f(object char: str, /, object double=1.0): pass\n"),
    ("lambda_and_method", "g = lambda int: int\nclass A:\n    def m(self, float): return float\n",
     "g = lambda object int: int\nclass A:\n    def m(self, object float): return float\n"),
    ("non_ascii_before_the_name", "def f(é='ü', size_t=2): return size_t\n",
     "def f(é='ü', object size_t=2): return size_t\n"),
    ("two_on_a_line", "f = lambda int, x, long: (lambda short: short)\n",
     "f = lambda object int, x, object long: (lambda object short: short)\n"),
    ("names_elsewhere_untouched", "int = 5\nx.long = int\ndef f(*int, **long): return int\n",
     "int = 5\nx.long = int\ndef f(*int, **long): return int\n"),
    ("cython_syntax_untouched", "cdef int f(int x):\n    return x\n", "cdef int f(int x):\n    return x\n"),
]


@pytest.mark.parametrize("program, compiled", [case[1:] for case in REWRITES], ids=[case[0] for case in REWRITES])
def test_parameters_named_like_c_types(program, compiled):
    assert program_text(program) == compiled


@pytest.mark.parametrize("program, literal", [
    ('"""Tool.\n\nUsage: tool [-v]\n"""\nimport sys\n', repr("Tool.\n\nUsage: tool [-v]\n")),
    ("# comment\n'single'\n", repr("single")),
    ("import sys\n'not a docstring'\n", None),
    ("def f(:\n", None),
])
def test_docstring_literal(program, literal):
    assert docstring_literal(program) == literal


@pytest.mark.parametrize("module_text, program, errors", [
    ("", "a = 1\n\ndef f(:\n    pass\n", ["src/tool.py:3:6: Expected ')', found ':'"]),
    ("x = 1 +\n", "a = 1\n", ["m.pyx:1:7: Expected an identifier or literal"]),
    ("", "cdef int n = 'text'\ncdef int m = 'more'\n",
     ["src/tool.py:1:13: Only single-character string literals can be coerced into ints.",
      "src/tool.py:2:13: Only single-character string literals can be coerced into ints."]),
], ids=["program", "generated_module", "several"])
def test_driver_reports_errors_as_the_users_lines(tmp_path, module_text, program, errors):
    """Errors in the included program name the user's file as given; errors
    in the generated module keep its own name; each error is one line."""
    (tmp_path / "m.pyx").write_text(f'{module_text}include "{PROGRAM_INCLUDE}"\n')
    (tmp_path / PROGRAM_INCLUDE).write_text(program)
    done = subprocess.run([sys.executable, "-m", "brelmor.adjust.compat", "--program", PROGRAM_INCLUDE, "/abs/tool.py",
                           "src/tool.py", "-3", "-o", "m.c", "m.pyx"], cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (1, "", errors)


EVAL_REASON = "eval() without explicit namespaces sees the function's variables"
MODULE_REASON = "make_dataclass() without module= names its result after the calling function's module"


@pytest.mark.parametrize("program, kept", [
    ("def f(s):\n    return eval(s)\n", [("f", EVAL_REASON)]),
    ("def f(s, ns):\n    return eval(s, ns)\n", []),
    ("def f(s, g):\n    return eval(s, globals=g)\n", []),
    ("def f(s):\n    return eval(s, None, None)\n", [("f", EVAL_REASON)]),
    # A namespace parameter that defaults to None, here or in a function
    # around the call, may pass None: the caller's namespaces.
    ("def check(s, globals=None, locals=None):\n    def run():\n        return eval(s, globals, locals)\n"
     "    return run\n", [("check", EVAL_REASON)]),
    ("def f(s, ns={}):\n    return exec(s, ns)\n", []),
    ("evaluate = lambda text: eval(text, {})\n", []),
    ("import dataclasses\ndef f():\n    return dataclasses.make_dataclass('C', ['a'])\n", [("f", MODULE_REASON)]),
    ("import dataclasses\ndef f():\n    return dataclasses.make_dataclass('C', ['a'], module=__name__)\n", []),
    ("from collections import namedtuple\ndef f():\n    return namedtuple('P', 'x')\n",
     [("f", "namedtuple() without module= names its result after the calling function's module")]),
    # At module level the module's own frame is the caller's.
    ("from collections import namedtuple\nP = namedtuple('P', 'x')\n", []),
    ("import sys\ndef f():\n    return sys._getframe()\n", [("f", "sys._getframe() reads the calling function's frame")]),
    ("import doctest\ndef f(m):\n    return doctest.DocTestSuite(m)\n", []),
], ids=["eval", "eval_namespace", "eval_keyword", "eval_none", "eval_none_default", "exec_dict_default", "lambda_at_module_level",
        "make_dataclass", "make_dataclass_module", "namedtuple", "namedtuple_module_level", "getframe",
        "doctest_module"])
def test_calls_that_need_the_callers_frame_keep_their_function_as_bytecode(program, kept):
    assert [(unit.qualified_name, unit.reason) for unit in fallback.find(program)] == kept


CLASS_REASON = "a comprehension or lambda in a class body uses a name of the class body"


@pytest.mark.parametrize("program, kept", [
    # Only what the class body itself evaluates sees the class's names.
    ("class C:\n    n = 2\n    squares = [n * i for i in range(3)]\n", [("C", CLASS_REASON)]),
    ("class C:\n    n = 2\n    squares = [i for i in range(n)]\n", []),
    ("class C:\n    n = 2\n    def f(self, n=[n for _ in 'a']):\n        return n\n", [("C", CLASS_REASON)]),
    ("class C:\n    n = 2\n    @staticmethod\n    def f():\n        n = 3\n        return [n * i for i in range(n)]\n",
     []),
    ("class C:\n    def f(self):\n        size = 3\n        return lambda: size\n    size = 1\n", []),
    ("def f():\n    def g():\n        return 1\n    g.__defaults__ = (2,)\n    return g\n",
     [("f", "its __defaults__ is assigned, which a compiled function does not read")]),
    ("def g(a=1):\n    return a\ng.__kwdefaults__ = {}\n",
     [("g", "its __kwdefaults__ is assigned, which a compiled function does not read")]),
    ("def f():\n    x = 1\n    def g():\n        return x\n    return g.__closure__\n",
     [("f", "it reads __closure__, which compiled functions do not fill")]),
    ("def f(x):\n    def g():\n        return x, locals()\n    return g\n",
     [("f", "locals() in a function or class nested in a function")]),
    ("def f():\n    class C:\n        locals()['y'] = 1\n    return C\n",
     [("f", "locals() in a function or class nested in a function")]),
    ("def f():\n    return locals()\n", []),
    ("def f():\n    (x): int\n    return x\n",
     [("f", "an annotated name in parentheses, which the interpreter does not make a local variable")]),
    ("def f():\n    return lambda: (yield)\n",
     [("f", "a lambda with yield, which Cython makes a generator of its own type")]),
], ids=["class_comprehension", "class_first_iterable", "class_default", "method_comprehension", "method_lambda",
        "defaults_assigned", "kwdefaults_at_module_level", "closure_read", "nested_locals", "class_locals",
        "function_locals", "parenthesised_annotation", "lambda_generator"])
def test_classes_and_introspection_kept_as_bytecode_only_where_needed(program, kept):
    assert [(unit.qualified_name, unit.reason) for unit in fallback.find(program)] == kept


CLASSES = '''\
import functools


@functools.total_ordering
class Shapes:
    self = None
    squares = [self for self in range(2)]

    def __init__(self, other):
        self.store = 1
        print(self.load)
        del self.deleted
        self.augmented += 1
        self.annotated: int
        self.annotated_value: int = 1
        self.__private = 2
        other.elsewhere = 1
        self.a, (self.b, *self.c) = 1, (2, 3)
        for self.loop in ():
            pass
        with open("x") as self.with_target:
            pass
        [self.comprehension for self.comprehension_target in ()]
        (lambda: [self.lambda_target for self.lambda_target in ()])

        def nested(self):
            self.nested = 1

        @self.decorated
        class Inner:
            def method(self):
                self.inner = 1

    def other(this):
        this.not_self = 1

    @staticmethod
    def static():
        self.static = 1

    def __lt__(self, other):
        return False


class Empty:
    pass
'''


def test_class_bodies_get_the_interpreters_first_line_and_static_attributes():
    tree = ast.parse(CLASSES)
    namespace = {}
    exec(compile(CLASSES, "classes.py", "exec"), namespace)
    classes = {node.name: node for node in ast.walk(tree) if isinstance(node, ast.ClassDef)}
    # the interpreter's own values are the reference
    assert class_attributes.static_attributes(classes["Shapes"]) == namespace["Shapes"].__static_attributes__
    assert class_attributes.first_line(classes["Shapes"]) == namespace["Shapes"].__firstlineno__ == 4
    assert class_attributes.static_attributes(classes["Empty"]) == namespace["Empty"].__static_attributes__ == ()
    assert class_attributes.static_attributes(classes["Inner"]) == ("inner",)
