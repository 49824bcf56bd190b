"""Attribute, method and global-name loads of compiled modules.
``obj.name``, ``obj.name = value``, ``obj.name(...)`` and a module global go
through ``__Pyx_BrelmorLoadAttrAt``, ``__Pyx_BrelmorStoreAttrAt``,
``__Pyx_BrelmorLoadMethodAt`` and ``__Pyx_BrelmorLoadGlobalAt``
(build/fast_lookups.c) when the program links them, which read an
instance's own attributes and ``__slots__``, write its ``__slots__``, find
its class's methods and read the module's globals as the interpreter's
specialised loads and stores do, each place in the module with a cache
entry of its own (a static made where the macro is expanded); otherwise,
and for whatever those leave to it, through the generic look-ups as
before.  The modules refer to them weakly, so a module compiled once links
with or without them."""

import functools

_DECLARATIONS = r"""
#if defined(__GNUC__)
/* Static storage for the cache entry of one place in the module (build/fast_lookups.c's SITE_WORDS). */
typedef struct { void *__pyx_words[8]; } __Pyx_BrelmorSite;
#define __PYX_BRELMOR_SITE() ({ static __Pyx_BrelmorSite __pyx_brelmor_site; (void *)&__pyx_brelmor_site; })
extern PyObject *__Pyx_BrelmorLoadAttrAt(void *site, PyObject *obj, PyObject *name) __attribute__((weak));
extern PyObject *__Pyx_BrelmorLoadGlobalAt(void *site, PyObject *module_dict, PyObject *name) __attribute__((weak));
extern int __Pyx_BrelmorStoreAttrAt(void *site, PyObject *obj, PyObject *name, PyObject *value) __attribute__((weak));
#define __Pyx_BrelmorFastLookups() (__Pyx_BrelmorLoadAttrAt != NULL && __Pyx_BrelmorLoadGlobalAt != NULL \
                                    && __Pyx_BrelmorStoreAttrAt != NULL)
#else
#define __PYX_BRELMOR_SITE() NULL
#define __Pyx_BrelmorFastLookups() 0
#define __Pyx_BrelmorLoadAttrAt(s, o, n) PyObject_GetAttr(o, n)
#define __Pyx_BrelmorLoadGlobalAt(s, d, n) NULL
#define __Pyx_BrelmorStoreAttrAt(s, o, n, v) PyObject_SetAttr(o, n, v)
#endif
/* Instances of a class: with inline values, or with __slots__ and no __dict__. */
#define __Pyx_BrelmorSlotsOnly(tp) \
    (((tp)->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT)) == Py_TPFLAGS_HEAPTYPE)
#define __Pyx_BrelmorFastAttributes(tp) \
    (((tp)->tp_flags & Py_TPFLAGS_INLINE_VALUES) || __Pyx_BrelmorSlotsOnly(tp))
"""

# ``obj.method(...)``: the interpreter's method look-up, or the fast one
# (a utility that requires ``declarations()``).
METHOD_LOOKUP = r"""
#if defined(__GNUC__)
extern int __Pyx_BrelmorLoadMethodAt(void *site, PyObject *obj, PyObject *name, PyObject **method)
    __attribute__((weak));
#define __Pyx_BrelmorHasLoadMethod() (__Pyx_BrelmorLoadMethodAt != NULL)
#define __Pyx_BrelmorGetMethod(obj, name, method) \
    __Pyx_BrelmorGetMethodAt(__PYX_BRELMOR_SITE(), obj, name, method)
#else
#define __Pyx_BrelmorHasLoadMethod() 0
#define __Pyx_BrelmorLoadMethodAt(s, o, n, m) _PyObject_GetMethod(o, n, m)
#define __Pyx_BrelmorGetMethod(obj, name, method) __Pyx_BrelmorGetMethodAt(NULL, obj, name, method)
#endif
static CYTHON_INLINE int __Pyx_BrelmorGetMethodAt(void *site, PyObject *obj, PyObject *name, PyObject **method) {
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) && __Pyx_BrelmorHasLoadMethod())
        return __Pyx_BrelmorLoadMethodAt(site, obj, name, method);
    return _PyObject_GetMethod(obj, name, method);
}
"""

# Each place in the module that reads or writes an attribute gets its own
# cache entry (a static of its own, made where the macro is expanded).
_LOAD_ATTR_PROTO = r"""
#if CYTHON_USE_TYPE_SLOTS
static CYTHON_INLINE PyObject* __Pyx_BrelmorGetAttrStrAt(void *site, PyObject* obj, PyObject* attr_name);
#define __Pyx_PyObject_GetAttrStr(o, n) __Pyx_BrelmorGetAttrStrAt(__PYX_BRELMOR_SITE(), o, n)
#else
#define __Pyx_PyObject_GetAttrStr(o,n) PyObject_GetAttr(o,n)
#endif
"""

_LOAD_ATTR = r"""
#if CYTHON_USE_TYPE_SLOTS
static CYTHON_INLINE PyObject* __Pyx_BrelmorGetAttrStrAt(void *site, PyObject* obj, PyObject* attr_name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (__Pyx_BrelmorFastAttributes(tp) && __Pyx_BrelmorFastLookups())
        return __Pyx_BrelmorLoadAttrAt(site, obj, attr_name);
    if (likely(tp->tp_getattro))
        return tp->tp_getattro(obj, attr_name);
    return PyObject_GetAttr(obj, attr_name);
}
#endif
"""

_STORE_ATTR_PROTO = r"""
#if CYTHON_USE_TYPE_SLOTS
#define __Pyx_PyObject_DelAttrStr(o,n) __Pyx_BrelmorSetAttrStrAt(NULL, o, n, NULL)
static CYTHON_INLINE int __Pyx_BrelmorSetAttrStrAt(void *site, PyObject* obj, PyObject* attr_name, PyObject* value);
#define __Pyx_PyObject_SetAttrStr(o, n, v) __Pyx_BrelmorSetAttrStrAt(__PYX_BRELMOR_SITE(), o, n, v)
#else
#define __Pyx_PyObject_DelAttrStr(o,n)   __Pyx_PyObject_DelAttr(o,n)
#define __Pyx_PyObject_SetAttrStr(o,n,v) PyObject_SetAttr(o,n,v)
#endif
"""

_STORE_ATTR = r"""
#if CYTHON_USE_TYPE_SLOTS
static CYTHON_INLINE int __Pyx_BrelmorSetAttrStrAt(void *site, PyObject* obj, PyObject* attr_name, PyObject* value) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (__Pyx_BrelmorFastAttributes(tp) && value != NULL && __Pyx_BrelmorFastLookups())
        return __Pyx_BrelmorStoreAttrAt(site, obj, attr_name, value);
    if (likely(tp->tp_setattro))
        return tp->tp_setattro(obj, attr_name, value);
    return PyObject_SetAttr(obj, attr_name, value);
}
#endif
"""

# A module global: each place that reads one keeps its own entry and reads
# the module dictionary's slot in place while the dictionary's keys keep
# their version; otherwise Cython's look-up (the module dictionary, then the
# built-ins).
_GLOBAL_PROTO = r"""
#if !CYTHON_USE_DICT_VERSIONS && !CYTHON_COMPILING_IN_LIMITED_API
#undef __Pyx_GetModuleGlobalName
#define __Pyx_GetModuleGlobalName(var, name) do { \
    (var) = __Pyx_BrelmorFastLookups() \
        ? __Pyx_BrelmorLoadGlobalAt(__PYX_BRELMOR_SITE(), NAMED_CGLOBAL(moddict_cname), name) : NULL; \
    if (!(var)) (var) = __Pyx__GetModuleGlobalName(name); \
} while (0)
#endif
"""



@functools.cache
def declarations():
    """The utility code of the declarations above: it goes once into a
    module, whichever of the look-ups uses it."""
    from Cython.Compiler.Code import UtilityCode

    return UtilityCode(proto=_DECLARATIONS, name="BrelmorFastLookups")


def fast_lookups() -> None:
    from Cython.Compiler.Code import UtilityCode

    attribute = UtilityCode.load_cached("PyObjectGetAttrStr", "ObjectHandling.c")
    store = UtilityCode.load_cached("PyObjectSetAttrStr", "ObjectHandling.c")
    global_name = UtilityCode.load_cached("GetModuleGlobalName", "ObjectHandling.c")
    if "tp->tp_getattro(obj, attr_name)" not in attribute.impl \
            or "tp->tp_setattro(obj, attr_name, value)" not in store.impl \
            or "static PyObject* __Pyx_PyObject_GetAttrStr(PyObject* obj, PyObject* attr_name);" \
            not in attribute.proto.replace("CYTHON_INLINE ", "") \
            or "#define __Pyx_GetModuleGlobalName(var, name)  (var) = __Pyx__GetModuleGlobalName(name)" \
            not in global_name.proto:
        raise RuntimeError("Cython's attribute and global look-ups are not the ones this host adjusts")
    attribute.proto, attribute.impl = _LOAD_ATTR_PROTO, _LOAD_ATTR
    store.proto, store.impl = _STORE_ATTR_PROTO, _STORE_ATTR
    global_name.proto += _GLOBAL_PROTO
    for utility in (attribute, store, global_name):
        utility.requires = [declarations(), *(utility.requires or [])]
