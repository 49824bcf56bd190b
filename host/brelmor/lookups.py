"""Attribute, method and global-name loads of compiled modules.
``obj.name``, ``obj.name = value``, ``obj.name(...)`` and a module global go
through ``__Pyx_BrelmorLoadAttr``, ``__Pyx_BrelmorStoreAttr``,
``__Pyx_BrelmorLoadMethod`` and ``__Pyx_BrelmorLoadGlobal``
(build/fast_lookups.c) when the program links them, which read an
instance's own attributes and ``__slots__``, write its ``__slots__``, find
its class's methods and read the module's globals as the interpreter's
specialised loads and stores do; otherwise,
and for whatever those leave to it, through the generic look-ups as
before.  The modules refer to them weakly, so a module compiled once links
with or without them."""

_DECLARATIONS = r"""
#if defined(__GNUC__)
extern PyObject *__Pyx_BrelmorLoadAttr(PyObject *obj, PyObject *name) __attribute__((weak));
extern PyObject *__Pyx_BrelmorLoadGlobal(PyObject *module_dict, PyObject *name) __attribute__((weak));
extern int __Pyx_BrelmorStoreAttr(PyObject *obj, PyObject *name, PyObject *value) __attribute__((weak));
#define __Pyx_BrelmorFastLookups() (__Pyx_BrelmorLoadAttr != NULL && __Pyx_BrelmorLoadGlobal != NULL \
                                    && __Pyx_BrelmorStoreAttr != NULL)
#else
#define __Pyx_BrelmorFastLookups() 0
#define __Pyx_BrelmorLoadAttr PyObject_GetAttr
#define __Pyx_BrelmorLoadGlobal(d, n) NULL
#define __Pyx_BrelmorStoreAttr PyObject_SetAttr
#endif
/* Instances of a class: with inline values, or with __slots__ and no __dict__. */
#define __Pyx_BrelmorSlotsOnly(tp) \
    (((tp)->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT)) == Py_TPFLAGS_HEAPTYPE)
#define __Pyx_BrelmorFastAttributes(tp) \
    (((tp)->tp_flags & Py_TPFLAGS_INLINE_VALUES) || __Pyx_BrelmorSlotsOnly(tp))
"""

# ``obj.method(...)``: the interpreter's method look-up, or the fast one.
METHOD_LOOKUP = r"""
#if defined(__GNUC__)
extern int __Pyx_BrelmorLoadMethod(PyObject *obj, PyObject *name, PyObject **method) __attribute__((weak));
#define __Pyx_BrelmorHasLoadMethod() (__Pyx_BrelmorLoadMethod != NULL)
#else
#define __Pyx_BrelmorHasLoadMethod() 0
#define __Pyx_BrelmorLoadMethod _PyObject_GetMethod
#endif
static CYTHON_INLINE int __Pyx_BrelmorGetMethod(PyObject *obj, PyObject *name, PyObject **method) {
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) && __Pyx_BrelmorHasLoadMethod())
        return __Pyx_BrelmorLoadMethod(obj, name, method);
    return _PyObject_GetMethod(obj, name, method);
}
"""

_LOAD_ATTR = r"""
#if CYTHON_USE_TYPE_SLOTS
static CYTHON_INLINE PyObject* __Pyx_PyObject_GetAttrStr(PyObject* obj, PyObject* attr_name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (__Pyx_BrelmorFastAttributes(tp) && __Pyx_BrelmorFastLookups())
        return __Pyx_BrelmorLoadAttr(obj, attr_name);
    if (likely(tp->tp_getattro))
        return tp->tp_getattro(obj, attr_name);
    return PyObject_GetAttr(obj, attr_name);
}
#endif
"""

_STORE_ATTR = r"""
#if CYTHON_USE_TYPE_SLOTS
static CYTHON_INLINE int __Pyx_PyObject_SetAttrStr(PyObject* obj, PyObject* attr_name, PyObject* value) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (__Pyx_BrelmorSlotsOnly(tp) && value != NULL && __Pyx_BrelmorFastLookups())
        return __Pyx_BrelmorStoreAttr(obj, attr_name, value);
    if (likely(tp->tp_setattro))
        return tp->tp_setattro(obj, attr_name, value);
    return PyObject_SetAttr(obj, attr_name, value);
}
#endif
"""

# First in the look-up of a module global, before the module dictionary's
# and the built-ins' own.
_GENERIC_GLOBAL = "    PyObject *result;\n#if CYTHON_COMPILING_IN_LIMITED_API\n"
_FAST_GLOBAL = """    PyObject *result;
#if !CYTHON_COMPILING_IN_LIMITED_API
    if (__Pyx_BrelmorFastLookups()) {
        result = __Pyx_BrelmorLoadGlobal(NAMED_CGLOBAL(moddict_cname), name);
        if (result) return result;
    }
#endif
#if CYTHON_COMPILING_IN_LIMITED_API
"""


def fast_lookups() -> None:
    from Cython.Compiler.Code import UtilityCode

    # The declarations go once into a module, whichever of the three uses them.
    declarations = UtilityCode(proto=_DECLARATIONS, name="BrelmorFastLookups")

    attribute = UtilityCode.load_cached("PyObjectGetAttrStr", "ObjectHandling.c")
    store = UtilityCode.load_cached("PyObjectSetAttrStr", "ObjectHandling.c")
    global_name = UtilityCode.load_cached("GetModuleGlobalName", "ObjectHandling.c")
    if "tp->tp_getattro(obj, attr_name)" not in attribute.impl or _GENERIC_GLOBAL not in global_name.impl \
            or "tp->tp_setattro(obj, attr_name, value)" not in store.impl:
        raise RuntimeError("Cython's attribute and global look-ups are not the ones this host adjusts")
    attribute.impl = _LOAD_ATTR
    store.impl = _STORE_ATTR
    global_name.impl = global_name.impl.replace(_GENERIC_GLOBAL, _FAST_GLOBAL)
    for utility in (attribute, store, global_name):
        utility.requires = [declarations, *(utility.requires or [])]
