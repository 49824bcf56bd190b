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
 * The functions here keep what the interpreter keeps, in an entry of the
 * place in the module that loads or stores (its "site", see SITE_WORDS) and
 * in small tables keyed by version tag and name (each entry holds a strong
 * reference to its name, so the address it is compared by is never reused
 * while cached); a site of NULL uses the tables alone:
 *
 * - __Pyx_BrelmorLoadAttrAt: whether neither the class nor a base defines
 *   the name (so no descriptor comes first), and the index of the name in
 *   the class's shared keys (looked for again when they have gained names
 *   since).  The value is read from the inline values
 *   while they are valid and the slot holds one, or, for an object whose
 *   attributes moved to a dictionary of its own, from that dictionary (at
 *   the entry the name last was at, when it is still there); all
 *   else (a name the class defines, one the object lacks) goes through the
 *   class's own look-up, with its errors and messages.  A name that is a
 *   `__slots__` member of the class is read, and written by
 *   __Pyx_BrelmorStoreAttrAt, at the member's offset in the object; a
 *   name the class does not define is written in the inline values at its
 *   index in the shared keys, as the interpreter's specialised store
 *   writes it.
 * - __Pyx_BrelmorLoadMethodAt, for `obj.name(...)`: the function the class
 *   defines under the name when it is a method descriptor (as the
 *   interpreter's method look-up finds it, without making a bound method),
 *   used unless the object has an attribute of that name of its own; the
 *   index of the name in the class's shared keys is found again whenever
 *   they gain a name.
 * - __Pyx_BrelmorLoadGlobalAt: the index of the name in a module dictionary's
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

/* Each table has SETS sets of WAYS entries; a class (or dictionary) and
   name may take any entry of one set, so a few hot pairs that hash alike
   do not keep evicting each other. */
#define SETS 1024  /* a power of two */
#define WAYS 4
#define SLOTS (SETS * WAYS)

typedef struct {
    unsigned int version;
    PyObject *name;
    Py_ssize_t index; /* in the shared keys, or -1 */
    Py_ssize_t entries; /* the number of names in the shared keys then */
    Py_ssize_t hint;  /* where the name last was in an object's own dictionary */
    int own;          /* neither the class nor a base defines the name */
    Py_ssize_t slot;  /* or the offset of the __slots__ member it names, or 0 */
} attribute_entry;

typedef struct {
    unsigned int version;
    PyObject *name;
    PyObject *method;         /* borrowed from the class, NULL: the generic path */
    PyDictKeysObject *keys;   /* the class's shared keys, */
    Py_ssize_t entries;       /* their number of names when index was found, */
    Py_ssize_t index;         /* and the name's index in them, or -1 */
} method_entry;

typedef struct {
    uint32_t version;
    PyObject *name;
    PyDictKeysObject *keys;
    Py_ssize_t index;
} global_entry;

/* A place in a generated module that loads or stores a name keeps an entry
   of its own, as the interpreter keeps one in each specialised instruction:
   it holds the entry of the last class (or dictionary) and name seen there,
   copied from the tables below, which are found again by hashing.  The
   modules reserve SITE_WORDS pointers of static storage for each. */
#define SITE_WORDS 8
_Static_assert(sizeof(attribute_entry) <= SITE_WORDS * sizeof(void *), "attribute site too small");
_Static_assert(sizeof(method_entry) <= SITE_WORDS * sizeof(void *), "method site too small");
_Static_assert(sizeof(global_entry) <= SITE_WORDS * sizeof(void *), "global site too small");

static attribute_entry attributes[SLOTS];
static method_entry methods[SLOTS];
static global_entry globals[SLOTS];

/* Makes SITE (when there is one) a copy of the table's ENTRY, holding its
   own reference to the name. */
#define COPY_TO_SITE(site, entry) do {               \
        PyObject *old_name_ = (site)->name;          \
        *(site) = *(entry);                          \
        Py_INCREF((site)->name);                     \
        Py_XDECREF(old_name_);                       \
    } while (0)

/* The first entry of the set of a version tag and name. */
static size_t set_of(uint32_t version, PyObject *name) {
    size_t hash = (size_t)version * 0x9E3779B1u ^ ((uintptr_t)name >> 4);
    return ((hash ^ (hash >> 15)) & (SETS - 1)) * WAYS;
}

/* The entry of a set a new pair takes: an empty one, else each in turn
   (names: the name field of the table's first entry; stride: its entry size). */
static size_t victim(size_t set, PyObject *const *names, size_t stride) {
    static unsigned int turn;
    size_t way;
    for (way = 0; way < WAYS; way++)
        if (*(PyObject *const *)((const char *)names + (set + way) * stride) == NULL) return set + way;
    return set + (turn++ & (WAYS - 1));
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
    slot = victim(set_of(version, name), &attributes[0].name, sizeof attributes[0]);
    attributes[slot].entries = keys != NULL ? keys->dk_nentries : 0;
    old = attributes[slot].name;
    attributes[slot].version = version;
    attributes[slot].name = Py_NewRef(name);
    attributes[slot].index = index;
    attributes[slot].hint = 0;
    attributes[slot].own = found == NULL;
    attributes[slot].slot = 0;
    if (found != NULL && Py_IS_TYPE(found, &PyMemberDescr_Type)) {
        PyMemberDef *member = ((PyMemberDescrObject *)found)->d_member;
        if (member->type == Py_T_OBJECT_EX && member->flags == 0 && member->offset > 0)
            attributes[slot].slot = member->offset;
    }
    Py_XDECREF(old);
}

/* Sets FOUND to the entry of VERSION (not 0) and NAME: SITE when it is
   that one, else the one of TABLE, copied to SITE when there is a site;
   NULL when neither is. */
#define FIND_ENTRY(found, table, site, version, name) do {                          \
        size_t slot_ = set_of((version), (name)), end_ = slot_ + WAYS;              \
        (found) = NULL;                                                             \
        if ((site) != NULL && (site)->version == (version) && (site)->name == (name)) { \
            (found) = (site);                                                       \
            break;                                                                  \
        }                                                                           \
        for (; slot_ < end_; slot_++) {                                             \
            if ((table)[slot_].version == (version) && (table)[slot_].name == (name)) { \
                if ((site) == NULL) {                                               \
                    (found) = &(table)[slot_];                                      \
                } else {                                                            \
                    COPY_TO_SITE((site), &(table)[slot_]);                          \
                    (found) = (site);                                               \
                }                                                                   \
                break;                                                              \
            }                                                                       \
        }                                                                           \
    } while (0)

/* The entry of the class and name (see FIND_ENTRY); NULL when there is
   none yet, the pair then learnt for next time. */
static attribute_entry *known_attribute(attribute_entry *site, PyTypeObject *type, PyObject *name) {
    unsigned int version = type->tp_version_tag;
    attribute_entry *entry = NULL;
    if (version != 0) FIND_ENTRY(entry, attributes, site, version, name);
    if (entry == NULL) learn_attribute(type, name);
    return entry;
}

/* The index of the entry's name in the class's shared keys, or -1; found
   again when they have gained names since it was last looked for. */
static Py_ssize_t shared_index(attribute_entry *entry, PyTypeObject *type, PyObject *name) {
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    if (entry->index < 0 && entry->own && keys != NULL && keys->dk_nentries != entry->entries) {
        /* (a name learnt at a store before any object had it) */
        Py_ssize_t found = _PyDictKeys_StringLookup(keys, name);
        entry->index = found < 0 ? -1 : found;
        entry->entries = keys->dk_nentries;
    }
    return entry->index;
}

PyObject *__Pyx_BrelmorLoadAttrAt(void *site, PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    attribute_entry *entry;
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_getattro == PyObject_GenericGetAttr
            && PyUnicode_CheckExact(name) && (entry = known_attribute(site, type, name)) != NULL) {
        if (entry->slot > 0) {
            PyObject *value = *(PyObject **)((char *)obj + entry->slot);
            if (value != NULL) return Py_NewRef(value);
        } else if (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) {
            Py_ssize_t index = shared_index(entry, type, name);
            PyDictValues *values = _PyObject_InlineValues(obj);
            if (values->valid) {
                if (index >= 0 && index < values->capacity && values->values[index] != NULL)
                    return Py_NewRef(values->values[index]);
            } else if (entry->own) {
                /* The object's attributes moved to a dictionary of its own:
                   the name is looked for where it was in the last one
                   (objects of a class mostly get theirs in one order). */
                PyDictObject *dict = _PyObject_GetManagedDict(obj);
                if (dict != NULL) {
                    PyDictKeysObject *keys = dict->ma_keys;
                    Py_ssize_t hint = entry->hint;
                    PyObject *value;
                    int found;
                    if (dict->ma_values == NULL && DK_IS_UNICODE(keys) && hint < keys->dk_nentries) {
                        PyDictUnicodeEntry *item = DK_UNICODE_ENTRIES(keys) + hint;
                        if (item->me_key == name && item->me_value != NULL)
                            return Py_NewRef(item->me_value);
                        hint = _PyDict_LookupIndex(dict, name);
                        if (hint >= 0) {
                            entry->hint = hint;
                            value = DK_UNICODE_ENTRIES(keys)[hint].me_value;
                            if (value != NULL) return Py_NewRef(value);
                        }
                    }
                    found = PyDict_GetItemRef((PyObject *)dict, name, &value);
                    if (found != 0) return found > 0 ? value : NULL;
                }
            }
        }
    }
    if (type->tp_getattro != NULL)
        return type->tp_getattro(obj, name);
    return PyObject_GetAttr(obj, name);
}

int __Pyx_BrelmorStoreAttrAt(void *site, PyObject *obj, PyObject *name, PyObject *value) {
    PyTypeObject *type = Py_TYPE(obj);
    attribute_entry *entry;
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_setattro == PyObject_GenericSetAttr
            && type->tp_getattro == PyObject_GenericGetAttr && value != NULL && PyUnicode_CheckExact(name)
            && (entry = known_attribute(site, type, name)) != NULL) {
        PyObject **place = NULL;
        if (entry->slot > 0) {
            place = (PyObject **)((char *)obj + entry->slot);
        } else if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && entry->own
                   && _PyObject_GetManagedDict(obj) == NULL) {
            /* A name neither the class nor a base defines (no descriptor
               takes the store) whose slot the shared keys have: written in
               place, as the interpreter's specialised store does. */
            PyDictValues *values = _PyObject_InlineValues(obj);
            Py_ssize_t index = shared_index(entry, type, name);
            if (values->valid && index >= 0 && index < values->capacity) {
                place = &values->values[index];
                if (*place == NULL) _PyDictValues_AddToInsertionOrder(values, index);
            }
        }
        if (place != NULL) {
            PyObject *old = *place;
            *place = Py_NewRef(value);
            Py_XDECREF(old);
            return 0;
        }
    }
    /* As the generated code did: the type's own slot (PyObject_SetAttr
       would intern the name again on every store). */
    if (type->tp_setattro != NULL)
        return type->tp_setattro(obj, name, value);
    return PyObject_SetAttr(obj, name, value);
}

static void learn_method(PyTypeObject *type, PyObject *name) {
    PyObject *found = _PyType_Lookup(type, name);
    unsigned int version = type->tp_version_tag;
    PyDictKeysObject *keys = ((PyHeapTypeObject *)type)->ht_cached_keys;
    size_t slot;
    PyObject *old;
    if (version == 0) return;
    slot = victim(set_of(version, name), &methods[0].name, sizeof methods[0]);
    old = methods[slot].name;
    methods[slot].version = version;
    methods[slot].name = Py_NewRef(name);
    methods[slot].method = found != NULL && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)
        && keys != NULL ? found : NULL;
    methods[slot].keys = keys;
    methods[slot].entries = -1;  /* the index is looked up on first use */
    methods[slot].index = -1;
    Py_XDECREF(old);
}

static method_entry *known_method(method_entry *site, PyTypeObject *type, PyObject *name) {
    unsigned int version = type->tp_version_tag;
    method_entry *entry = NULL;
    if (version != 0) FIND_ENTRY(entry, methods, site, version, name);
    if (entry == NULL) learn_method(type, name);
    return entry;
}

int __Pyx_BrelmorLoadMethodAt(void *site, PyObject *obj, PyObject *name, PyObject **method) {
    PyTypeObject *type = Py_TYPE(obj);
    method_entry *entry;
    if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && type->tp_getattro == PyObject_GenericGetAttr
            && PyUnicode_CheckExact(name) && (entry = known_method(site, type, name)) != NULL
            && entry->method != NULL) {
        PyDictValues *values = _PyObject_InlineValues(obj);
        if (values->valid) {
            /* An attribute of the object's own comes before the method. */
            PyDictKeysObject *keys = entry->keys;
            Py_ssize_t index;
            if (entry->entries != keys->dk_nentries) {
                entry->index = _PyDictKeys_StringLookup(keys, name);
                entry->entries = keys->dk_nentries;
            }
            index = entry->index;
            if (index < 0 || index >= values->capacity || values->values[index] == NULL) {
                *method = Py_NewRef(entry->method);
                return 1;
            }
        } else {
            PyDictObject *dict = _PyObject_GetManagedDict(obj);
            if (dict != NULL) {
                PyObject *value;
                int found = PyDict_GetItemRef((PyObject *)dict, name, &value);
                if (found < 0) {
                    *method = NULL;
                    return 0;
                }
                if (found > 0) {
                    *method = value;
                    return 0;
                }
                *method = Py_NewRef(entry->method);
                return 1;
            }
        }
    }
    return _PyObject_GetMethod(obj, name, method);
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
    slot = victim(set_of(version, name), &globals[0].name, sizeof globals[0]);
    old = globals[slot].name;
    globals[slot].version = version;
    globals[slot].keys = keys;
    globals[slot].name = Py_NewRef(name);
    globals[slot].index = index;
    Py_XDECREF(old);
}

PyObject *__Pyx_BrelmorLoadGlobalAt(void *site, PyObject *module_dict, PyObject *name) {
    PyDictObject *dict = (PyDictObject *)module_dict;
    global_entry *entry = site;
    PyDictKeysObject *keys;
    uint32_t version;
    if (!PyDict_CheckExact(module_dict) || !PyUnicode_CheckExact(name) || dict->ma_values != NULL) return NULL;
    keys = dict->ma_keys;
    version = keys->dk_version;
    if (version != 0 && !(entry != NULL && entry->version == version && entry->keys == keys && entry->name == name)) {
        size_t slot = set_of(version, name), end = slot + WAYS;
        while (slot < end && (globals[slot].version != version || globals[slot].keys != keys
                              || globals[slot].name != name)) slot++;
        if (slot == end) {
            entry = NULL;
        } else if (entry == NULL) {
            entry = &globals[slot];
        } else {
            COPY_TO_SITE(entry, &globals[slot]);
        }
    }
    if (version != 0 && entry != NULL) {
        PyObject *value = DK_UNICODE_ENTRIES(keys)[entry->index].me_value;
        return value != NULL ? Py_NewRef(value) : NULL;
    }
    learn_global(dict, name);
    return NULL;
}

#else

PyObject *__Pyx_BrelmorLoadAttrAt(void *site, PyObject *obj, PyObject *name) {
    (void)site;
    return PyObject_GetAttr(obj, name);
}

int __Pyx_BrelmorLoadMethodAt(void *site, PyObject *obj, PyObject *name, PyObject **method) {
    (void)site;
    return _PyObject_GetMethod(obj, name, method);
}

int __Pyx_BrelmorStoreAttrAt(void *site, PyObject *obj, PyObject *name, PyObject *value) {
    (void)site;
    return PyObject_SetAttr(obj, name, value);
}

PyObject *__Pyx_BrelmorLoadGlobalAt(void *site, PyObject *module_dict, PyObject *name) {
    (void)site;
    (void)module_dict;
    (void)name;
    return NULL;
}

#endif
