// The life cycle that every module of the library shares: multi-phase
// initialisation with one create and one exec step, objects kept in
// process-global storage (so a module exists once per process and in one
// interpreter only), and an "init <module>" traceback entry when the exec
// step fails.
//
// The shared runtime fills in a `ModuleDesc` and expands BRM_DEFINE_MODULE
// once; package modules use BRM_PACKAGE_MODULE of runtime/package.h.
#pragma once

#include "runtime/api.h"

#include <cstdint>

namespace brm::rt {

struct ModuleDesc {
  ModuleContext* ctx;
  bool package_module;  // package modules fetch the runtime from `_brm_shared`
  // Builds the module's constants (interned names, numbers, tuples).  Runs
  // once per process; a failed attempt is retried by the next import.
  int (*build_constants)();
  // The module-level statements, in source order.  Records each statement's
  // line in `frame` so that a failure is reported at that line.
  int (*body)(Frame& frame);

  // Process-global state.
  int64_t interpreter_id = -1;
  bool constants_built = false;
};

PyObject* module_create(ModuleDesc& desc, PyObject* spec);
// `main_flag` is the module's exported flag: nonzero runs it as the main program.
int module_exec(ModuleDesc& desc, PyObject* module, const int* main_flag);

// Module-level statement helpers, for `body`.
// `import <name>` binding the module under its own name.
int bind_import(Frame& frame, const char* name);
// Binds `value` (stolen) under `name` in the module's dictionary.
int bind(Frame& frame, const char* name, PyObject* value);
// Defines each function of `specs` in order (no defaults).
int bind_function(Frame& frame, const FuncSpec& spec, PyObject* defaults = nullptr);

}  // namespace brm::rt

#define BRM_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the exported main flag, the module definition with its two slots
// and the initialisation function `PyInit_<name>`.
#define BRM_DEFINE_MODULE(name, desc)                                                  \
  BRM_EXPORT int _brm_module_is_main_##name;                                           \
  int _brm_module_is_main_##name = 0;                                                  \
  namespace {                                                                          \
  PyObject* brm_create_slot(PyObject* spec, PyModuleDef*) {                            \
    return ::brm::rt::module_create(desc, spec);                                       \
  }                                                                                    \
  int brm_exec_slot(PyObject* m) {                                                     \
    return ::brm::rt::module_exec(desc, m, &_brm_module_is_main_##name);               \
  }                                                                                    \
  PyModuleDef_Slot brm_slots[] = {{Py_mod_create, reinterpret_cast<void*>(brm_create_slot)}, \
                                  {Py_mod_exec, reinterpret_cast<void*>(brm_exec_slot)},     \
                                  {0, nullptr}};                                       \
  PyModuleDef brm_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,            \
                         brm_slots, nullptr, nullptr, nullptr};                        \
  }                                                                                    \
  BRM_EXPORT PyObject* PyInit_##name(void) { return PyModuleDef_Init(&brm_def); }
