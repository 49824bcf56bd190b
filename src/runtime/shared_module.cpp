// The top-level module `_brm_shared`: it owns the function type and publishes
// the runtime routines, as capsules named by their signatures, in the mapping
// `__brm_capi__`.  Every package module fetches them while it is initialised.
#include "runtime/module.h"
#include "runtime/ref.h"
#include "runtime/runtime.h"

#include <cstring>

namespace brm::rt {

namespace {

// The signature text does two jobs: it is the capsule's name when export_api publishes the
// routine, and the name import_api checks with PyCapsule_IsValid, so a publisher and reader built
// with different signatures for a routine fail with TypeError instead of calling through a
// mismatched pointer.
struct Export {
  const char* name;
  const char* signature;
  void* pointer;
};

// Name, signature and address of each routine.
const Export kExports[] = {
    {"make_function", "PyObject *(const FuncSpec *, ModuleContext *, PyObject *)",
     reinterpret_cast<void*>(&make_function)},
    {"lookup", "PyObject *(ModuleContext *, PyObject *)", reinterpret_cast<void*>(&lookup)},
    {"import_from", "PyObject *(ModuleContext *, const char *, PyObject *)", reinterpret_cast<void*>(&import_from)},
    {"import_module", "PyObject *(const char *)", reinterpret_cast<void*>(&import_module)},
    {"add_traceback", "void (ModuleContext *, const char *, int)", reinterpret_cast<void*>(&add_traceback)},
    {"unpack", "int (PyObject *, Py_ssize_t, PyObject **)", reinterpret_cast<void*>(&unpack)},
    {"raise", "void (PyObject *, const char *)", reinterpret_cast<void*>(&raise)},
    {"to_int", "PyObject *(PyObject *, const char *)", reinterpret_cast<void*>(&to_int)},
};

// Where each routine lands in a module's table, in the order of kExports.
void** slot_of(RuntimeApi* api, const char* name) {
  // Names are matched by text, one branch per routine; import_api writes through the returned
  // pointer, so every name in kExports needs a branch here, and an unknown name yields nullptr.
  if (!strcmp(name, "make_function")) return reinterpret_cast<void**>(&api->make_function);
  if (!strcmp(name, "lookup")) return reinterpret_cast<void**>(&api->lookup);
  if (!strcmp(name, "import_from")) return reinterpret_cast<void**>(&api->import_from);
  if (!strcmp(name, "import_module")) return reinterpret_cast<void**>(&api->import_module);
  if (!strcmp(name, "add_traceback")) return reinterpret_cast<void**>(&api->add_traceback);
  if (!strcmp(name, "unpack")) return reinterpret_cast<void**>(&api->unpack);
  if (!strcmp(name, "raise")) return reinterpret_cast<void**>(&api->raise);
  if (!strcmp(name, "to_int")) return reinterpret_cast<void**>(&api->to_int);
  return nullptr;
}

// The function type is created before anything is bound, and bound under "function" with a new
// reference of its own; the capsule mapping goes in last as `__brm_capi__`.
int shared_body(Frame& frame) {
  frame.at(1);
  if (create_function_type() < 0) return -1;
  if (bind(frame, "function", Py_NewRef(reinterpret_cast<PyObject*>(g_function_type))) < 0) return -1;
  return bind(frame, "__brm_capi__", export_api());
}

// Short, qualified and source name are all the same text, since this is a top-level module and not
// part of the package.
ModuleContext g_shared_context{"_brm_shared", "_brm_shared", "_brm_shared", nullptr, nullptr, {}};

ModuleDesc g_shared = {
    &g_shared_context,
    false,
    nullptr,
    shared_body,
};

}  // namespace

// Each capsule holds the address of a function with static lifetime and has no destructor; on any
// failure the partly filled mapping is dropped by its Ref and nullptr is returned with the error
// pending.
PyObject* export_api() {
  Ref capi = Ref::steal(PyDict_New());
  if (!capi) return nullptr;
  for (const Export& e : kExports) {
    Ref capsule = Ref::steal(PyCapsule_New(e.pointer, e.signature, nullptr));
    if (!capsule || PyDict_SetItemString(capi.get(), e.name, capsule.get()) < 0) return nullptr;
  }
  return capi.release();
}

// Importing `_brm_shared` runs its body, which builds the mapping. Slots are filled one routine at
// a time in kExports order, so a failure partway leaves the earlier slots set and the rest
// untouched.
int import_api(RuntimeApi* api) {
  Ref shared = Ref::steal(PyImport_ImportModule("_brm_shared"));
  if (!shared) return -1;
  Ref capi = Ref::steal(PyObject_GetAttrString(shared.get(), "__brm_capi__"));
  if (!capi) return -1;
  for (const Export& e : kExports) {
    PyObject* capsule = nullptr;
    // The result is negative on a lookup error, 0 when the key is absent (capsule stays null) and
    // positive when found.
    int found = PyMapping_GetOptionalItemString(capi.get(), e.name, &capsule);
    if (found < 0) return -1;
    // Taken over before the checks so that every return below releases it; when nothing was found
    // the Ref holds null and does nothing.
    Ref owned = Ref::steal(capsule);
    if (found == 0) {
      PyErr_Format(PyExc_ImportError, "_brm_shared does not export %s", e.name);
      return -1;
    }
    if (!PyCapsule_IsValid(capsule, e.signature)) {
      PyErr_Format(PyExc_TypeError, "C function _brm_shared.%s has wrong signature (expected %s)", e.name,
                   e.signature);
      return -1;
    }
    *slot_of(api, e.name) = PyCapsule_GetPointer(capsule, e.signature);
  }
  return 0;
}

}  // namespace brm::rt

BRM_DEFINE_MODULE(_brm_shared, ::brm::rt::g_shared)
