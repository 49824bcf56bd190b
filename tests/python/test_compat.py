"""The source preparation of brelmor.compat, without building anything:
parameters named like C types, the module docstring, and the driver's
one-line errors (Cython only, no C compiler)."""

import subprocess
import sys

import pytest

from brelmor.compat import PROGRAM_INCLUDE, docstring_literal, program_text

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
    done = subprocess.run([sys.executable, "-m", "brelmor.compat", "--program", PROGRAM_INCLUDE, "/abs/tool.py",
                           "src/tool.py", "-3", "-o", "m.c", "m.pyx"], cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr.splitlines()) == (1, "", errors)
