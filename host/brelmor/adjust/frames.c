/* A frame on the thread's frame stack for every running compiled call.
 *
 * Compiled code runs in C, outside the interpreter's loop, so by itself it
 * leaves no frame where `sys._getframe()`, `inspect.stack()`, the warnings'
 * `stacklevel`, logging's caller lookup or `PyEval_GetFrame()` look: they
 * would skip the compiled caller and find whatever interpreted code runs
 * below it.  Each compiled function therefore pushes an interpreter frame
 * of its own as it starts (and as a generator's body is resumed) and pops
 * it on every way out (return, exception, yield):
 *
 * - the frame lives in the C function's own stack space and is owned by
 *   the thread, as the interpreter's frames of running calls are; it is
 *   linked on top of the thread's current frame (`previous`), so `f_back`
 *   leads to the caller, compiled or interpreted;
 * - its code is made once per function (`__Pyx_BrelmorFrameCodeInit`): the
 *   function's name, qualified name, file (as tracebacks name it) and first
 *   line, and one instruction per line of the function, the first a RESUME
 *   (so the frame counts as started) and the others NOPs, whose line table
 *   puts instruction `i` on line `first line + i`.  The generated code moves
 *   the frame's instruction pointer to the instruction of the statement it
 *   starts (`__Pyx_BrelmorFrameLine`, a single store), so `f_lineno` reads
 *   the running line from the line table with nothing else kept up to date;
 * - `f_funcobj` is a plain function object of that code over the module's
 *   globals (made once with the code): what the interpreter's own walks
 *   expect there (the module of `sys._getframemodulename()`, the builtins);
 * - the frame holds no locals and an empty value stack; both references in
 *   it (code, function) are borrowed from the function's static slot, which
 *   keeps them for the life of the program.
 *
 * A frame object made for the running frame (`sys._getframe()` does) points
 * into the C stack; when the call ends while something still holds that
 * object, the frame's data is handed over to it (`__Pyx_BrelmorFrameRelease`)
 * as the interpreter does when it clears a frame: the object gets its own
 * copy with strong references, its `f_back` fixed to the caller's frame
 * object, and stays readable (name, line, globals) after the call.
 */

#ifndef Py_BUILD_CORE
  #define Py_BUILD_CORE 1
#endif
#include "frameobject.h"
#include "opcode_ids.h"
#include "internal/pycore_frame.h"
#include "internal/pycore_interpframe.h"

typedef struct {
    PyObject *code;           /* strong: the frame code (see above) */
    PyObject *function;       /* strong: its function object, f_funcobj */
    PyObject *globals;        /* borrowed from the function */
    PyObject *builtins;       /* borrowed from the function */
    _Py_CODEUNIT *units;      /* the code's first instruction */
} __Pyx_BrelmorFrameCode;

/* The frame code of a function whose lines are `first_line` to
 * `first_line + lines - 1`; 0 on success, -1 with an error set. */
static int __Pyx_BrelmorFrameCodeInit(__Pyx_BrelmorFrameCode *slot, PyObject *globals,
                                      const char *name, const char *qualname, const char *filename,
                                      int first_line, int lines) {
    PyObject *empty = NULL, *code_bytes = NULL, *table = NULL, *kwargs = NULL;
    PyObject *replace = NULL, *no_args = NULL, *code = NULL, *function = NULL;
    unsigned char *units, *entries;
    int i, result = -1;

    if (lines < 1)
        lines = 1;
    empty = (PyObject *)PyCode_NewEmpty(filename, name, first_line);
    code_bytes = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)lines * 2);
    table = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)lines * 2);
    if (!empty || !code_bytes || !table)
        goto done;
    units = (unsigned char *)PyBytes_AS_STRING(code_bytes);
    entries = (unsigned char *)PyBytes_AS_STRING(table);
    for (i = 0; i < lines; i++) {
        units[2 * i] = (unsigned char)(i ? NOP : RESUME);
        units[2 * i + 1] = 0;
        /* One instruction, no columns (kind 13), the line one past the
           previous entry's (the first: the code's first line). */
        entries[2 * i] = (unsigned char)(0x80 | (13 << 3));
        entries[2 * i + 1] = (unsigned char)(i ? 2 : 0);
    }
    kwargs = Py_BuildValue("{sOsOsssi}", "co_code", code_bytes, "co_linetable", table,
                           "co_qualname", qualname, "co_flags", CO_OPTIMIZED | CO_NEWLOCALS);
    replace = kwargs ? PyObject_GetAttrString(empty, "replace") : NULL;
    no_args = replace ? PyTuple_New(0) : NULL;
    code = no_args ? PyObject_Call(replace, no_args, kwargs) : NULL;
    function = code ? PyFunction_New(code, globals) : NULL;
    if (!function)
        goto done;
    slot->units = _PyCode_CODE((PyCodeObject *)code);
    slot->globals = PyFunction_GET_GLOBALS(function);
    slot->builtins = ((PyFunctionObject *)function)->func_builtins;
    slot->function = function;
    function = NULL;
    /* Set last: a slot with its code is ready. */
    slot->code = code;
    code = NULL;
    result = 0;
done:
    Py_XDECREF(empty);
    Py_XDECREF(code_bytes);
    Py_XDECREF(table);
    Py_XDECREF(kwargs);
    Py_XDECREF(replace);
    Py_XDECREF(no_args);
    Py_XDECREF(code);
    Py_XDECREF(function);
    return result;
}

static CYTHON_INLINE void __Pyx_BrelmorPushFrame(_PyInterpreterFrame *frame, PyThreadState *state,
                                                 const __Pyx_BrelmorFrameCode *slot) {
    frame->f_executable = PyStackRef_FromPyObjectBorrow(slot->code);
    frame->previous = state->current_frame;
    frame->f_funcobj = PyStackRef_FromPyObjectBorrow(slot->function);
    frame->f_globals = slot->globals;
    frame->f_builtins = slot->builtins;
    frame->f_locals = NULL;
    frame->frame_obj = NULL;
    frame->instr_ptr = slot->units;
    frame->stackpointer = frame->localsplus;
#ifdef Py_GIL_DISABLED
    frame->tlbc_index = 0;
#endif
    frame->return_offset = 0;
    frame->owner = FRAME_OWNED_BY_THREAD;
    frame->visited = 0;
#ifdef Py_DEBUG
    frame->lltrace = 0;
#endif
    state->current_frame = frame;
}

/* The running line: `offset` lines below the function's first. */
#define __Pyx_BrelmorFrameLine(frame, units, offset) ((frame).instr_ptr = (units) + (offset))

/* What a frame leaves when its call ends: a frame object still held
 * elsewhere takes over the frame's data; the frame's own references go. */
static void __Pyx_BrelmorFrameRelease(_PyInterpreterFrame *frame) {
    PyFrameObject *object = frame->frame_obj;
    PyObject *locals = frame->f_locals;
    frame->frame_obj = NULL;
    frame->f_locals = NULL;
    if (object && Py_REFCNT(object) > 1) {
        _PyInterpreterFrame *owned = (_PyInterpreterFrame *)object->_f_frame_data;
        PyObject *exc = PyErr_GetRaisedException();
        PyFrameObject *back = object->f_back ? NULL : PyFrame_GetBack(object);
        if (!back)
            PyErr_Clear();
        owned->f_executable = PyStackRef_FromPyObjectNew(PyStackRef_AsPyObjectBorrow(frame->f_executable));
        owned->previous = NULL;
        owned->f_funcobj = PyStackRef_FromPyObjectNew(PyStackRef_AsPyObjectBorrow(frame->f_funcobj));
        owned->f_globals = frame->f_globals;
        owned->f_builtins = frame->f_builtins;
        owned->f_locals = locals;
        locals = NULL;
        owned->frame_obj = object;
        owned->instr_ptr = frame->instr_ptr;
        owned->stackpointer = owned->localsplus;
#ifdef Py_GIL_DISABLED
        owned->tlbc_index = frame->tlbc_index;
#endif
        owned->return_offset = 0;
        owned->visited = 0;
#ifdef Py_DEBUG
        owned->lltrace = 0;
#endif
        owned->owner = FRAME_OWNED_BY_FRAME_OBJECT;
        object->f_frame = owned;
        if (back)
            object->f_back = back;
        if (!PyObject_GC_IsTracked((PyObject *)object))
            PyObject_GC_Track(object);
        PyErr_SetRaisedException(exc);
    }
    Py_XDECREF(object);
    Py_XDECREF(locals);
}

static CYTHON_INLINE void __Pyx_BrelmorPopFrame(_PyInterpreterFrame *frame, PyThreadState *state) {
    state->current_frame = frame->previous;
    if (unlikely(frame->frame_obj || frame->f_locals))
        __Pyx_BrelmorFrameRelease(frame);
}
