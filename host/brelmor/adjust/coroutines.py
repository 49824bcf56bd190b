"""Compiled coroutines and asynchronous generators as the interpreter's to
the code that looks at them (applied by ``brelmor.adjust.compat``).

Cython makes them objects of its own types, named
``_cython_3_3_2.coroutine`` and so on: ``inspect.iscoroutine()`` said no,
checks such as ``coro.__class__ is types.CoroutineType`` failed, and
messages named the type as the interpreter never does ("'coroutine' object
is not iterable").  The types keep Cython's implementation but take the
interpreter's names, and their ``__class__`` is the interpreter's type
(``types.CoroutineType``, ``types.AsyncGeneratorType``), so ``isinstance``
and ``inspect`` see them as the interpreter's; ``type()`` still tells the
compiled type apart.  A coroutine's ``repr`` names its function as the
interpreter's does (``<coroutine object f at 0x...>``), and ``await`` of
what cannot be awaited fails with the interpreter's message."""

from __future__ import annotations

_COROUTINE_CLASS = r"""
/* The interpreter's type, which compiled coroutines stand for. */
static PyObject *__Pyx_BrelmorCoroutineClass(PyObject *self, void *context) {
    (void) self; (void) context;
    return Py_NewRef((PyObject *) &PyCoro_Type);
}

/* "<coroutine object f at 0x...>", as the interpreter writes it. */
static PyObject *__Pyx_BrelmorCoroutineRepr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", ((__pyx_CoroutineObject *) self)->gi_qualname,
                                self);
}

static PyGetSetDef __pyx_Coroutine_getsets[] = {"""

_ASYNC_GENERATOR_CLASS = r"""
/* The interpreter's type, which compiled asynchronous generators stand for. */
static PyObject *__Pyx_BrelmorAsyncGenClass(PyObject *self, void *context) {
    (void) self; (void) context;
    return Py_NewRef((PyObject *) &PyAsyncGen_Type);
}

static PyGetSetDef __Pyx_async_gen_getsetlist[] = {"""

# (utility, file, what Cython writes, what the build writes instead)
_FIXES = [
    ("Coroutine", "Coroutine.c", '__PYX_TYPE_MODULE_PREFIX "coroutine",', '"coroutine",'),
    ("Coroutine", "Coroutine.c", '__PYX_TYPE_MODULE_PREFIX "coroutine_wrapper",', '"coroutine_wrapper",'),
    ("Coroutine", "Coroutine.c", "\nstatic PyGetSetDef __pyx_Coroutine_getsets[] = {", _COROUTINE_CLASS),
    ("Coroutine", "Coroutine.c",
     '    {"cr_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},\n',
     '    {"cr_running", __Pyx_Coroutine_get_is_running_getter, NULL, NULL, NULL},\n'
     '    {"__class__", __Pyx_BrelmorCoroutineClass, NULL, NULL, NULL},\n'),
    ("Coroutine", "Coroutine.c",
     "static PyType_Slot __pyx_CoroutineType_slots[] = {\n",
     "static PyType_Slot __pyx_CoroutineType_slots[] = {\n"
     "    {Py_tp_repr, (void *)__Pyx_BrelmorCoroutineRepr},\n"),
    ("AsyncGenerator", "AsyncGen.c", '__PYX_TYPE_MODULE_PREFIX "async_generator",', '"async_generator",'),
    ("AsyncGenerator", "AsyncGen.c", '__PYX_TYPE_MODULE_PREFIX "async_generator_asend",', '"async_generator_asend",'),
    ("AsyncGenerator", "AsyncGen.c", '__PYX_TYPE_MODULE_PREFIX "async_generator_athrow",', '"async_generator_athrow",'),
    ("AsyncGenerator", "AsyncGen.c", '__PYX_TYPE_MODULE_PREFIX "async_generator_wrapped_value",',
     '"async_generator_wrapped_value",'),
    ("AsyncGenerator", "AsyncGen.c", "\nstatic PyGetSetDef __Pyx_async_gen_getsetlist[] = {", _ASYNC_GENERATOR_CLASS),
    ("AsyncGenerator", "AsyncGen.c",
     '     PyDoc_STR("qualified name of the async generator"), 0},\n',
     '     PyDoc_STR("qualified name of the async generator"), 0},\n'
     '    {"__class__", __Pyx_BrelmorAsyncGenClass, NULL, NULL, NULL},\n'),
]


# ``await`` of what cannot be awaited, in the interpreter's words ("'int'
# object can't be awaited"); an ``__await__`` that returns a coroutine is
# told apart before the check for an iterator, which compiled coroutines
# are not.
_AWAIT_NOT_ITERATOR = """    if (unlikely(!PyIter_Check(res))) {
        __Pyx_RaiseTypeErrorWithObjectType("""
_FIXES += [
    ("GetAwaitIter", "Coroutine.c",
     """        "object " __Pyx_FMT_TYPENAME " can't be used in 'await' expression", obj);""",
     """        "'" __Pyx_FMT_TYPENAME "' object can't be awaited", obj);"""),
    ("GetAwaitIter", "Coroutine.c", _AWAIT_NOT_ITERATOR,
     """    if (unlikely(__Pyx_PyCoro_CheckExact(res)
#ifdef __Pyx_Coroutine_USED
                 || __Pyx_Coroutine_Check(res)
#endif
                 )) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_CLEAR(res);
    } else """ + _AWAIT_NOT_ITERATOR.lstrip()),
]

# ``async for`` over an object whose ``__aiter__`` gives no ``__anext__``.
_FIXES += [
    ("AsyncIter", "Coroutine.c",
     """        "'async for' requires an object with __anext__ method, got " __Pyx_FMT_TYPENAME, obj);""",
     """        "'async for' received an object from __aiter__ that does not implement __anext__: "
        __Pyx_FMT_TYPENAME, obj);"""),
]

# Cython loads the asynchronous generator under either name.
_FIXES += [("AsyncGen.c::AsyncGenerator", "Coroutine.c", old, new)
           for name, _, old, new in list(_FIXES) if name == "AsyncGenerator"]


def coroutines_as_the_interpreters() -> None:
    """Applies the changes above to Cython's utility code (once)."""
    from Cython.Compiler.Code import UtilityCode

    utilities = {(name, source): UtilityCode.load_cached(name, source) for name, source, _, _ in _FIXES}
    if "__Pyx_BrelmorCoroutineClass" in utilities["Coroutine", "Coroutine.c"].impl:
        return  # adjusted already
    for name, source, old, new in _FIXES:
        utility = utilities[name, source]
        if old not in utility.impl:
            raise RuntimeError(f"Cython's {name} is not the one this build adjusts")
        utility.impl = utility.impl.replace(old, new, 1)
