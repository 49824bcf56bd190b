/* Attribute and global-name loads of a program that has the interpreter
 * linked in, as fast as the interpreter's specialised loads.
 *
 * The interpreter reads `obj.name` on an instance of an ordinary class
 * straight from the object: such an object keeps its attributes in an array
 * ("inline values") after its fixed part, at the index the class's shared
 * key table gives the name.  It reads a global from the module's
 * dictionary at the index it found it at before.  Each specialised load
 * checks only a version tag: of the class (any change to the class or a
 * base gives it a new one) or of the dictionary's key table (a key added or
 * removed gives it a new one; a new value for an existing key does not, and
 * is read in place).  A compiled module's generic look-ups search the
 * class's method resolution order and a hash table on every access.
 *
 * Both functions here keep what the interpreter keeps, in small tables
 * keyed by version tag and name (each entry holds a strong reference to its
 * name, so the address it is compared by is never reused while cached):
 *
 * - __Pyx_BrelmorLoadAttr: whether neither the class nor a base defines
 *   the name (so no descriptor comes first), and the index of the name in
 *   the class's shared keys.  The value is read from the inline values
 *   while they are valid and the slot holds one, or, for an object whose
 *   attributes moved to a dictionary of its own, from that dictionary; all
 *   else (a name the class defines, one the object lacks) goes through the
 *   class's own look-up, with its errors and messages.
 * - __Pyx_BrelmorLoadGlobal: the index of the name in a module dictionary's
 *   key table.  It returns the value, or NULL (no error set) for the
 *   caller's own look-up, which also covers the built-ins.
 *
 * They use the interpreter's internals of this version, and exist only in
 * programs that link its static library: the generated modules call them
 * through weak references. */

#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <stdint.h>

#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000 && !defined(Py_GIL_DISABLED)
#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#define SLOTS 2048  /* of each table; a power of two */

static struct {
    unsigned int version;
    PyObject *name;
    Py_ssize_t index; /* in the shared keys, or -1 */
    int own;          /* neither the class nor a base defines the name */
} attributes[SLOTS];

static struct {
    uint32_t version;
    PyDictKeysObject *keys;
    PyObject *name;
    Py_ssize_t index;
} globals[SLOTS];

static size_t slot_of(uint32_t version, PyObject *name) {
    return ((size_t)version * 0x9E3779B1u ^ ((uintptr_t)name >> 4)) & (SLOTS - 1);
}

static void learn_attribute(PyTypeObject *type, PyObject *name) {
    /* The look-up in the class gives it a version tag if it has none. */
    PyObject *found = _PyType_Lookup(type, name);
    unsigned int version = type->tp_version_tag;
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    Py_ssize_t index = -1;
    size_t slot;
    PyObject *old;
    if (version == 0) return;
    if (found == NULL && keys != NULL) {
        index = _PyDictKeys_StringLookup(keys, name);
        if (index < 0) index = -1;
    }
    slot = slot_of(version, name);
    old = attributes[slot].name;
    attributes[slot].version = version;
    attributes[slot].name = Py_NewRef(name);
    attributes[slot].index = index;
    attributes[slot].own = found == NULL;
    Py_XDECREF(old);
}

PyObject *__Pyx_BrelmorLoadAttr(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && type->tp_getattro == PyObject_GenericGetAttr
            && PyUnicode_CheckExact(name)) {
        unsigned int version = type->tp_version_tag;
        size_t slot = slot_of(version, name);
        if (version != 0 && attributes[slot].version == version && attributes[slot].name == name) {
            Py_ssize_t index = attributes[slot].index;
            PyDictValues *values = _PyObject_InlineValues(obj);
            if (values->valid) {
                if (index >= 0 && index < values->capacity && values->values[index] != NULL)
                    return Py_NewRef(values->values[index]);
            } else if (attributes[slot].own) {
                /* The object's attributes moved to a dictionary of its own. */
                PyDictObject *dict = _PyObject_GetManagedDict(obj);
                if (dict != NULL) {
                    PyObject *value;
                    int found = PyDict_GetItemRef((PyObject *)dict, name, &value);
                    if (found != 0) return found > 0 ? value : NULL;
                }
            }
        } else {
            learn_attribute(type, name);
        }
    }
    return PyObject_GetAttr(obj, name);
}

static void learn_global(PyDictObject *dict, PyObject *name) {
    PyDictKeysObject *keys = dict->ma_keys;
    Py_ssize_t index;
    uint32_t version;
    size_t slot;
    PyObject *old;
    if (dict->ma_values != NULL || !DK_IS_UNICODE(keys)) return;
    index = _PyDict_LookupIndex(dict, name);
    if (index < 0) return;
    version = _PyDictKeys_GetVersionForCurrentState(PyInterpreterState_Get(), keys);
    if (version == 0) return;
    slot = slot_of(version, name);
    old = globals[slot].name;
    globals[slot].version = version;
    globals[slot].keys = keys;
    globals[slot].name = Py_NewRef(name);
    globals[slot].index = index;
    Py_XDECREF(old);
}

PyObject *__Pyx_BrelmorLoadGlobal(PyObject *module_dict, PyObject *name) {
    PyDictObject *dict = (PyDictObject *)module_dict;
    PyDictKeysObject *keys;
    uint32_t version;
    size_t slot;
    if (!PyDict_CheckExact(module_dict) || !PyUnicode_CheckExact(name)) return NULL;
    keys = dict->ma_keys;
    version = keys->dk_version;
    slot = slot_of(version, name);
    if (version != 0 && globals[slot].version == version && globals[slot].keys == keys
            && globals[slot].name == name && dict->ma_values == NULL) {
        PyObject *value = DK_UNICODE_ENTRIES(keys)[globals[slot].index].me_value;
        return value != NULL ? Py_NewRef(value) : NULL;
    }
    learn_global(dict, name);
    return NULL;
}

#else

PyObject *__Pyx_BrelmorLoadAttr(PyObject *obj, PyObject *name) {
    return PyObject_GetAttr(obj, name);
}

PyObject *__Pyx_BrelmorLoadGlobal(PyObject *module_dict, PyObject *name) {
    (void)module_dict;
    (void)name;
    return NULL;
}

#endif
