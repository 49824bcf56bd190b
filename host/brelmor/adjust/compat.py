"""Cython settings and source preparation that make a built program behave as
it does under the interpreter.

``brelmor build`` compiles the user's program as part of a Cython module, and
Cython departs from the interpreter's semantics in a few places unless told
otherwise.  This module holds what the build needs to close those gaps:

- ``DIRECTIVES`` and ``OPTIONS``: the compiler settings closest to the
  interpreter (annotations are not C types, names unknown at compile time are
  looked up at run time, builtins are looked up when used, and so on);
- ``program_text``: the program's text as the build compiles it, every line
  where it was (only in-line rewrites of what Cython cannot parse);
- ``prologue``: the statements the generated module runs before the program,
  so that it is ``__main__`` in the same ways as a script;
- ``main``: the driver the build runs as ``python -m brelmor.adjust.compat`` instead
  of ``python -m cython``.  It applies the settings, makes Cython name the
  user's file (not the generated copy) in its messages and in the code
  objects of tracebacks, and reports a failure as one
  ``FILE:LINE:COLUMN: message`` line per error.

The adjustments of the generated code live beside it: ``calls`` (what every
compiled call does), ``tracebacks`` (traceback entries as the interpreter's),
``semantics`` (calls, names and exceptions), ``class_annotations``,
``class_attributes`` (what the interpreter writes into every class body).
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import io
import os
import re
import sys

from . import calls, class_annotations, class_attributes, frames, lookups, messages, names_and_iteration, semantics, tracebacks
from .coroutines import coroutines_as_the_interpreters

# Compiler directives for the generated module.  The contributed verifier
# declares the C type of every variable its arithmetic uses, so its C code
# stays as it was (``infer_types`` only leaves one clock reading an object).
DIRECTIVES = {
    "language_level": "3",
    # An annotation documents; it does not declare a C type (a ``list``
    # annotation must not reject a Namespace, ``x: int`` must not reject a str).
    "annotation_typing": False,
    # Functions are full function objects: introspection, ``__module__``,
    # ``__qualname__``, ``__doc__``, binding as methods, ``inspect.signature``.
    "binding": True,
    "always_allow_keywords": True,
    "embedsignature": False,
    # ``**`` keeps the interpreter's result types (no C ``pow``).
    "cpow": False,
    # Arithmetic operators of classes follow the interpreter's reflected
    # operator protocol.
    "c_api_binop_methods": False,
    # Untyped variables stay objects: no C double or integer that could
    # overflow or round differently.
    "infer_types": False,
    # ``globals()`` is the program's own namespace.
    "old_style_globals": False,
}

# Compilation options (module attributes of ``Cython.Compiler.Options``).
OPTIONS = {
    # A name the compiler cannot see (made by ``globals().update(...)``, a
    # decorator that injects names, ``from module import *``) is looked up at
    # run time and raises NameError only if it is really missing.
    "error_on_unknown_names": False,
    # A local read before assignment raises UnboundLocalError at run time.
    "error_on_uninitialized": False,
    "docstrings": True,
    # ``cache_builtins`` stays on: Cython 3.3 turned off also skips setting up
    # its cache of unbound builtin methods (``list.pop``, ``dict.items``),
    # and the first call through that cache crashes the program.
}

# Names that Cython's parser takes for C types where the interpreter sees a
# plain name.  As a parameter (``def f(int=None)``) Cython reads a nameless
# parameter of C type ``int``; prefixing the Python type ``object`` makes the
# same word a parameter name again, with the same keyword.
C_TYPE_WORDS = frozenset({
    "void", "char", "int", "float", "double", "bint", "short", "long", "signed", "unsigned",
    "Py_UNICODE", "Py_UCS4", "Py_hash_t", "Py_ssize_t", "ssize_t", "size_t", "ptrdiff_t", "Py_tss_t",
})

# The file the generated module includes: the program's text as compiled.
PROGRAM_INCLUDE = "program.pxi"


# ---------------------------------------------------------------- sources


def program_text(source: str) -> str:
    """The program as the build compiles it: every parameter named like a C
    type gets the type ``object`` in front of its name.  Lines and columns
    before the insertion keep their place.  A program the interpreter cannot
    parse (or one written in Cython's own syntax) is left as it is."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return source
    inserts = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
            arguments = node.args
            for arg in (*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs):
                if arg.arg in C_TYPE_WORDS:
                    inserts.append((arg.lineno, arg.col_offset))
    if not inserts:
        return source
    lines = source.splitlines(keepends=True)
    for lineno, column in sorted(inserts, reverse=True):
        line = lines[lineno - 1]
        # ast columns count UTF-8 bytes.
        prefix = line.encode("utf-8")[:column].decode("utf-8")
        lines[lineno - 1] = prefix + "object " + line[len(prefix):]
    return "".join(lines)


def docstring_literal(source: str) -> str | None:
    """The program's module docstring as a string literal, or None."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return None
    docstring = ast.get_docstring(tree, clean=False)
    return None if docstring is None else repr(docstring)


def prologue(script: bool) -> str:
    """What the main module runs before its own code.  Run by the
    interpreter, the main module is ``sys.modules["__main__"]`` (pickle,
    dataclasses, typing, unittest and doctest look it up there); a script
    has no ``__spec__`` (so argparse names it by ``sys.argv[0]``), a
    package's ``__main__`` keeps its own.  A built program's main module is
    imported under its own name: it takes the place of ``__main__``, drops
    its spec when it is a script, and has no cached bytecode."""
    return (
        'if __name__ == "__main__":\n'
        '    __import__("sys").modules["__main__"] = __import__("sys").modules[__spec__.name]\n'
        + ("    __spec__ = None\n" if script else "")
        + "__cached__ = None\n"
    )


# ---------------------------------------------------------------- driver


_ERROR_LINE = re.compile(r"^(?!warning: )[^\s:][^:\n]*:\d+:\d+: .*$", re.MULTILINE)


def _name_program_file(copy: str, traceback_name: str, error_name: str) -> None:
    """Makes Cython's descriptor of the file ``copy`` name the user's
    program: ``traceback_name`` in the code objects of the built program
    (the tracebacks it prints), ``error_name`` in compiler messages."""
    from Cython.Compiler import Scanning

    original = Scanning.FileSourceDescriptor.__init__
    copy = os.path.abspath(copy)

    def __init__(self, filename, path_description=None):
        original(self, filename, path_description)
        if os.path.abspath(self.filename) == copy:
            self.path_description = self._short_path_description = traceback_name
            self.file_path = traceback_name
            self.get_error_description = lambda: error_name

    Scanning.FileSourceDescriptor.__init__ = __init__


def _run_as_main() -> None:
    """Makes the main module's functions and classes say ``__module__ ==
    "__main__"`` as a script's do (the module runs as ``__main__``, and
    pickle, reprs and tracebacks read that attribute)."""
    from Cython.Compiler import ExprNodes
    from Cython.Compiler.StringEncoding import EncodedString

    def get_py_mod_name(self, code):
        return code.get_py_string_const(EncodedString("__main__"), identifier=True)

    ExprNodes.ModuleNameMixin.get_py_mod_name = get_py_mod_name


def _interpreter_traceback_names(module: str) -> None:
    """Names the traceback entries of C functions (``@cython.cfunc``) by
    their qualified name, not ``MODULE.f``; those of the module's code and of
    its Python functions are named in ``tracebacks``."""
    from Cython.Compiler import Code
    from Cython.Compiler.StringEncoding import EncodedString

    put_add_traceback = Code.CCodeWriter.put_add_traceback

    def put_add_traceback_as_main(self, qualified_name, include_cline=True):
        name = str(qualified_name)
        if name.startswith(module + "."):
            name = name[len(module) + 1:]
        return put_add_traceback(self, EncodedString(name), include_cline)

    Code.CCodeWriter.put_add_traceback = put_add_traceback_as_main


def _defaults_in_enclosing_scope() -> None:
    """A parameter's default is evaluated where the function is defined, so
    ``def replace(self, *, name=_KEEP, _KEEP=_KEEP)`` uses the global
    ``_KEEP`` twice.  Cython's check for C variables declared after their
    use counts the names of defaults as uses inside the function and refuses
    the later parameter ``_KEEP``; names in defaults and annotations are kept
    out of that check."""
    from Cython.Compiler.ParseTreeTransforms import AnalyseDeclarationsTransform

    def visit_CArgDeclNode(self, node):
        self.seen_vars_stack.append(set())
        try:
            self.visitchildren(node, attrs=("default", "annotation"))
        finally:
            self.seen_vars_stack.pop()
        self.visitchildren(node, exclude=("default", "annotation"))
        return node

    AnalyseDeclarationsTransform.visit_CArgDeclNode = visit_CArgDeclNode


# The interpreter's check of a ``with`` statement's manager: both methods
# looked up on the type, a missing ``__exit__`` reported before a missing
# ``__enter__``, as a TypeError that says which one and, when the object
# supports the other protocol, which statement was meant.
_WITH_CHECK_PROTO = """
static PyObject *__Pyx_BrelmorWithManager(PyObject *manager);
static PyObject *__Pyx_BrelmorAsyncWithManager(PyObject *manager);
"""
_WITH_CHECK_IMPL = r"""
static const char *const __Pyx_BrelmorWithNames[2][2] = {{"__enter__", "__exit__"}, {"__aenter__", "__aexit__"}};

/* Whether the type of `manager` has the special method [side][method]: 1,
   0, or -1 with an exception.  The names are made once. */
static int __Pyx_BrelmorHasSpecial(PyObject *manager, int side, int method) {
    static PyObject *names[2][2];
    if (names[side][method] == NULL) {
        names[side][method] = PyUnicode_InternFromString(__Pyx_BrelmorWithNames[side][method]);
        if (names[side][method] == NULL) return -1;
    }
    return _PyType_Lookup(Py_TYPE(manager), names[side][method]) != NULL;
}

static int __Pyx_BrelmorCheckWith(PyObject *manager, int is_async) {
    static const char *const protocols[2] = {"context manager protocol", "asynchronous context manager protocol"};
    static const char *const statements[2] = {"with", "async with"};
    const char *const (*names)[2] = __Pyx_BrelmorWithNames;
    int found[2][2], side = is_async ? 1 : 0, other, method;
    /* The statement's own two methods; the other protocol's only to word
       the error. */
    for (method = 1; method >= 0; method--)
        if ((found[side][method] = __Pyx_BrelmorHasSpecial(manager, side, method)) < 0) return -1;
    method = !found[side][1] ? 1 : !found[side][0] ? 0 : -1;
    if (method < 0) return 0;
    for (other = 0; other < 2; other++)
        if ((found[1 - side][other] = __Pyx_BrelmorHasSpecial(manager, 1 - side, other)) < 0) return -1;
    if (found[1 - side][0] && found[1 - side][1])
        PyErr_Format(PyExc_TypeError,
                     "'%T' object does not support the %s (missed %s method) but it supports the %s. "
                     "Did you mean to use '%s'?", manager, protocols[side], names[side][method],
                     protocols[1 - side], statements[1 - side]);
    else
        PyErr_Format(PyExc_TypeError, "'%T' object does not support the %s (missed %s method)", manager,
                     protocols[side], names[side][method]);
    return -1;
}

static PyObject *__Pyx_BrelmorWithManager(PyObject *manager) {
    if (__Pyx_BrelmorCheckWith(manager, 0) < 0) return NULL;
    Py_INCREF(manager);
    return manager;
}

static PyObject *__Pyx_BrelmorAsyncWithManager(PyObject *manager) {
    if (__Pyx_BrelmorCheckWith(manager, 1) < 0) return NULL;
    Py_INCREF(manager);
    return manager;
}
"""


def _with_statement_errors() -> None:
    """A ``with`` (or ``async with``) whose manager lacks a method raises
    the interpreter's TypeError, not AttributeError: the manager passes
    through a check before Cython looks up its methods."""
    from Cython.Compiler import ExprNodes, ParseTreeTransforms, PyrexTypes
    from Cython.Compiler.Code import UtilityCode

    check = UtilityCode(proto=_WITH_CHECK_PROTO, impl=_WITH_CHECK_IMPL, name="BrelmorCheckWith")
    visit = ParseTreeTransforms.WithTransform.visit_WithStatNode

    def visit_WithStatNode(self, node):
        function_type = PyrexTypes.CFuncType(PyrexTypes.py_object_type, [
            PyrexTypes.CFuncTypeArg("manager", PyrexTypes.py_object_type, None)])
        name = "__Pyx_BrelmorAsyncWithManager" if node.is_async else "__Pyx_BrelmorWithManager"
        node.manager = ExprNodes.PythonCapiCallNode(node.manager.pos, name, function_type, utility_code=check,
                                                    args=[node.manager], is_temp=True)
        return visit(self, node)

    ParseTreeTransforms.WithTransform.visit_WithStatNode = visit_WithStatNode


# The NameError of a global or builtin that is not there carries the name,
# as the interpreter's does (tracebacks read it for "Did you mean: ...?").
_NAME_ERROR = """PyErr_Format(PyExc_NameError,
            "name '%U' is not defined", name);"""
_NAME_ERROR_WITH_NAME = """PyErr_Format(PyExc_NameError,
            "name '%U' is not defined", name);
        {
            PyObject *raised = PyErr_GetRaisedException();
            if (PyObject_SetAttrString(raised, "name", name) < 0) PyErr_Clear();
            PyErr_SetRaisedException(raised);
        }"""


def _name_errors_with_names() -> None:
    """Cython's NameError for a missing global or builtin gets its ``name``
    (the utility code is loaded once and shared: it is changed in place)."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("GetBuiltinName", "ObjectHandling.c")
    utility.impl = utility.impl.replace(_NAME_ERROR, _NAME_ERROR_WITH_NAME)


_CLASS_CAUSE = """\
            fixed_cause = PyObject_CallObject(cause, NULL);
            if (fixed_cause == NULL)
                goto bad;
"""
_CLASS_CAUSE_CHECKED = """\
            fixed_cause = PyObject_CallObject(cause, NULL);
            if (fixed_cause == NULL)
                goto bad;
            if (!PyExceptionInstance_Check(fixed_cause)) {
                PyErr_Format(PyExc_TypeError,
                             "calling %R should have returned an instance of BaseException, not %R",
                             cause, (PyObject *) Py_TYPE(fixed_cause));
                Py_DECREF(fixed_cause);
                goto bad;
            }
"""


def _raise_from_checks_the_cause() -> None:
    """``raise E from C`` calls the class ``C`` for the cause; as under the
    interpreter, what that call returns must be an exception, else the
    ``raise`` raises TypeError."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("RaiseException", "Exceptions.c")
    if _CLASS_CAUSE in utility.impl and _CLASS_CAUSE_CHECKED not in utility.impl:
        utility.impl = utility.impl.replace(_CLASS_CAUSE, _CLASS_CAUSE_CHECKED)


# Generators as the interpreter's: close() returns what the generator
# returns when it catches GeneratorExit (else None), a value other than
# None sent to a generator that has not started raises TypeError,
# throw(type, value, traceback) warns that this signature is deprecated, and
# an exception thrown into a generator has as its context the exception the
# generator handles where it stands (none when it handles none), not the
# caller's; gi_suspended and cr_suspended tell a suspended generator (so
# inspect.getgeneratorstate() works), and gi_yieldfrom is None unless the
# generator is suspended in a ``yield from``.
_GENERATOR_FIXES = [
    ("CoroutineBase", """throw_here:
    __Pyx_Raise(typ, val, tb, NULL);
""",
     """throw_here:
    {
        /* The thrown exception keeps the context it had (none for one made
           here), not the caller's handled exception. */
        PyObject *given = (val && val != Py_None) ? val : typ;
        PyObject *had_context = PyExceptionInstance_Check(given) ? PyException_GetContext(given) : NULL;
        __Pyx_Raise(typ, val, tb, NULL);
        if (PyErr_Occurred()) {
            PyObject *raised = PyErr_GetRaisedException();
            if (raised == given || (PyExceptionClass_Check(typ) && PyObject_TypeCheck(raised, (PyTypeObject *) typ))) {
                PyException_SetContext(raised, had_context);
                had_context = NULL;
            }
            PyErr_SetRaisedException(raised);
        }
        Py_XDECREF(had_context);
    }
"""),
    ("CoroutineBase", """    exc_state->previous_item = tstate->exc_info;
    tstate->exc_info = exc_state;
#else""",
     """    exc_state->previous_item = tstate->exc_info;
    tstate->exc_info = exc_state;
    if (unlikely(!value && exc_state->exc_value && exc_state->exc_value != Py_None && PyErr_Occurred())) {
        /* Raised again where the generator stands, so that the exception
           it handles there becomes the context. */
        PyObject *raised = PyErr_GetRaisedException();
        PyErr_SetObject((PyObject *) Py_TYPE(raised), raised);
        Py_DECREF(raised);
    }
#else"""),
    ("CoroutineBase", """        PyErr_SetString(PyExc_TypeError, "throw takes between 1 and 3 positional arguments");
        return NULL;
    }
#endif
""",
     """        PyErr_SetString(PyExc_TypeError, "throw takes between 1 and 3 positional arguments");
        return NULL;
    }
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.", 1) < 0)
        return NULL;
#endif
"""),
    ("CoroutineBase", """    } else if (likely(result == PYGEN_RETURN && *retval == Py_None)) {
        __Pyx_Coroutine_unset_is_running(gen);
        return PYGEN_RETURN;""",
     """    } else if (likely(result == PYGEN_RETURN)) {
        __Pyx_Coroutine_unset_is_running(gen);
        return PYGEN_RETURN;"""),
    ("CoroutineBase", """    result = __Pyx_Coroutine_Close(self, &retval);
    if (unlikely(result == PYGEN_ERROR))
        return NULL;
    Py_XDECREF(retval);
    Py_RETURN_NONE;""",
     """    result = __Pyx_Coroutine_Close(self, &retval);
    if (unlikely(result == PYGEN_ERROR))
        return NULL;
    if (retval)
        return retval;
    Py_RETURN_NONE;"""),
    ("CoroutineBase", """    if (unlikely(self->resume_label == -1)) {
        __Pyx_Coroutine_AlreadyTerminatedError((PyObject*)self, value, closing);
        return PYGEN_ERROR;
    }
""",
     """    if (unlikely(self->resume_label == -1)) {
        __Pyx_Coroutine_AlreadyTerminatedError((PyObject*)self, value, closing);
        return PYGEN_ERROR;
    }
    if (unlikely(self->resume_label == 0 && value && value != Py_None)) {
        const char *kind = "generator";
        #ifdef __Pyx_Coroutine_USED
        if (__Pyx_Coroutine_Check((PyObject*)self)) kind = "coroutine";
        #endif
        #ifdef __Pyx_AsyncGen_USED
        if (__Pyx_AsyncGen_CheckExact((PyObject*)self)) kind = "async generator";
        #endif
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind);
        return PYGEN_ERROR;
    }
"""),
    ("CoroutineBase", """static PyObject *__Pyx_Coroutine_get_is_running_getter(PyObject *gen, void *closure) {
    CYTHON_UNUSED_VAR(closure);
    char result = __Pyx_Coroutine_get_is_running((__pyx_CoroutineObject*)gen);
    if (result) Py_RETURN_TRUE;
    else Py_RETURN_FALSE;
}
""",
     """static PyObject *__Pyx_Coroutine_get_is_running_getter(PyObject *gen, void *closure) {
    CYTHON_UNUSED_VAR(closure);
    char result = __Pyx_Coroutine_get_is_running((__pyx_CoroutineObject*)gen);
    if (result) Py_RETURN_TRUE;
    else Py_RETURN_FALSE;
}

/* gi_suspended / cr_suspended: started, not finished, not running. */
static PyObject *__Pyx_Coroutine_get_suspended_getter(PyObject *gen, void *closure) {
    __pyx_CoroutineObject *self = (__pyx_CoroutineObject*)gen;
    CYTHON_UNUSED_VAR(closure);
    if (self->resume_label > 0 && !__Pyx_Coroutine_get_is_running(self)) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

/* gi_yieldfrom / cr_await: what the generator delegates to while it is
   suspended there, else None. */
static PyObject *__Pyx_Coroutine_get_yieldfrom_getter(PyObject *gen, void *closure) {
    __pyx_CoroutineObject *self = (__pyx_CoroutineObject*)gen;
    CYTHON_UNUSED_VAR(closure);
    if (self->yieldfrom && !__Pyx_Coroutine_get_is_running(self)) return Py_NewRef(self->yieldfrom);
    Py_RETURN_NONE;
}
"""),
    ("Generator", """    {"gi_yieldfrom", T_OBJECT, offsetof(__pyx_CoroutineObject, yieldfrom), READONLY,
     PyDoc_STR("object being iterated by 'yield from', or None")},
""", ""),
    ("Generator", """    {"gi_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},
    {0, 0, 0, 0, 0}""",
     """    {"gi_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},
    {"gi_suspended", __Pyx_Coroutine_get_suspended_getter, NULL, NULL, NULL},
    {"gi_yieldfrom", __Pyx_Coroutine_get_yieldfrom_getter, NULL,
     PyDoc_STR("object being iterated by 'yield from', or None"), NULL},
    {0, 0, 0, 0, 0}"""),
    ("Coroutine", """    {"cr_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},
    {0, 0, 0, 0, 0}""",
     """    {"cr_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},
    {"cr_suspended", __Pyx_Coroutine_get_suspended_getter, NULL, NULL, NULL},
    {0, 0, 0, 0, 0}"""),
    # An asynchronous generator that never started is not a coroutine that
    # was never awaited: no warning when it goes.
    ("CoroutineBase", """#ifdef __Pyx_Generator_USED

    if (!__Pyx_Generator_CheckExact(self))
#endif
""", """#ifdef __Pyx_Generator_USED

    if (!__Pyx_Generator_CheckExact(self))
#endif
#ifdef __Pyx_AsyncGen_USED
    if (!__Pyx_AsyncGen_CheckExact(self))
#endif
"""),
]

# An asynchronous generator has its frame and code, as the other kinds have
# (Coroutine.c loads the type under the second name).
_ASYNC_GENERATOR_UTILITIES = [("AsyncGenerator", "AsyncGen.c"), ("AsyncGen.c::AsyncGenerator", "Coroutine.c")]
_ASYNC_GENERATOR_FIXES = [
    ("    {0, 0, 0, 0, 0}\n};\n\nstatic PyMemberDef __Pyx_async_gen_memberlist[] = {",
     '    {"ag_frame", (getter)__Pyx_Coroutine_get_frame, NULL, PyDoc_STR("Frame of the async generator"), 0},\n'
     "    {0, 0, 0, 0, 0}\n};\n\nstatic PyMemberDef __Pyx_async_gen_memberlist[] = {"),
    ('    {"ag_running", T_BOOL,   offsetof(__pyx_PyAsyncGenObject, ag_running_async), READONLY, NULL},',
     '    {"ag_running", T_BOOL,   offsetof(__pyx_PyAsyncGenObject, ag_running_async), READONLY, NULL},\n'
     '    {"ag_code", T_OBJECT, offsetof(__pyx_CoroutineObject, gi_code), READONLY, NULL},'),
    # athrow() whose generator yields again (``except: yield``) returns the
    # value through StopIteration, which the iterator protocol leaves unset:
    # with no exception pending there is nothing to match.
    ("    exc_type = PyErr_Occurred();\n"
     "    if (__Pyx_PyErr_GivenExceptionMatches2(exc_type, PyExc_StopAsyncIteration, PyExc_GeneratorExit)) {\n"
     "        if (o->agt_args == NULL) {",
     "    exc_type = PyErr_Occurred();\n"
     "    if (exc_type && __Pyx_PyErr_GivenExceptionMatches2(exc_type, PyExc_StopAsyncIteration, PyExc_GeneratorExit)) {\n"
     "        if (o->agt_args == NULL) {"),
]


def _generators_as_the_interpreters() -> None:
    """The generator protocol where Cython's differs (see above)."""
    from Cython.Compiler.Code import UtilityCode

    for name, old, new in _GENERATOR_FIXES:
        utility = UtilityCode.load_cached(name, "Coroutine.c")
        if old in utility.impl and (not new or new not in utility.impl):
            utility.impl = utility.impl.replace(old, new)
    for name, source in _ASYNC_GENERATOR_UTILITIES:
        utility = UtilityCode.load_cached(name, source)
        for old, new in _ASYNC_GENERATOR_FIXES:
            if new not in utility.impl:
                if old not in utility.impl:
                    raise RuntimeError("Cython's asynchronous generator is not the one this build adjusts")
                utility.impl = utility.impl.replace(old, new)
    _generators_named_as_their_function()


def _generators_named_as_their_function() -> None:
    """A generator (coroutine, asynchronous generator) takes its
    ``__name__`` and ``__qualname__`` from its function when it is made, as
    the interpreter's does (a renamed function makes renamed generators); a
    generator expression's are ``<genexpr>``."""
    from Cython.Compiler import Naming, Nodes
    from Cython.Compiler.StringEncoding import EncodedString

    def generate_function_body(self, env, code):
        body_cname = self.gbody.entry.func_cname
        if self.is_generator_expression:
            name = code.intern_identifier(EncodedString("<genexpr>"))
            qualname = code.intern_identifier(EncodedString(
                ".".join(str(self.qualname).split(".")[:-1] + ["<genexpr>"])))
        else:
            name = code.intern_identifier(self.name)
            qualname = code.intern_identifier(self.qualname)
        module_name = code.intern_identifier(self.module_name)
        self.code_object.generate_result_code(code)
        code.putln("{")
        code.putln(f"PyObject *__pyx_brelmor_name = {name}, *__pyx_brelmor_qualname = {qualname};")
        if not self.is_generator_expression:
            function = f"((__pyx_CyFunctionObject *){Naming.self_cname})"
            code.putln(f"if ({Naming.self_cname} && __Pyx_CyFunction_Check({Naming.self_cname}) "
                       f"&& {function}->func_name && {function}->func_qualname) {{")
            code.putln(f"__pyx_brelmor_name = {function}->func_name;")
            code.putln(f"__pyx_brelmor_qualname = {function}->func_qualname;")
            code.putln("}")
        code.putln(
            f"__pyx_CoroutineObject *gen = __Pyx_{self.gen_type_name}_New("
            f"(__pyx_coroutine_body_t) {body_cname},"
            f" {self.code_object.py_result()},"
            f" (PyObject *) {Naming.cur_scope_cname},"
            f" __pyx_brelmor_name, __pyx_brelmor_qualname, {module_name}"
            f"); {code.error_goto_if_null('gen', self.pos)}")
        code.put_decref(Naming.cur_scope_cname, Nodes.py_object_type)
        if self.requires_classobj:
            classobj_cname = "gen->classobj"
            code.putln(f"{classobj_cname} = __Pyx_CyFunction_GetClassObj({Naming.self_cname});")
            code.put_incref(classobj_cname, Nodes.py_object_type)
            code.put_giveref(classobj_cname, Nodes.py_object_type)
        code.put_finish_refcount_context()
        code.putln("return (PyObject *) gen;")
        code.putln("}")

    Nodes.GeneratorDefNode.generate_function_body = generate_function_body


def _bare_names_are_evaluated() -> None:
    """A statement that is only a local variable's name (``x``, as in
    ``try: x`` / ``except NameError:``) is evaluated as the interpreter does:
    it raises UnboundLocalError when the variable may be unbound.  Cython
    drops such a statement as dead code; only a name that is surely bound
    is dropped here."""
    from Cython.Compiler import ExprNodes, Optimize

    def visit_ExprStatNode(self, node):
        self.visitchildren(node)
        if isinstance(node.expr, ExprNodes.CoerceToPyTypeNode):
            node.expr = node.expr.arg
        expr = node.expr
        if expr is None or expr.is_none or expr.is_literal:
            return None
        if expr.is_name and expr.entry and (expr.entry.is_local or expr.entry.is_arg) \
                and not (getattr(expr, "cf_maybe_null", True) or getattr(expr, "cf_is_null", True)):
            return None
        return node

    Optimize.OptimizeBuiltinCalls.visit_ExprStatNode = visit_ExprStatNode


def _unbound_locals_as_the_interpreter_says() -> None:
    """UnboundLocalError, and the NameError of an unbound variable of an
    enclosing function, with the interpreter's messages."""
    from Cython.Compiler.Code import UtilityCode

    for name, old, new in [
            ("RaiseUnboundLocalError", "\"local variable '%s' referenced before assignment\"",
             "\"cannot access local variable '%s' where it is not associated with a value\""),
            ("RaiseClosureNameError", "\"free variable '%s' referenced before assignment in enclosing scope\"",
             "\"cannot access free variable '%s' where it is not associated with a value in enclosing scope\"")]:
        utility = UtilityCode.load_cached(name, "ObjectHandling.c")
        utility.impl = utility.impl.replace(old, new)


def _assert_raises_the_builtin() -> None:
    """``assert`` raises the built-in AssertionError, as the interpreter's
    does, even where a global of the module has that name."""
    from Cython.Compiler import ExprNodes, ParseTreeTransforms, PyrexTypes

    original = ParseTreeTransforms.PostParse.visit_AssertStatNode

    def visit_AssertStatNode(self, node):
        node = original(self, node)
        raised = node.exception
        if raised is not None and isinstance(raised.exc_type, ExprNodes.NameNode) \
                and raised.exc_type.name == "AssertionError":
            raised.exc_type = ExprNodes.RawCNameExprNode(raised.exc_type.pos, PyrexTypes.py_object_type,
                                                         "PyExc_AssertionError")
        return node

    ParseTreeTransforms.PostParse.visit_AssertStatNode = visit_AssertStatNode


def _integer_arithmetic_without_overflow(copy: str) -> None:
    """Builtins such as ``len()`` give C integers, and Cython computes
    ``+``, ``-``, ``*``, ``**``, ``<<`` and ``>>`` of two C integers in C: they
    can overflow, ``256 ** (len(s) - 1)`` even becomes a float, and a
    negative shift count (``5 >> -5``) raises no ValueError.  In the
    program (not in contributed code, whose C arithmetic is deliberate) these
    operators work on the integers' Python objects, as in the interpreter."""
    from Cython.Compiler import ExprNodes

    copy = os.path.abspath(copy)
    is_py_operation_types = ExprNodes.NumBinopNode.is_py_operation_types

    def python_integer_operation(self, type1, type2):
        if is_py_operation_types(self, type1, type2):
            return True
        if self.operator not in ("+", "-", "*", "**", "<<", ">>") or not (type1.is_int and type2.is_int):
            return False
        filename = getattr(self.pos[0], "filename", None) if self.pos else None
        return filename is not None and os.path.abspath(filename) == copy

    ExprNodes.NumBinopNode.is_py_operation_types = python_integer_operation


def main(argv=None) -> int:
    """``python -m brelmor.adjust.compat [--program COPY TRACEBACK_NAME ERROR_NAME]
    [--main] CYTHON-ARGUMENTS...``: runs Cython with the settings above;
    ``--main`` for the program's main module."""
    parser = argparse.ArgumentParser(prog="python -m brelmor.adjust.compat", add_help=False)
    parser.add_argument("--program", nargs=3, metavar=("COPY", "TRACEBACK_NAME", "ERROR_NAME"))
    parser.add_argument("--main", action="store_true")
    ours, cython_args = parser.parse_known_args(argv)

    from Cython.Compiler import Errors, Options
    from Cython.Compiler.CmdLine import parse_command_line
    from Cython.Compiler.Main import compile as cython_compile

    options, sources = parse_command_line(cython_args)
    for name, value in OPTIONS.items():
        setattr(Options, name, value)
    # Directives given on the command line take precedence.
    options.compiler_directives = {**DIRECTIVES, **(options.compiler_directives or {})}
    options.language_level = options.compiler_directives["language_level"]
    _defaults_in_enclosing_scope()
    calls.track_generated_functions()
    calls.recursion_checks()
    frames.install(ours.program[0] if ours.program else None)
    tracebacks.interpreter_tracebacks()
    tracebacks.error_positions(C_TYPE_WORDS)
    class_annotations.install()
    class_attributes.install()
    _with_statement_errors()
    _name_errors_with_names()
    _raise_from_checks_the_cause()
    _assert_raises_the_builtin()
    semantics.classmethod_is_the_builtin()
    semantics.dead_branches_keep_their_names()
    semantics.match_cases_start_from_the_subject()
    semantics.float_calls_with_keywords_are_objects()
    semantics.isinstance_failures_are_raised()
    semantics.except_star_takes_the_first_two_of_split()
    names_and_iteration.global_names_are_mangled()
    names_and_iteration.global_functions_have_their_own_qualname()
    names_and_iteration.yield_from_refuses_coroutines()
    names_and_iteration.iterators_are_advanced_through_their_type()
    names_and_iteration.class_bodies_read_their_namespace()
    messages.division_by_zero_as_the_interpreter_says()
    messages.prepare_must_return_a_mapping()
    messages.never_awaited_warnings_name_the_whole_qualname()
    messages.classes_not_subscriptable_as_the_interpreter_says()
    semantics.class_bodies_read_free_variables()
    _generators_as_the_interpreters()
    coroutines_as_the_interpreters()
    semantics.handlers_restore_their_own_exception_state()
    semantics.methods_looked_up_before_their_arguments()
    semantics.except_patterns_are_checked()
    semantics.super_is_looked_up_when_called()
    _bare_names_are_evaluated()
    _unbound_locals_as_the_interpreter_says()
    lookups.fast_lookups()
    semantics.code_objects_cannot_run()
    if ours.program:
        # (the runtime module, the verifier's, keeps the messages its callers know)
        semantics.unpacking_errors_as_the_interpreter_says()
        semantics.argument_errors_as_the_interpreter_says()
        messages.keyword_errors_as_the_interpreter_says()
        messages.no_argument_calls_as_the_interpreter_says()
        messages.keywords_of_functions_without_keyword_parameters()
        names_and_iteration.bool_subscripts_stay_bool()
        _integer_arithmetic_without_overflow(ours.program[0])
        _name_program_file(*ours.program)
        for source in sources:
            module = getattr(options, "module_name", None) or os.path.splitext(os.path.basename(source))[0]
            _interpreter_traceback_names(module)
        if ours.main:
            _run_as_main()

    report = io.StringIO()
    try:
        with contextlib.redirect_stderr(report):
            result = cython_compile(sources, options)
        failed = result.num_errors > 0
    except (OSError, Errors.PyrexError) as error:
        report.write(f"{error}\n")
        failed = True
    text = report.getvalue()
    if not failed:
        sys.stderr.write(text)
        return 0
    errors = _ERROR_LINE.findall(text)
    sys.stderr.write("\n".join(errors) + "\n" if errors else text)
    return 1


if __name__ == "__main__":
    sys.exit(main())
