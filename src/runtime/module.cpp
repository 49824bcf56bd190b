// Create and exec steps shared by every module of the library.
#include "runtime/module.h"

#include "runtime/ref.h"
#include "runtime/runtime.h"

#include <string>

namespace brm::rt {

namespace {

// Copies one attribute of the module spec into the module's dictionary.  A
// spec without the attribute is passed over; None is copied only when allowed.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
  PyObject* value = nullptr;
  int found = PyObject_GetOptionalAttrString(spec, from, &value);
  if (found < 0) return -1;
  if (found == 0) return 0;
  Ref owned = Ref::steal(value);
  if (!allow_none && value == Py_None) return 0;
  return PyDict_SetItemString(dict, to, value);
}

// The version the library is built for.
constexpr int kBuiltMajor = 3;
constexpr int kBuiltMinor = 14;

int check_version(const ModuleDesc& desc) {
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major > kBuiltMajor || (major == kBuiltMajor && minor >= kBuiltMinor)) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          kBuiltMajor, kBuiltMinor, desc.ctx->qualified_name, "was newer than", major, minor);
}

void forget(ModuleDesc& desc) {
  Py_CLEAR(desc.ctx->module);
  Py_CLEAR(desc.ctx->globals);
}

}  // namespace

PyObject* module_create(ModuleDesc& desc, PyObject* spec) {
  // 1. One interpreter per process.
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (desc.interpreter_id == -1) {
    desc.interpreter_id = current;
    if (current == -1) return nullptr;
  } else if (desc.interpreter_id != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  // 2. One module object per process.
  if (desc.ctx->module != nullptr) return Py_NewRef(desc.ctx->module);
  // 3. A fresh module named by the spec, with the spec's attributes.
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  if (dict == nullptr || copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

int module_exec(ModuleDesc& desc, PyObject* module, const int* main_flag) {
  ModuleContext& ctx = *desc.ctx;
  // 1. Already initialised: fine for the same object, refused for another.
  if (ctx.module != nullptr) {
    if (ctx.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", ctx.short_name);
    return -1;
  }
  // 2. Claim the object.
  ctx.module = Py_NewRef(module);
  ctx.globals = Py_XNewRef(PyModule_GetDict(module));
  Frame frame{&ctx, 1};
  auto fail = [&]() {
    if (desc.constants_built) {
      std::string entry = std::string("init ") + ctx.qualified_name;
      add_traceback_entry(entry.c_str(), ctx.source_name, frame.line);
    }
    forget(desc);
    return -1;
  };
  if (ctx.globals == nullptr) return fail();
  {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(ctx.globals, "__builtins__", builtins.get()) < 0) return fail();
  }
  // 3. Version check.
  if (check_version(desc) < 0) return fail();
  // 4. Constants, once per process.
  if (!desc.constants_built) {
    if (desc.build_constants != nullptr && desc.build_constants() < 0) return fail();
    desc.constants_built = true;
  }
  // 5. Main program?
  if (*main_flag != 0) {
    Ref main_name = Ref::steal(PyUnicode_FromString("__main__"));
    if (!main_name || PyDict_SetItemString(ctx.globals, "__name__", main_name.get()) < 0) return fail();
  }
  // 6. Registry entry under the qualified name.
  {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    Ref qualname = Ref::steal(PyUnicode_FromString(ctx.qualified_name));
    if (!qualname) return fail();
    int present = PyDict_Contains(modules, qualname.get());
    if (present < 0 || (present == 0 && PyDict_SetItem(modules, qualname.get(), module) < 0)) return fail();
  }
  // 7. The shared runtime.
  if (desc.package_module) {
    if (import_api(&ctx.api) < 0) return fail();
  }
  // 8. Module-level statements, then `__test__`.
  if (desc.body != nullptr && desc.body(frame) < 0) return fail();
  {
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(ctx.globals, "__test__", test.get()) < 0) return fail();
  }
  return 0;
}

int bind_import(Frame& frame, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule(name));
  if (!mod) return -1;
  return PyDict_SetItemString(frame.module->globals, name, mod.get());
}

int bind(Frame& frame, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  return PyDict_SetItemString(frame.module->globals, name, owned.get());
}

int bind_function(Frame& frame, const FuncSpec& spec, PyObject* defaults) {
  frame.at(spec.def_line);
  auto make = frame.module->api.make_function != nullptr ? frame.module->api.make_function : make_function;
  return bind(frame, spec.name, make(&spec, frame.module, defaults));
}

}  // namespace brm::rt
