"""A frame on the thread's frame stack for every running compiled call: the
Cython side of ``frames.c``.

Each compiled ``def`` or lambda called as a Python function, and each
resumed body of a compiled generator or coroutine, pushes a frame as it
starts and pops it on every way out, so what looks at its caller
(``sys._getframe``, ``inspect``, ``warnings``' ``stacklevel``, logging,
``PyEval_GetFrame``) finds the compiled function: its code (name, qualified
name, file, first line), its running line, its module's globals, and its
caller as ``f_back``.

What the generated code gets, per function:

- after its setup (``put_setup_refcount_context``, after the recursion
  check of ``calls``): the frame (a local), a pointer to the first
  instruction of the function's frame code, and the push; the frame code
  is made on the first call (a static slot in the C function) and spans the
  lines the function's code marks, known once its code is written (the push
  is written into a place kept at the setup, when the function is left);
- at each place Cython marks with a line of the source (``mark_pos``): one
  store of that line into the frame;
- before each ``__Pyx_RefNannyFinishContext()`` (every return and yield):
  the pop.
"""

from __future__ import annotations

import os

from .calls import GENERATING, python_function_written

# The generated names: the call's frame, and its frame code's first instruction.
FRAME = "__pyx_brelmor_iframe"
UNITS = "__pyx_brelmor_units"
STATE = "__pyx_brelmor_state"


class _Function:
    """What the build knows of a function whose code pushes a frame (or of
    the module's own code, ``function`` None)."""

    def __init__(self, node, function, funcstate, source=None) -> None:
        from .tracebacks import FIRST_LINES

        self.node, self.function, self.funcstate = node, function, funcstate
        if function is None:
            self.source, self.first_line, self.qualname = source, 1, "<module>"
        else:
            self.source, self.qualname = function.pos[0], str(function.qualname)
            self.first_line = FIRST_LINES.get(function.pos, function.pos[1])
        self.last_line = self.first_line
        # The line of the last store written, and whether the function's
        # header is written (marks before it are outside the C function).
        self.marked = None
        self.open = False
        self.push = None
        self.generator_body = False


# The functions being written, by node; the module's own code ("module").
_WRITING: dict = {}


def _pushes_frame(node) -> bool:
    from Cython.Compiler import Nodes

    if isinstance(node, Nodes.GeneratorBodyDefNode):
        return node.return_type.is_pyobject
    # A generator's or coroutine's own function only makes the generator:
    # its body pushes the frame when it runs.
    return isinstance(node, Nodes.DefNode) and node.return_type.is_pyobject \
        and getattr(node, "gbody", None) is None


def _writing(code):
    """The function being written whose frame this writer's code handles,
    or None."""
    if not GENERATING:
        known = _WRITING.get("module")
        return known if known is not None and code.funcstate is known.funcstate else None
    known = _WRITING.get(id(GENERATING[-1]))
    if known is None or known.node is not GENERATING[-1] or code.funcstate is not known.funcstate:
        return None
    return known


def pushed_frame(code) -> str:
    """The C expression of the running call's frame (for traceback entries),
    or ``NULL`` where the code being written pushes none."""
    known = _writing(code)
    if known is not None and known.function is None:
        # The module's code pushes its frame once its namespace is made.
        return f"({STATE} ? &{FRAME} : NULL)"
    return f"&{FRAME}" if known is not None and known.open else "NULL"


def install(program: str | None = None) -> None:
    """Adds the frame's push, line stores and pop to the code Cython writes
    (after ``calls.recursion_checks``: the push comes after the recursion
    check and the pop before the level is given back).  ``program``: the
    file of the module's own text when the compiled module includes it (its
    lines are the module frame's; the including module's are not)."""
    from Cython.Compiler import Code, ModuleNode, Nodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.StringEncoding import EncodedString

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "frames.c"), encoding="utf-8") as file:
        frames = UtilityCode(proto=file.read(), name="BrelmorFrames")

    enter, leave = Code.CCodeWriter.enter_cfunc_scope, Code.CCodeWriter.exit_cfunc_scope
    mark = Code.CCodeWriter.mark_pos
    setup, finish = Code.CCodeWriter.put_setup_refcount_context, Code.CCodeWriter.put_finish_refcount_context
    header = Nodes.DefNode.generate_function_header
    body_header = Nodes.GeneratorBodyDefNode.generate_function_header

    def enter_cfunc_scope(self, scope):
        enter(self, scope)
        node = GENERATING[-1] if GENERATING else None
        if node is not None and id(node) not in _WRITING and _pushes_frame(node):
            function = python_function_written()
            if function is not None and getattr(function, "pos", None):
                _WRITING[id(node)] = known = _Function(node, function, self.funcstate)
                known.generator_body = isinstance(node, Nodes.GeneratorBodyDefNode)

    def opened(node, proto_only):
        known = _WRITING.get(id(node))
        if known is not None and known.node is node and not proto_only:
            known.open = True

    def generate_function_header(self, code, with_pymethdef, proto_only=0):
        header(self, code, with_pymethdef, proto_only)
        opened(self, proto_only)

    def generate_body_header(self, code, proto=False):
        body_header(self, code, proto)
        opened(self, proto)

    def mark_pos(self, pos, trace=True):
        mark(self, pos, trace)
        known = _writing(self) if pos is not None else None
        if known is None or not known.open:
            return
        if known.source is None and os.path.abspath(getattr(pos[0], "filename", None) or "") == program:
            known.source = pos[0]  # the module's text starts
        if pos[0] != known.source:
            return
        line = pos[1]
        if line < known.first_line or line == known.marked:
            return
        known.marked = line
        known.last_line = max(known.last_line, line)
        self.putln(f"__Pyx_BrelmorFrameLine({FRAME}, {UNITS}, {line - known.first_line});")

    def put_setup_refcount_context(self, name, acquire_gil=False):
        setup(self, name, acquire_gil)
        if not GENERATING and module_source and "module" not in _WRITING:
            # The module's code: its frame is pushed where its statements start.
            _WRITING["module"] = _Function("module", None, self.funcstate,
                                           None if program else module_source[-1])
            self.globalstate.use_utility_code(frames)
            self.putln(f"_PyInterpreterFrame {FRAME}; _Py_CODEUNIT *{UNITS}; PyThreadState *{STATE} = NULL;")
            return
        known = _writing(self)
        if known is None or not known.open:
            return
        self.globalstate.use_utility_code(frames)
        self.putln(f"_PyInterpreterFrame {FRAME}; _Py_CODEUNIT *{UNITS}; PyThreadState *{STATE};")
        known.push = self.insertion_point()

    def exit_cfunc_scope(self):
        known = _writing(self)
        if known is not None and known.push is not None:
            write_push(known.push, known)
            known.push = None
        if known is not None:
            del _WRITING[id(known.node) if known.function is not None else "module"]
        leave(self)

    module_source = []
    generate_module_init_func = ModuleNode.ModuleNode.generate_module_init_func

    def generate_module_init_func_with_frame(self, imported_modules, shared_utility_exporter, env, code):
        body = self.body
        execute = body.generate_execution_code

        def generate_execution_code(code):
            known = _writing(code)
            if known is None:
                return execute(code)
            known.open = True
            known.push = code.insertion_point()
            try:
                return execute(code)
            finally:
                known.open = False

        body.generate_execution_code = generate_execution_code
        module_source.append(self.pos[0])
        try:
            return generate_module_init_func(self, imported_modules, shared_utility_exporter, env, code)
        finally:
            module_source.pop()
            del body.generate_execution_code
            _WRITING.pop("module", None)

    if program:
        program = os.path.abspath(program)

    def write_push(code, known):
        from Cython.Compiler import Naming

        if known.source is None:
            known.source = module_source[-1]

        qualname = known.qualname
        name = EncodedString(qualname.rpartition(".")[2]).as_c_string_literal()
        lines = known.last_line - known.first_line + 1
        init = (f"__Pyx_BrelmorFrameCodeInit(&__pyx_brelmor_code, "
                f"{Naming.modulestateglobal_cname}->{Naming.moddict_cname}, {name}, "
                f"{EncodedString(qualname).as_c_string_literal()}, "
                f"{Naming.filetable_cname}[{code.lookup_filename(known.source)}], {known.first_line}, {lines})")
        if known.function is None:
            # Without its frame code (no memory) the module's code runs
            # without a frame.
            code.putln("{")
            code.putln("static __Pyx_BrelmorFrameCode __pyx_brelmor_code;")
            code.putln(f"if (likely(__pyx_brelmor_code.code) || {init} == 0) {{")
            code.putln(f"{STATE} = PyThreadState_GetUnchecked();")
            code.putln(f"__Pyx_BrelmorPushFrame(&{FRAME}, {STATE}, &__pyx_brelmor_code);")
            code.putln(f"{UNITS} = __pyx_brelmor_code.units;")
            code.putln("} else PyErr_Clear();")
            code.putln("}")
            return
        # A frame code that cannot be made (no memory) fails the call before
        # it runs, as the interpreter fails a call it cannot make a frame for.
        undo = "" if known.generator_body else "__pyx_brelmor_entered->py_recursion_remaining++; "
        code.putln("{")
        code.putln("static __Pyx_BrelmorFrameCode __pyx_brelmor_code;")
        code.putln(f"if (unlikely(!__pyx_brelmor_code.code) && {init} < 0) "
                   f"{{ {undo}__Pyx_RefNannyFinishContext(); return NULL; }}")
        # (a call's recursion check has the thread state at hand)
        code.putln(f"{STATE} = {'PyThreadState_GetUnchecked()' if known.generator_body else '__pyx_brelmor_entered'};")
        code.putln(f"__Pyx_BrelmorPushFrame(&{FRAME}, {STATE}, &__pyx_brelmor_code);")
        code.putln(f"{UNITS} = __pyx_brelmor_code.units;")
        code.putln("}")

    def put_finish_refcount_context(self, nogil=False):
        known = _writing(self)
        if known is not None and known.function is None and not nogil:
            self.putln(f"if ({STATE}) __Pyx_BrelmorPopFrame(&{FRAME}, {STATE});")
        elif known is not None and known.open and not nogil:
            self.putln(f"__Pyx_BrelmorPopFrame(&{FRAME}, {STATE});")
        finish(self, nogil)

    Code.CCodeWriter.enter_cfunc_scope = enter_cfunc_scope
    Code.CCodeWriter.exit_cfunc_scope = exit_cfunc_scope
    Code.CCodeWriter.mark_pos = mark_pos
    Code.CCodeWriter.put_setup_refcount_context = put_setup_refcount_context
    Code.CCodeWriter.put_finish_refcount_context = put_finish_refcount_context
    Nodes.DefNode.generate_function_header = generate_function_header
    Nodes.GeneratorBodyDefNode.generate_function_header = generate_body_header
    ModuleNode.ModuleNode.generate_module_init_func = generate_module_init_func_with_frame
