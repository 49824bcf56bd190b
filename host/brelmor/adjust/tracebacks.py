"""Traceback entries of compiled code as the interpreter makes them: the
Cython side of ``tracebacks.c`` (names, first lines, one entry a call, the
frame's line, locals and columns)."""

from __future__ import annotations

import ast
import os
import re

from . import frames
from .calls import FRAME, GENERATING, in_python_call, python_function_written

# Where an error is raised, as the interpreter's code objects keep it: a
# marker bit above the largest C line number, the end line as an offset of
# up to 63, and the start and end columns plus one (0: unknown); decoded by
# tracebacks.c, which puts it in the entry's line table.
POSITION_MARK = 1 << 30

# The first line of each decorated function's code (its first decorator's),
# by the position of its ``def``.
FIRST_LINES: dict = {}


class SourcePositions:
    """The extent of the expression or statement an error position of
    Cython's stands for, in one source file: the interpreter reports a call
    (Cython: its ``(``), an operator, a subscript or an attribute (Cython:
    the operator) over the whole expression, and an iteration or a ``with``
    item (Cython: where the expression starts) over that expression."""

    def __init__(self, source: str, c_type_words=frozenset()) -> None:
        self.starting, self.calls, self.by_line = {}, {}, {}
        # The text as compiled names parameters like C types "object int"
        # (program_text); those lines are read as written, without columns.
        self.rewritten = set()
        try:
            tree = ast.parse(source)
        except SyntaxError:
            rewrite = re.compile(r"\bobject (?=(?:%s)\b)" % "|".join(map(re.escape, c_type_words)))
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
                if isinstance(node, ast.expr):
                    self.by_line.setdefault(node.lineno, []).append(node)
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
            # The innermost expression of the line around the place.
            holding = [n for n in self.by_line.get(line, ()) if n.col_offset <= column and (
                n.end_lineno > line or column < n.end_col_offset)]
            node = min(holding, key=_extent, default=None)
        if node is None or node.lineno != line or not 0 <= node.end_lineno - line < 64 \
                or node.col_offset >= 4095 or node.end_col_offset >= 4095:
            return 0
        return (POSITION_MARK | (node.end_lineno - line) << 24 | (node.end_col_offset + 1) << 12
                | (node.col_offset + 1))


def _extent(node) -> tuple:
    return (node.end_lineno - node.lineno, node.end_col_offset - node.col_offset)


def error_positions(c_type_words=frozenset()) -> None:
    """Cython's error positions carry their columns into tracebacks: an
    error raised at a place of the program's text sets ``__pyx_clineno`` to
    the encoded extent (``POSITION_MARK``) instead of the C line
    (``c_type_words``: the parameter names the compiled text prefixes with
    ``object``)."""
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
                    files[path] = (SourcePositions(text, c_type_words), text.splitlines())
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


def interpreter_tracebacks() -> None:
    """Makes the traceback entries of compiled code read as the
    interpreter's (``tracebacks.c``): the function's own name and qualified
    name (``<module>`` for the module's code), its first line (its first
    decorator's) as the code's, one entry per call however often the
    exception is caught and raised again in it, the frame's line moved on
    past an unmatched ``except`` or a ``finally``, and the call's variables
    kept by the frame when the exception leaves it."""
    from Cython.Compiler import Code, Naming, Nodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.StringEncoding import EncodedString

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "tracebacks.c"), encoding="utf-8") as file:
        tracebacks = UtilityCode(proto=file.read(), name="BrelmorTracebacks")

    # A decorated function's code starts at its first decorator; the
    # decorators have left the node by the time its code is written.
    first_lines = FIRST_LINES
    node_init = Nodes.DefNode.__init__

    def __init__(self, pos, **kwargs):
        node_init(self, pos, **kwargs)
        decorators = kwargs.get("decorators")
        if decorators:
            first_lines[pos] = min(pos[1], *(decorator.pos[1] for decorator in decorators))

    put_add_traceback = Code.CCodeWriter.put_add_traceback

    def put_add_traceback_of_function(self, qualified_name, include_cline=True):
        exiting = bool(leaving) and leaving.pop() is (GENERATING[-1] if GENERATING else None)
        function = python_function_written()
        if function is None and GENERATING:
            return put_add_traceback(self, qualified_name, include_cline)  # a C function's
        if function is None:
            # The module's own code.
            qualname, first_line, frame = "<module>", 1, "NULL"
        else:
            qualname, first_line = str(function.qualname), first_lines.get(function.pos, function.pos[1])
            frame = f"&{FRAME}" if in_python_call() else "NULL"
        pushed = frames.pushed_frame(self)
        self.globalstate.use_utility_code(tracebacks)
        if self.funcstate.has_except_star:
            self.putln(f"if (!{Naming.skip_add_traceback_cname}) {{")
        self.funcstate.uses_error_indicator = True
        self.putln(
            f"__Pyx_BrelmorAddTraceback({frame}, {pushed}, {Naming.modulestateglobal_cname}->{Naming.moddict_cname}, "
            f"{EncodedString(qualname.rpartition('.')[2]).as_c_string_literal()}, "
            f"{EncodedString(qualname).as_c_string_literal()}, "
            f"{first_line}, {Naming.lineno_cname}, {Naming.clineno_cname}, "
            f"{Naming.filename_cname});")
        if exiting and in_python_call():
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
        code.putln(f"__Pyx_BrelmorKeepLocals({FRAME}, __pyx_brelmor_names, __pyx_brelmor_values, "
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
                and statement.except_clauses[-1] is self and in_python_call():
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
        if exc_lineno_cnames and in_python_call() and body.pos[1] > self.pos[1]:
            code.put_add_traceback(EncodedString(""))
            code.putln(f"{Naming.lineno_cname} = {body.pos[1]}; {Naming.clineno_cname} = 0;")

    Nodes.DefNode.__init__ = __init__
    Nodes.DefNode.caller_will_check_exceptions = caller_will_check_exceptions
    Code.CCodeWriter.put_add_traceback = put_add_traceback_of_function
    Nodes.ExceptClauseNode.generate_handling_code = generate_handling_code
    Nodes.TryFinallyStatNode.put_error_uncatcher = put_error_uncatcher
