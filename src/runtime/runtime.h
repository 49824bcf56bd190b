// Internals of the shared runtime, for the runtime's own files.  Package
// modules use the routines through `RuntimeApi` (api.h) instead.
#pragma once

#include "runtime/api.h"

namespace brm::rt {

// The routines `_brm_shared` exports.
PyObject* make_function(const FuncSpec* spec, ModuleContext* module, PyObject* defaults);
PyObject* lookup(ModuleContext* module, PyObject* name);
PyObject* import_from(ModuleContext* module, const char* source, PyObject* name);
PyObject* import_module(const char* name);
void add_traceback(ModuleContext* module, const char* qualname, int line);
int unpack(PyObject* seq, Py_ssize_t n, PyObject** out);
void raise(PyObject* type, const char* message);
PyObject* to_int(PyObject* value, const char* argname);

// Adds one traceback entry named `funcname` at `source`:`line` to the pending
// exception, leaving the exception otherwise unchanged.
void add_traceback_entry(const char* funcname, const char* source, int line);

// The function type, created by `_brm_shared`'s exec step.
int create_function_type();
extern PyTypeObject* g_function_type;

// Name -> capsule mapping that `_brm_shared` publishes, and its reader.
PyObject* export_api();
int import_api(RuntimeApi* api);

}  // namespace brm::rt
