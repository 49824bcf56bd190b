/* Traceback entries of compiled code, made as the interpreter makes them.
 *
 * Compiled code has no frame of its own; when an exception leaves a call
 * (or is caught in it) the generated code adds a traceback entry through a
 * frame object made for the purpose.  These entries read like the
 * interpreter's:
 *
 * - the code object is named as the function (`co_name` its own name,
 *   `co_qualname` the qualified one; `<module>` for the module's code) and
 *   starts at the line of its `def` (or first decorator), so `f_lineno -
 *   f_code.co_firstlineno` is the line within the function; its line table
 *   maps every instruction to the place of the entry, its line and, when
 *   the build knows them, its columns (`position`, see the host's
 *   POSITION_MARK), which `tb_lineno`, `f_lineno` and `co_positions()` read;
 * - one call of a function is one frame: an exception caught and raised
 *   again in the same call (`except: raise`, a `with` block whose `__exit__`
 *   lets it through, a `try`/`except` that does not match) keeps the entry
 *   it has instead of gaining a second one, and the frame's `f_lineno`
 *   moves on to the line it is raised again from when that comes later (a
 *   bare `raise` in a handler; a `with` statement raises again from its
 *   first line, where the interpreter's frame stays on the line that
 *   failed).  `frame` points to the call's slot for its frame (NULL where
 *   no slot is kept: generator bodies, argument parsing, the module's code);
 * - each frame's `f_back` is the frame of its caller as far as the
 *   traceback knows it (`__Pyx_BrelmorLinkFrame`), and the frame of a call
 *   that an exception leaves keeps the call's variables as its `f_locals`
 *   (`__Pyx_BrelmorKeepLocals`).
 *
 * The code objects are kept for the life of the module, one per function and
 * place, as the compiler's own traceback code does.
 */

#include "frameobject.h"
/* The frame object's own line (the last line the call ran). */
#ifndef Py_BUILD_CORE
  #define Py_BUILD_CORE 1
#endif
#include "internal/pycore_frame.h"
/* The interpreter frame behind a frame object (its `f_locals`). */
#include "internal/pycore_interpframe_structs.h"

/* Set in `position` when it holds columns, not the C line (the host's
   POSITION_MARK). */
#define __PYX_BRELMOR_POSITION_MARK (1 << 30)

typedef struct {
    const char *name;
    const char *qualname;
    int first_line;
    int line;
    int position;
    PyObject *code;
} __Pyx_BrelmorTracebackCode;

static struct {
    __Pyx_BrelmorTracebackCode *slots;
    size_t mask;
    size_t used;
} __pyx_brelmor_traceback_codes;

static size_t __Pyx_BrelmorTracebackHash(int first_line, int line, int position) {
    size_t hash = (size_t)(unsigned)first_line * 0x9E3779B1u;
    return hash ^ ((size_t)(unsigned)line * 0x85EBCA77u) ^ ((size_t)(unsigned)position * 0xC2B2AE3Du);
}

static __Pyx_BrelmorTracebackCode *__Pyx_BrelmorTracebackSlot(
        __Pyx_BrelmorTracebackCode *slots, size_t mask,
        const char *name, const char *qualname, int first_line, int line, int position) {
    size_t i = __Pyx_BrelmorTracebackHash(first_line, line, position) & mask;
    for (;; i = (i + 1) & mask) {
        __Pyx_BrelmorTracebackCode *slot = &slots[i];
        if (!slot->code)
            return slot;
        if (slot->first_line == first_line && slot->line == line && slot->position == position &&
                strcmp(slot->name, name) == 0 && strcmp(slot->qualname, qualname) == 0)
            return slot;
    }
}

/* Grows the table to keep it at most half full; 0 on success. */
static int __Pyx_BrelmorTracebackGrow(void) {
    size_t size = __pyx_brelmor_traceback_codes.mask + 1, i;
    size_t new_size = __pyx_brelmor_traceback_codes.slots ? size * 2 : 64;
    __Pyx_BrelmorTracebackCode *slots, *old = __pyx_brelmor_traceback_codes.slots;
    if ((__pyx_brelmor_traceback_codes.used + 1) * 2 <= size && old)
        return 0;
    slots = (__Pyx_BrelmorTracebackCode *)PyMem_Calloc(new_size, sizeof(*slots));
    if (!slots)
        return -1;
    for (i = 0; old && i < size; i++) {
        if (old[i].code)
            *__Pyx_BrelmorTracebackSlot(slots, new_size - 1, old[i].name, old[i].qualname,
                                        old[i].first_line, old[i].line, old[i].position) = old[i];
    }
    PyMem_Free(old);
    __pyx_brelmor_traceback_codes.slots = slots;
    __pyx_brelmor_traceback_codes.mask = new_size - 1;
    return 0;
}

/* Appends `number` to a line table as a variable-length number: six bits a
 * byte, low bits first, 0x40 on every byte but the last. */
static size_t __Pyx_BrelmorPutVarint(unsigned char *table, size_t length, unsigned long number) {
    while (number >= 64) {
        table[length++] = (unsigned char)(0x40 | (number & 63));
        number >>= 6;
    }
    table[length++] = (unsigned char)number;
    return length;
}

/* A code object named `name`/`qualname` that starts at `first_line` and whose
 * every instruction is on `line`: the empty code object's line table is one
 * entry with no columns and a line delta of 0, which becomes one entry of the
 * same length with the line delta as a signed number and, when `position`
 * carries them (see __PYX_BRELMOR_POSITION_MARK), the end line and columns. */
static PyObject *__Pyx_BrelmorNewTracebackCode(const char *name, const char *qualname, int first_line,
                                               int line, int position, const char *filename) {
    PyObject *empty = NULL, *table = NULL, *new_table = NULL, *kwargs = NULL;
    PyObject *replace = NULL, *no_args = NULL, *code = NULL;
    unsigned char entry[32];
    size_t length = 1;
    long delta = (long)line - (long)first_line;
    unsigned long number = delta < 0 ? ((unsigned long)(-delta) << 1) | 1u : (unsigned long)delta << 1;

    empty = (PyObject *)PyCode_NewEmpty(filename, name, first_line);
    if (!empty) goto done;
    table = PyObject_GetAttrString(empty, "co_linetable");
    if (!table) goto done;
    if (!PyBytes_Check(table) || PyBytes_GET_SIZE(table) != 2 || PyBytes_AS_STRING(table)[1] != 0) {
        /* A line table of another form: the entry keeps the compiler's
           own layout (the code starts at the line). */
        Py_CLEAR(empty);
        empty = (PyObject *)PyCode_NewEmpty(filename, name, line);
        if (!empty) goto done;
        new_table = PyObject_GetAttrString(empty, "co_linetable");
    } else {
        /* The entry's first byte: bit 7, the kind (13: no columns, 14: the
           long form with columns), its length in code units less one. */
        unsigned char units = (unsigned char)(PyBytes_AS_STRING(table)[0] & 7);
        if (position & __PYX_BRELMOR_POSITION_MARK) {
            entry[0] = (unsigned char)(0x80 | (14 << 3) | units);
            length = __Pyx_BrelmorPutVarint(entry, length, number);
            length = __Pyx_BrelmorPutVarint(entry, length, (unsigned long)((position >> 24) & 63));
            length = __Pyx_BrelmorPutVarint(entry, length, (unsigned long)(position & 0xFFF));
            length = __Pyx_BrelmorPutVarint(entry, length, (unsigned long)((position >> 12) & 0xFFF));
        } else {
            entry[0] = (unsigned char)(0x80 | (13 << 3) | units);
            length = __Pyx_BrelmorPutVarint(entry, length, number);
        }
        new_table = PyBytes_FromStringAndSize((const char *)entry, (Py_ssize_t)length);
    }
    if (!new_table) goto done;
    kwargs = Py_BuildValue("{sOss}", "co_linetable", new_table, "co_qualname", qualname);
    replace = PyObject_GetAttrString(empty, "replace");
    no_args = PyTuple_New(0);
    if (kwargs && replace && no_args)
        code = PyObject_Call(replace, no_args, kwargs);
done:
    Py_XDECREF(empty);
    Py_XDECREF(table);
    Py_XDECREF(new_table);
    Py_XDECREF(kwargs);
    Py_XDECREF(replace);
    Py_XDECREF(no_args);
    return code;
}

/* The cached code object for an entry, a new reference; NULL with an error
 * set when it cannot be made. */
static PyObject *__Pyx_BrelmorTracebackCodeFor(const char *name, const char *qualname,
                                               int first_line, int line, int position,
                                               const char *filename) {
    __Pyx_BrelmorTracebackCode *slot;
    PyObject *code;
    if (__pyx_brelmor_traceback_codes.slots) {
        slot = __Pyx_BrelmorTracebackSlot(__pyx_brelmor_traceback_codes.slots,
                                          __pyx_brelmor_traceback_codes.mask,
                                          name, qualname, first_line, line, position);
        if (slot->code) {
            Py_INCREF(slot->code);
            return slot->code;
        }
    }
    code = __Pyx_BrelmorNewTracebackCode(name, qualname, first_line, line, position, filename);
    if (!code)
        return NULL;
    if (__Pyx_BrelmorTracebackGrow() == 0) {
        slot = __Pyx_BrelmorTracebackSlot(__pyx_brelmor_traceback_codes.slots,
                                          __pyx_brelmor_traceback_codes.mask,
                                          name, qualname, first_line, line, position);
        slot->name = name;
        slot->qualname = qualname;
        slot->first_line = first_line;
        slot->line = line;
        slot->position = position;
        slot->code = Py_NewRef(code);
        __pyx_brelmor_traceback_codes.used++;
    }
    return code;
}

/* `f_back` of the frames in a traceback: a compiled call's frame goes back
 * to the frame that runs below it (below the call's own running frame,
 * `pushed`, when it has one: see frames.c), and the frame of the call it
 * made, the traceback's first entry so far, which went back to the same
 * frame, to this call's running frame (or nowhere), now goes back to it
 * instead. */
static void __Pyx_BrelmorLinkFrame(PyFrameObject *frame, PyObject *exc, _PyInterpreterFrame *pushed) {
    PyFrameObject *caller, *running = pushed ? pushed->frame_obj : NULL;
    PyObject *tb = PyException_GetTraceback(exc);
    if (pushed) {
        PyThreadState *state = PyThreadState_GetUnchecked();
        _PyInterpreterFrame *top = state->current_frame;
        state->current_frame = pushed->previous;
        caller = PyEval_GetFrame();
        state->current_frame = top;
    } else {
        caller = PyEval_GetFrame();
    }
    frame->f_back = (PyFrameObject *)Py_XNewRef(caller);
    if (tb) {
        PyFrameObject *callee = ((PyTracebackObject *)tb)->tb_frame;
        if (callee && callee != frame && (callee->f_back == caller || (running && callee->f_back == running)))
            Py_XSETREF(callee->f_back, (PyFrameObject *)Py_NewRef(frame));
        Py_DECREF(tb);
    }
}

static void __Pyx_BrelmorAddTraceback(PyObject **frame, _PyInterpreterFrame *pushed, PyObject *globals,
                                      const char *name, const char *qualname,
                                      int first_line, int line, int position, const char *filename) {
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *code, *new_frame;
    if (!exc)
        return;
    if (!globals) {
        /* Before the module has its namespace: no entry. */
        PyErr_SetRaisedException(exc);
        return;
    }
    if (!(position & __PYX_BRELMOR_POSITION_MARK))
        position = 0;  /* a C line: no columns */
    if (frame && *frame) {
        PyObject *tb = PyException_GetTraceback(exc);
        int same_call = tb && (PyObject *)((PyTracebackObject *)tb)->tb_frame == *frame;
        Py_XDECREF(tb);
        if (same_call) {
            if (line > PyFrame_GetLineNumber((PyFrameObject *)*frame))
                ((PyFrameObject *)*frame)->f_lineno = line;
            PyErr_SetRaisedException(exc);
            return;
        }
    }
    code = __Pyx_BrelmorTracebackCodeFor(name, qualname, first_line, line, position, filename);
    new_frame = code ? (PyObject *)PyFrame_New(PyThreadState_Get(), (PyCodeObject *)code, globals, NULL)
                     : NULL;
    Py_XDECREF(code);
    if (!new_frame) {
        /* The exception in flight matters more than the entry. */
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    __Pyx_BrelmorLinkFrame((PyFrameObject *)new_frame, exc, pushed);
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here((PyFrameObject *)new_frame);
    if (frame)
        Py_XSETREF(*frame, new_frame);
    else
        Py_DECREF(new_frame);
}

/* Keeps the variables of a call that an exception leaves as its frame's
 * `f_locals` (as the interpreter's frame keeps them while the traceback
 * lives): `names` and `values` hold the call's variables, NULL where
 * unbound.  Done once per frame; the exception in flight is kept. */
static void __Pyx_BrelmorKeepLocals(PyObject *frame, PyObject *const *names, PyObject *const *values,
                                    Py_ssize_t count) {
    PyObject *exc, *locals;
    Py_ssize_t i;
    if (!frame || ((PyFrameObject *)frame)->f_frame->f_locals)
        return;
    exc = PyErr_GetRaisedException();
    locals = PyDict_New();
    for (i = 0; locals && i < count; i++) {
        if (values[i] && PyDict_SetItem(locals, names[i], values[i]) < 0)
            Py_CLEAR(locals);
    }
    if (locals)
        ((PyFrameObject *)frame)->f_frame->f_locals = locals;
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}
