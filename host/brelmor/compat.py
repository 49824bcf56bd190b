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
- ``main``: the driver the build runs as ``python -m brelmor.compat`` instead
  of ``python -m cython``.  It applies the settings, makes Cython name the
  user's file (not the generated copy) in its messages and in the code
  objects of tracebacks, and reports a failure as one
  ``FILE:LINE:COLUMN: message`` line per error.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import io
import os
import re
import sys

from . import class_annotations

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
    """Names traceback entries as the interpreter does: the function's
    qualified name, and ``<module>`` for the module's own code (not
    ``MODULE.f``, ``init MODULE``)."""
    from Cython.Compiler import Code
    from Cython.Compiler.StringEncoding import EncodedString

    put_add_traceback = Code.CCodeWriter.put_add_traceback

    def put_add_traceback_as_main(self, qualified_name, include_cline=True):
        name = str(qualified_name)
        if name in (f"init {module}", module):
            name = "<module>"
        elif name.startswith(module + "."):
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


# The functions whose C code the compiler is writing, innermost last.
_GENERATING: list = []
# A compiled call's local that holds its traceback frame (tracebacks.c).
_FRAME = "__pyx_brelmor_frame"


def _track_generated_functions() -> None:
    """Keeps ``_GENERATING`` while Cython writes each function's C code
    (a nested function is written before the one that contains it)."""
    from Cython.Compiler import Nodes

    generate = Nodes.FuncDefNode.generate_function_definitions

    def generate_function_definitions(self, env, code):
        _GENERATING.append(self)
        try:
            return generate(self, env, code)
        finally:
            _GENERATING.pop()

    Nodes.FuncDefNode.generate_function_definitions = generate_function_definitions


def _in_python_call() -> bool:
    """Whether the C function being written is the body of a compiled
    ``def`` or lambda called as a Python function (not a generator's body,
    not an argument parser, not a C function)."""
    from Cython.Compiler import Nodes

    node = _GENERATING[-1] if _GENERATING else None
    return isinstance(node, Nodes.DefNode) and not isinstance(node, Nodes.GeneratorBodyDefNode) \
        and node.return_type.is_pyobject


def _python_function_written():
    """The ``def`` or lambda whose code is being written (the function of a
    generator's body or of an argument parser), or None in the module's own
    code."""
    from Cython.Compiler import Nodes

    for index in range(len(_GENERATING) - 1, -1, -1):
        node = _GENERATING[index]
        if isinstance(node, Nodes.DefNodeWrapper):
            node = node.target
        if isinstance(node, Nodes.GeneratorBodyDefNode) and index and \
                getattr(_GENERATING[index - 1], "gbody", None) is node:
            node = _GENERATING[index - 1]
        if isinstance(node, Nodes.DefNode) and getattr(node, "qualname", None):
            return node
        if not isinstance(node, Nodes.GeneratorBodyDefNode):
            return None
    return None


# Where an error is raised, as the interpreter's code objects keep it: a
# marker bit above the largest C line number, the end line as an offset of
# up to 63, and the start and end columns plus one (0: unknown); decoded by
# tracebacks.c, which puts it in the entry's line table.
_POSITION_MARK = 1 << 30


class _SourcePositions:
    """The extent of the expression or statement an error position of
    Cython's stands for, in one source file: the interpreter reports a call
    (Cython: its ``(``), an operator, a subscript or an attribute (Cython:
    the operator) over the whole expression, and an iteration or a ``with``
    item (Cython: where the expression starts) over that expression."""

    def __init__(self, source: str) -> None:
        self.starting, self.calls, self.nodes = {}, {}, []
        # The text as compiled names parameters like C types "object int"
        # (program_text); those lines are read as written, without columns.
        self.rewritten = set()
        try:
            tree = ast.parse(source)
        except SyntaxError:
            rewrite = re.compile(r"\bobject (?=(?:%s)\b)" % "|".join(map(re.escape, C_TYPE_WORDS)))
            self.rewritten = {number for number, text in enumerate(source.splitlines(), 1) if rewrite.search(text)}
            tree = ast.parse(rewrite.sub("", source))
        for node in ast.walk(tree):
            if not hasattr(node, "end_lineno") or node.end_lineno is None:
                continue
            if isinstance(node, (ast.expr, ast.stmt)):
                # The outermost node that starts at a place stands for it.
                key = (node.lineno, node.col_offset)
                known = self.starting.get(key)
                if known is None or _extent(node) > _extent(known):
                    self.starting[key] = node
                self.nodes.append(node)
            if isinstance(node, ast.Call):
                self.calls[(node.func.end_lineno, node.func.end_col_offset)] = node

    def code(self, line: int, column: int, text_line: str) -> int:
        if line in self.rewritten:
            return 0
        node = self.calls.get((line, column))
        if node is None and text_line[column:column + 1] == "(":
            # A call whose name ends before spaces.
            stripped = len(text_line[:column].rstrip())
            node = self.calls.get((line, stripped))
        if node is None:
            node = self.starting.get((line, column))
        if node is None:
            holding = [n for n in self.nodes if isinstance(n, ast.expr) and (n.lineno, n.col_offset) <= (
                line, column) < (n.end_lineno, n.end_col_offset)]
            node = min(holding, key=_extent, default=None)
        if node is None or node.lineno != line or not 0 <= node.end_lineno - line < 64 \
                or node.col_offset >= 4095 or node.end_col_offset >= 4095:
            return 0
        return (_POSITION_MARK | (node.end_lineno - line) << 24 | (node.end_col_offset + 1) << 12
                | (node.col_offset + 1))


def _extent(node) -> tuple:
    return (node.end_lineno - node.lineno, node.end_col_offset - node.col_offset)


def _error_positions() -> None:
    """Cython's error positions carry their columns into tracebacks: an
    error raised at a place of the program's text sets ``__pyx_clineno`` to
    the encoded extent (``_POSITION_MARK``) instead of the C line."""
    from Cython.Compiler import Code, ModuleNode

    files = {}

    def positions(descriptor):
        path = getattr(descriptor, "filename", None)
        if path not in files:
            files[path] = None
            if path and path.endswith((".py", ".pxi")):
                try:
                    with open(path, encoding="utf-8") as file:
                        text = file.read()
                    files[path] = (_SourcePositions(text), text.splitlines())
                except (OSError, SyntaxError, ValueError):
                    pass
        return files[path]

    error_goto = Code.CCodeWriter.error_goto

    def error_goto_at(self, pos, used=True):
        result = error_goto(self, pos, used)
        known = positions(pos[0]) if pos is not None and result.startswith("__PYX_ERR(") else None
        if known is None or not 0 < pos[1] <= len(known[1]):
            return result
        code = known[0].code(pos[1], pos[2], known[1][pos[1] - 1])
        if not code:
            return result
        return f"__PYX_ERR_AT({self.lookup_filename(pos[0])}, {pos[1]}, {code}, {self.funcstate.error_label})"

    generate_macros = ModuleNode.ModuleNode.generate_module_preamble

    def generate_module_preamble(self, env, options, cimported_modules, metadata, code):
        generate_macros(self, env, options, cimported_modules, metadata, code)
        code.putln("#define __PYX_ERR_AT(f_index, lineno, position, Ln_error) \\")
        code.putln("    { __PYX_MARK_ERR_POS(f_index, lineno) __pyx_clineno = position; goto Ln_error; }")

    Code.CCodeWriter.error_goto = error_goto_at
    ModuleNode.ModuleNode.generate_module_preamble = generate_module_preamble


def _interpreter_tracebacks() -> None:
    """Makes the traceback entries of compiled functions read as the
    interpreter's (``tracebacks.c``): the function's own name and qualified
    name, its first line (its first decorator's) as the code's, and one entry
    per call however often the exception is caught and raised again in it."""
    from Cython.Compiler import Code, Naming, Nodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.StringEncoding import EncodedString

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "tracebacks.c"), encoding="utf-8") as file:
        tracebacks = UtilityCode(proto=file.read(), name="BrelmorTracebacks")

    # A decorated function's code starts at its first decorator; the
    # decorators have left the node by the time its code is written.
    first_lines = {}
    node_init = Nodes.DefNode.__init__

    def __init__(self, pos, **kwargs):
        node_init(self, pos, **kwargs)
        decorators = kwargs.get("decorators")
        if decorators:
            first_lines[pos] = min(pos[1], *(decorator.pos[1] for decorator in decorators))

    put_add_traceback = Code.CCodeWriter.put_add_traceback

    def put_add_traceback_of_function(self, qualified_name, include_cline=True):
        exiting = bool(leaving) and leaving.pop() is (_GENERATING[-1] if _GENERATING else None)
        function = _python_function_written()
        if function is None and _GENERATING:
            return put_add_traceback(self, qualified_name, include_cline)  # a C function's
        if function is None:
            # The module's own code.
            qualname, first_line, frame = "<module>", 1, "NULL"
        else:
            qualname, first_line = str(function.qualname), first_lines.get(function.pos, function.pos[1])
            frame = f"&{_FRAME}" if _in_python_call() else "NULL"
        self.globalstate.use_utility_code(tracebacks)
        if self.funcstate.has_except_star:
            self.putln(f"if (!{Naming.skip_add_traceback_cname}) {{")
        self.funcstate.uses_error_indicator = True
        self.putln(
            f"__Pyx_BrelmorAddTraceback({frame}, {Naming.modulestateglobal_cname}->{Naming.moddict_cname}, "
            f"{EncodedString(qualname.rpartition('.')[2]).as_c_string_literal()}, "
            f"{EncodedString(qualname).as_c_string_literal()}, "
            f"{first_line}, {Naming.lineno_cname}, {Naming.clineno_cname}, "
            f"{Naming.filename_cname});")
        if exiting and _in_python_call():
            keep_locals(self, function)
        if self.funcstate.has_except_star:
            self.putln("}")
            self.putln(f"{Naming.skip_add_traceback_cname} = 0;")

    def keep_locals(code, function):
        """The call's variables, kept by its frame when the exception leaves."""
        scope = function.local_scope
        entries = [entry for entry in [*scope.arg_entries, *scope.var_entries]
                   if entry.name and entry.name.isidentifier() and not entry.name.startswith("__pyx")
                   and entry.type.is_pyobject and entry.used and not entry.from_closure
                   and (entry.is_arg or entry.is_local or entry.in_closure)]
        if not entries:
            return
        names = ", ".join(code.intern_identifier(entry.name) for entry in entries)
        values = ", ".join(f"(PyObject *){entry.cname}" for entry in entries)
        code.putln(f"{{ PyObject *const __pyx_brelmor_names[] = {{{names}}}, "
                   f"*const __pyx_brelmor_values[] = {{{values}}};")
        code.putln(f"__Pyx_BrelmorKeepLocals({_FRAME}, __pyx_brelmor_names, __pyx_brelmor_values, "
                   f"{len(entries)}); }}")

    # The traceback entry a function makes as an exception leaves it (the
    # compiler asks whether its caller checks for errors just before).
    will_check = Nodes.DefNode.caller_will_check_exceptions

    def caller_will_check_exceptions(self):
        leaving.append(self)
        return will_check(self)

    leaving = []

    # An exception that no clause of a ``try`` matches leaves the function
    # from the last ``except`` line it was tested on: its entry is made where
    # it was raised, and the frame's line moves on to that clause's.
    handle = Nodes.ExceptClauseNode.generate_handling_code

    def generate_handling_code(self, code, end_label):
        handle(self, code, end_label)
        statement = code.funcstate.current_except
        if isinstance(statement, Nodes.TryExceptStatNode) and not statement.has_default_clause \
                and statement.except_clauses[-1] is self and _in_python_call():
            code.put_add_traceback(EncodedString(""))
            code.putln(f"{Naming.lineno_cname} = {self.pos[1]}; {Naming.clineno_cname} = 0;")

    # An exception that passes through a ``finally`` block leaves the
    # function from that block's last line.
    uncatch = Nodes.TryFinallyStatNode.put_error_uncatcher

    def put_error_uncatcher(self, code, exc_vars, exc_lineno_cnames=None, exc_filename_cname=None):
        uncatch(self, code, exc_vars, exc_lineno_cnames, exc_filename_cname)
        body = self.finally_clause
        while isinstance(body, Nodes.StatListNode) and body.stats:
            body = body.stats[-1]
        if exc_lineno_cnames and _in_python_call() and body.pos[1] > self.pos[1]:
            code.put_add_traceback(EncodedString(""))
            code.putln(f"{Naming.lineno_cname} = {body.pos[1]}; {Naming.clineno_cname} = 0;")

    Nodes.DefNode.__init__ = __init__
    Nodes.DefNode.caller_will_check_exceptions = caller_will_check_exceptions
    Code.CCodeWriter.put_add_traceback = put_add_traceback_of_function
    Nodes.ExceptClauseNode.generate_handling_code = generate_handling_code
    Nodes.TryFinallyStatNode.put_error_uncatcher = put_error_uncatcher


# A call of a compiled function counts against the interpreter's recursion
# limit as a call of a Python function does (``sys.setrecursionlimit``), and
# against the C stack.
_CALL_DEPTH_PROTO = r"""
static CYTHON_INLINE int __Pyx_BrelmorEnterCall(PyThreadState **entered) {
    PyThreadState *state = PyThreadState_GetUnchecked();
    int remaining = state->py_recursion_remaining--;
    *entered = state;
    if (unlikely(remaining <= 0)) {
        state->py_recursion_remaining++;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return -1;
    }
    /* The C stack, measured by the interpreter, every 16 levels: less stack
       than its safety margin is used in between. */
    if (unlikely((remaining & 15) == 0)) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) {
            state->py_recursion_remaining++;
            return -1;
        }
        Py_LeaveRecursiveCall();
    }
    return 0;
}
"""


def _recursion_checks() -> None:
    """A compiled function calls the next one in C, and a call between
    compiled functions does not pass through the interpreter's recursion
    check: a runaway recursion would run the C stack out and crash the
    program.  Each compiled ``def`` (and lambda) is entered as the
    interpreter enters a Python function: one level of the recursion limit,
    and the C stack checked, so it raises ``RecursionError`` where the
    interpreter does."""
    from Cython.Compiler import Code
    from Cython.Compiler.Code import UtilityCode

    setup, finish = Code.CCodeWriter.put_setup_refcount_context, Code.CCodeWriter.put_finish_refcount_context

    calls = UtilityCode(proto=_CALL_DEPTH_PROTO, name="BrelmorCallDepth")

    def put_setup_refcount_context(self, name, acquire_gil=False):
        setup(self, name, acquire_gil)
        if _in_python_call():
            self.globalstate.use_utility_code(calls)
            self.putln("PyThreadState *__pyx_brelmor_entered;")
            self.putln(f"PyObject *{_FRAME} = NULL;")
            self.putln("if (unlikely(__Pyx_BrelmorEnterCall(&__pyx_brelmor_entered) < 0)) "
                       "{ __Pyx_RefNannyFinishContext(); return NULL; }")

    def put_finish_refcount_context(self, nogil=False):
        if _in_python_call() and not nogil:
            self.putln("__pyx_brelmor_entered->py_recursion_remaining++;")
            self.putln(f"Py_XDECREF({_FRAME});")
        finish(self, nogil)

    Code.CCodeWriter.put_setup_refcount_context = put_setup_refcount_context
    Code.CCodeWriter.put_finish_refcount_context = put_finish_refcount_context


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


def _handlers_restore_their_own_exception_state() -> None:
    """Entering an ``except`` block saves the exception being handled where
    the code runs, and leaving it restores that.  Cython saved the topmost
    one of the whole chain but restored it into the running frame's own
    slot: a generator that yields inside an ``except`` block, resumed from
    inside its caller's ``except``, kept the caller's exception as its own
    after the block (``sys.exception()`` stale when resumed from elsewhere).
    The state saved is the running frame's own, as the interpreter saves."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("SaveResetException", "Exceptions.c")
    old = ("  #if CYTHON_USE_EXC_INFO_STACK && PY_VERSION_HEX >= 0x030B00a4\n"
           "    _PyErr_StackItem *exc_info = __Pyx_PyErr_GetTopmostException(tstate);\n"
           "    PyObject *exc_value = exc_info->exc_value;")
    new = ("  #if CYTHON_USE_EXC_INFO_STACK && PY_VERSION_HEX >= 0x030B00a4\n"
           "    _PyErr_StackItem *exc_info = tstate->exc_info;\n"
           "    PyObject *exc_value = exc_info->exc_value;")
    if old not in utility.impl:
        raise RuntimeError("Cython's SaveResetException is not the one this build adjusts")
    utility.impl = utility.impl.replace(old, new)


_GET_METHOD_PROTO = """
/* The interpreter's own method look-up (exported, not in the public headers):
   1 and the function when OBJ is to be passed as self, 0 and the attribute
   otherwise, 0 and NULL with an error set. */
PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
"""


def _methods_looked_up_before_their_arguments() -> None:
    """``obj.method(arguments)`` looks ``method`` up before it evaluates the
    arguments, as the interpreter does (an attribute look-up that fails, or
    has effects, comes first: ``None.write(next(items))`` does not consume
    an item).  Methods Cython calls directly for builtin types (``append``,
    ``pop``, ...) keep its order.  Cython's call through ``PyObject_VectorcallMethod`` looked the
    method up after the arguments; the same call is made with the method
    looked up first, through the interpreter's own look-up that does not
    create a bound method."""
    from Cython.Compiler import ExprNodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.PyrexTypes import py_object_type

    get_method = UtilityCode(proto=_GET_METHOD_PROTO, name="BrelmorGetMethod")
    Node = ExprNodes.PyMethodCallNode
    init, evaluate, dispose, unpack = (Node.__init__, Node.generate_evaluate_function,
                                       Node.generate_dispose_function, Node.generate_runtime_method_unpacking_code)

    def __init__(self, pos, **kwargs):
        init(self, pos, **kwargs)
        if self.use_method_vectorcall:
            self.use_method_vectorcall = False
            self.brelmor_get_method = True

    def generate_evaluate_function(self, code, self_arg):
        if not getattr(self, "brelmor_get_method", False):
            return evaluate(self, code, self_arg)
        code.globalstate.use_utility_code(get_method)
        obj = self.function_obj
        obj.generate_evaluation_code(code)
        function = code.funcstate.allocate_temp(py_object_type, manage_ref=True)
        code.putln(f"{self_arg} = NULL;")
        code.putln(f"if (_PyObject_GetMethod({obj.py_result()}, "
                   f"{code.intern_identifier(self.function.attribute)}, &{function})) {{")
        code.putln(f"{self_arg} = {obj.py_result()};")
        code.put_incref(self_arg, py_object_type)
        code.putln("}")
        code.putln(code.error_goto_if_null(function, self.pos))
        code.put_gotref(function, py_object_type)
        return function

    def generate_dispose_function(self, code, function):
        if not getattr(self, "brelmor_get_method", False):
            return dispose(self, code, function)
        self.function_obj.generate_disposal_code(code)
        self.function_obj.free_temps(code)
        code.put_decref_clear(function, py_object_type)
        code.funcstate.release_temp(function)

    def generate_runtime_method_unpacking_code(self, code, self_arg, space_for_selfarg_var, method_obj):
        if not getattr(self, "brelmor_get_method", False):
            return unpack(self, code, self_arg, space_for_selfarg_var, method_obj)
        code.putln(f"if ({self_arg}) {space_for_selfarg_var} = 0;")

    Node.__init__ = __init__
    Node.generate_evaluate_function = generate_evaluate_function
    Node.generate_dispose_function = generate_dispose_function
    Node.generate_runtime_method_unpacking_code = generate_runtime_method_unpacking_code


_EXCEPT_PATTERN_PROTO = """
/* An except clause's pattern, a new reference, when it is an exception class
   or a tuple of them; else NULL and the interpreter's TypeError, in the
   context of the exception being matched. */
static PyObject *__Pyx_BrelmorExceptPattern(PyObject *pattern) {
    PyObject *raised, *error;
    int valid = 1;
    if (PyTuple_Check(pattern)) {
        Py_ssize_t i;
        for (i = 0; i < PyTuple_GET_SIZE(pattern); i++)
            valid &= PyExceptionClass_Check(PyTuple_GET_ITEM(pattern, i)) != 0;
    } else {
        valid = PyExceptionClass_Check(pattern) != 0;
    }
    if (likely(valid))
        return Py_NewRef(pattern);
    raised = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    if (raised) {
        error = PyErr_GetRaisedException();
        PyException_SetContext(error, raised);
        PyErr_SetRaisedException(error);
    }
    return NULL;
}
"""


def _except_patterns_are_checked() -> None:
    """``except 42:`` raises the interpreter's TypeError when an exception
    reaches it (Cython matched any object, and so let the exception pass).
    A pattern that is not a builtin exception's name is checked when the
    clause is tried."""
    import builtins

    from Cython.Compiler import ExprNodes, Nodes, PyrexTypes
    from Cython.Compiler.Code import UtilityCode

    check = UtilityCode(proto=_EXCEPT_PATTERN_PROTO, name="BrelmorExceptPattern")
    function_type = PyrexTypes.CFuncType(PyrexTypes.py_object_type, [
        PyrexTypes.CFuncTypeArg("pattern", PyrexTypes.py_object_type, None)])
    analyse = Nodes.ExceptClauseNode.analyse_expressions

    def builtin_exception(pattern) -> bool:
        entry = getattr(pattern, "entry", None)
        return pattern.is_name and entry is not None and entry.is_builtin \
            and isinstance(getattr(builtins, pattern.name, None), type) \
            and issubclass(getattr(builtins, pattern.name), BaseException)

    def analyse_expressions(self, env):
        node = analyse(self, env)
        if node.pattern:
            node.pattern = [pattern if builtin_exception(pattern) else ExprNodes.PythonCapiCallNode(
                pattern.pos, "__Pyx_BrelmorExceptPattern", function_type, utility_code=check, args=[pattern],
                is_temp=True) for pattern in node.pattern]
        return node

    Nodes.ExceptClauseNode.analyse_expressions = analyse_expressions


_SUPER_PROTO = """
/* The module's own `super` when a global of that name is not the builtin
   (a new reference), else NULL (with an error set if the look-up failed). */
static PyObject *__Pyx_BrelmorShadowedSuper(PyObject *globals) {
    static PyObject *name = NULL;
    PyObject *found = NULL;
    if (!name && !(name = PyUnicode_InternFromString("super")))
        return NULL;
    if (PyDict_GetItemRef(globals, name, &found) < 0)
        return NULL;
    if (found == (PyObject *)&PySuper_Type)
        Py_CLEAR(found);
    return found;
}

/* super() in a method: super(CLASS, SELF), or the module's own super()
   called as written, without arguments. */
static PyObject *__Pyx_BrelmorSuper(PyObject *globals, PyObject *type, PyObject *obj) {
    PyObject *shadow = __Pyx_BrelmorShadowedSuper(globals), *result;
    if (shadow) {
        result = PyObject_CallNoArgs(shadow);
        Py_DECREF(shadow);
        return result;
    }
    if (PyErr_Occurred())
        return NULL;
    return PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, type, obj, NULL);
}

/* super(FIRST[, SECOND]) as written, through the module's own super if it
   has one. */
static PyObject *__Pyx_BrelmorSuperWith(PyObject *globals, PyObject *args) {
    PyObject *shadow = __Pyx_BrelmorShadowedSuper(globals), *result;
    if (!shadow && PyErr_Occurred())
        return NULL;
    result = PyObject_Call(shadow ? shadow : (PyObject *)&PySuper_Type, args, NULL);
    Py_XDECREF(shadow);
    return result;
}
"""


def _super_is_looked_up_when_called() -> None:
    """``super`` is a global name looked up when called: a module global of
    that name set at run time (``unittest.mock.patch("module.super")``) is
    called instead of the builtin, with the arguments as written (none for
    ``super()``); the builtin still gets the class and the instance."""
    from Cython.Compiler import ExprNodes, PyrexTypes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.ParseTreeTransforms import TransformBuiltinMethods

    helpers = UtilityCode(proto=_SUPER_PROTO, name="BrelmorSuper")
    obj = PyrexTypes.py_object_type
    zero_arguments = PyrexTypes.CFuncType(obj, [PyrexTypes.CFuncTypeArg(name, obj, None)
                                                for name in ("globals", "type", "obj")])
    with_arguments = PyrexTypes.CFuncType(obj, [PyrexTypes.CFuncTypeArg(name, obj, None)
                                                for name in ("globals", "args")])
    inject = TransformBuiltinMethods._inject_super

    def _inject_super(self, node, func_name):
        written = list(node.args)
        node = inject(self, node, func_name)
        # No entry yet: nothing in the module binds the name, so it is the
        # builtin (declared when first used).
        env = self.current_env()
        entry = env.lookup(func_name)
        if not isinstance(node, ExprNodes.SimpleCallNode) or entry and not (
                entry.is_builtin or entry.scope is env.builtin_scope()):
            return node
        globals_node = ExprNodes.GlobalsExprNode(node.pos)
        if not written and len(node.args) == 2 and isinstance(node.args[0], ExprNodes.ClassCellNode):
            return ExprNodes.PythonCapiCallNode(node.pos, "__Pyx_BrelmorSuper", zero_arguments,
                                                utility_code=helpers, args=[globals_node, *node.args])
        if written and not any(arg.is_starred for arg in written):
            return ExprNodes.PythonCapiCallNode(node.pos, "__Pyx_BrelmorSuperWith", with_arguments,
                                                utility_code=helpers,
                                                args=[globals_node, ExprNodes.TupleNode(node.pos, args=written)])
        return node

    TransformBuiltinMethods._inject_super = _inject_super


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


def _classmethod_is_the_builtin() -> None:
    """In a class body Cython takes ``classmethod`` for its own helper,
    which unwraps a bound method to its function: ``classmethod(A().f)``
    then calls ``f`` without its instance.  In a Python class the name is
    looked up as any other (the builtin, unless the module has its own)."""
    from Cython.Compiler import Symtab

    lookup = Symtab.PyClassScope.lookup

    def lookup_classmethod_as_a_name(self, name):
        if name == "classmethod":
            return Symtab.Scope.lookup(self, name)
        return lookup(self, name)

    Symtab.PyClassScope.lookup = lookup_classmethod_as_a_name


def _dead_branches_keep_their_names() -> None:
    """A name that a function binds only in a branch that never runs
    (``if False: x = 0``) is still one of its locals: reading it raises
    ``UnboundLocalError``, not ``NameError``.  Cython drops a branch whose
    condition is constant before it declares the function's names; a branch
    that binds a name (or declares one ``global``) is kept, as dead C code
    the C compiler removes."""
    from Cython.Compiler import ExprNodes, Nodes, Optimize

    binding = tuple(getattr(Nodes, name) for name in (
        "SingleAssignmentNode", "CascadedAssignmentNode", "InPlaceAssignmentNode", "ForInStatNode",
        "FuncDefNode", "ClassDefNode", "DelStatNode", "GlobalNode", "NonlocalNode", "WithStatNode",
        "ExceptClauseNode", "FromImportStatNode") if hasattr(Nodes, name)) + (ExprNodes.AssignmentExpressionNode,)

    def binds(node) -> bool:
        if isinstance(node, binding):
            return True
        for attribute in node.child_attrs:
            child = getattr(node, attribute, None)
            for item in child if isinstance(child, list) else [child]:
                if isinstance(item, Nodes.Node) and binds(item):
                    return True
        return False

    fold = Optimize.ConstantFolding.visit_IfStatNode

    def visit_IfStatNode(self, node):
        kept = [clause for clause in node.if_clauses
                if clause.condition.has_constant_result() and not clause.condition.constant_result
                and binds(clause.body)]
        result = fold(self, node)
        if not kept:
            return result
        # The dead clauses first: they run never, and what ran stays as it was.
        return Nodes.IfStatNode(node.pos, if_clauses=kept, else_clause=result)

    Optimize.ConstantFolding.visit_IfStatNode = visit_IfStatNode


def _class_bodies_read_free_variables() -> None:
    """A class body in a function reads the function's variables as free
    variables: one not yet bound raises the interpreter's ``NameError``
    ("cannot access free variable ..."), also for the class's own name,
    which is bound only once the class is made (``class T: y = T`` in a
    function).  Cython's flow analysis counts that name as bound before the
    body runs and would read a null variable; a transform after it marks
    such reads as possibly unbound and names them free variables."""
    import copy

    from Cython.Compiler import Code, ExprNodes, Nodes, Pipeline, Visitor
    from Cython.Compiler.FlowControl import ControlFlowAnalysis

    class FreeVariablesOfClassBodies(Visitor.CythonTransform):
        def __call__(self, root):
            self.functions = 0
            self.classes = []  # (entry of the class's own name, class scope) of the bodies being read
            return super().__call__(root)

        def visit_FuncDefNode(self, node):
            classes, self.classes = self.classes, []
            self.functions += 1
            self.visitchildren(node)
            self.functions -= 1
            self.classes = classes
            return node

        visit_LambdaNode = visit_FuncDefNode

        def visit_PyClassDefNode(self, node):
            self.visitchildren(node, exclude=("body",))
            if not self.functions:
                self.visitchildren(node, attrs=("body",))
                return node
            own = node.scope.outer_scope.lookup(node.target.name) if node.scope.outer_scope else None
            self.classes.append((own, node.scope))
            self.visitchildren(node, attrs=("body",))
            self.classes.pop()
            return node

        def visit_NameNode(self, node):
            # Names get their entries later; the class scope finds the same.
            entry = self.classes[-1][1].lookup(node.name) if self.classes else None
            if self.classes and entry is not None and not getattr(node, "is_target", False) \
                    and entry.type.is_pyobject and (entry.is_local or entry.in_closure or entry.from_closure) \
                    and entry.scope is not self.classes[-1][1]:
                node.brelmor_free_in_class = True
                if any(entry is own for own, _ in self.classes):
                    node.cf_maybe_null = True
            return node

    create_pipeline = Pipeline.create_pipeline

    def create_pipeline_with_free_variables(context, mode, exclude_classes=()):
        stages = create_pipeline(context, mode, exclude_classes)
        if mode == "pxd":
            return stages
        at = next(index for index, stage in enumerate(stages) if isinstance(stage, ControlFlowAnalysis))
        return stages[:at + 1] + [FreeVariablesOfClassBodies(context)] + stages[at + 1:]

    reading = []
    generate_result_code = ExprNodes.NameNode.generate_result_code
    put_error_if_unbound = Code.CCodeWriter.put_error_if_unbound

    def generate_name_result_code(self, code):
        reading.append(getattr(self, "brelmor_free_in_class", False))
        try:
            return generate_result_code(self, code)
        finally:
            reading.pop()

    def put_error_if_unbound_as_free(self, pos, entry, in_nogil_context=False, unbound_check_code=None):
        if reading and reading[-1] and not entry.from_closure:
            entry = copy.copy(entry)
            entry.from_closure = True
        return put_error_if_unbound(self, pos, entry, in_nogil_context, unbound_check_code)

    Pipeline.create_pipeline = create_pipeline_with_free_variables
    ExprNodes.NameNode.generate_result_code = generate_name_result_code
    Code.CCodeWriter.put_error_if_unbound = put_error_if_unbound_as_free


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
    ``+``, ``-``, ``*``, ``**`` and ``<<`` of two C integers in C: they can
    overflow, and ``256 ** (len(s) - 1)`` even becomes a float.  In the
    program (not in contributed code, whose C arithmetic is deliberate) these
    operators work on the integers' Python objects, as in the interpreter."""
    from Cython.Compiler import ExprNodes

    copy = os.path.abspath(copy)
    is_py_operation_types = ExprNodes.NumBinopNode.is_py_operation_types

    def python_integer_operation(self, type1, type2):
        if is_py_operation_types(self, type1, type2):
            return True
        if self.operator not in ("+", "-", "*", "**", "<<") or not (type1.is_int and type2.is_int):
            return False
        filename = getattr(self.pos[0], "filename", None) if self.pos else None
        return filename is not None and os.path.abspath(filename) == copy

    ExprNodes.NumBinopNode.is_py_operation_types = python_integer_operation


def main(argv=None) -> int:
    """``python -m brelmor.compat [--program COPY TRACEBACK_NAME ERROR_NAME]
    [--main] CYTHON-ARGUMENTS...``: runs Cython with the settings above;
    ``--main`` for the program's main module."""
    parser = argparse.ArgumentParser(prog="python -m brelmor.compat", add_help=False)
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
    _track_generated_functions()
    _recursion_checks()
    _interpreter_tracebacks()
    _error_positions()
    class_annotations.install()
    _with_statement_errors()
    _name_errors_with_names()
    _raise_from_checks_the_cause()
    _assert_raises_the_builtin()
    _classmethod_is_the_builtin()
    _dead_branches_keep_their_names()
    _class_bodies_read_free_variables()
    _generators_as_the_interpreters()
    _handlers_restore_their_own_exception_state()
    _methods_looked_up_before_their_arguments()
    _except_patterns_are_checked()
    _super_is_looked_up_when_called()
    _bare_names_are_evaluated()
    _unbound_locals_as_the_interpreter_says()
    if ours.program:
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
