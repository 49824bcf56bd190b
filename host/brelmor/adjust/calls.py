"""What the build adds to every compiled call: the stack of functions whose
C code Cython is writing (which tells the patches of ``brelmor.adjust.compat`` whose
code they write), the local that holds a call's traceback frame, and the
recursion check a call of a Python function makes."""

from __future__ import annotations

# The functions whose C code the compiler is writing, innermost last.
GENERATING: list = []
# A compiled call's local that holds its traceback frame (tracebacks.c).
FRAME = "__pyx_brelmor_frame"


def track_generated_functions() -> None:
    """Keeps ``GENERATING`` while Cython writes each function's C code
    (a nested function is written before the one that contains it)."""
    from Cython.Compiler import Nodes

    generate = Nodes.FuncDefNode.generate_function_definitions

    def generate_function_definitions(self, env, code):
        GENERATING.append(self)
        try:
            return generate(self, env, code)
        finally:
            GENERATING.pop()

    Nodes.FuncDefNode.generate_function_definitions = generate_function_definitions


def in_python_call() -> bool:
    """Whether the C function being written is the body of a compiled
    ``def`` or lambda called as a Python function (not a generator's body,
    not an argument parser, not a C function)."""
    from Cython.Compiler import Nodes

    node = GENERATING[-1] if GENERATING else None
    return isinstance(node, Nodes.DefNode) and not isinstance(node, Nodes.GeneratorBodyDefNode) \
        and node.return_type.is_pyobject


def python_function_written():
    """The ``def`` or lambda whose code is being written (the function of a
    generator's body or of an argument parser), or None in the module's own
    code."""
    from Cython.Compiler import Nodes

    for index in range(len(GENERATING) - 1, -1, -1):
        node = GENERATING[index]
        if isinstance(node, Nodes.DefNodeWrapper):
            node = node.target
        if isinstance(node, Nodes.GeneratorBodyDefNode) and index and \
                getattr(GENERATING[index - 1], "gbody", None) is node:
            node = GENERATING[index - 1]
        if isinstance(node, Nodes.DefNode) and getattr(node, "qualname", None):
            return node
        if not isinstance(node, Nodes.GeneratorBodyDefNode):
            return None
    return None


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


def recursion_checks() -> None:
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
        if in_python_call():
            self.globalstate.use_utility_code(calls)
            self.putln("PyThreadState *__pyx_brelmor_entered;")
            self.putln(f"PyObject *{FRAME} = NULL;")
            self.putln("if (unlikely(__Pyx_BrelmorEnterCall(&__pyx_brelmor_entered) < 0)) "
                       "{ __Pyx_RefNannyFinishContext(); return NULL; }")

    def put_finish_refcount_context(self, nogil=False):
        if in_python_call() and not nogil:
            self.putln("__pyx_brelmor_entered->py_recursion_remaining++;")
            self.putln(f"Py_XDECREF({FRAME});")
        finish(self, nogil)

    Code.CCodeWriter.put_setup_refcount_context = put_setup_refcount_context
    Code.CCodeWriter.put_finish_refcount_context = put_finish_refcount_context
