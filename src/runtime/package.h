// What every package module shares, so that a module file is its table of
// functions plus their bodies:
//
//  - its context record and definition (`BRM_PACKAGE_CONTEXT`,
//    `BRM_PACKAGE_MODULE`): short name, qualified name "brelmorpro.<name>",
//    source name "brelmorpro/<name>.py", the create and exec slots;
//  - its table of functions with their default values (`FunctionDef`);
//  - its interned names, declared once in an X-macro list that gives both the
//    fields and their texts (`BRM_NAME_FIELD`, `BRM_NAME_TEXT`);
//  - its "originals": the objects its module-level names held when start-up
//    finished.  A native fast path runs only while each name it depends on
//    still holds its original (`is_original`, `attr_is_original`); a replaced
//    or deleted name sends the call down the general path, which looks every
//    name up as the step-by-step algorithm does.
#pragma once

#include "runtime/module.h"
#include "runtime/ref.h"

#include <cstddef>
#include <initializer_list>

namespace brm::rt {

// ---------------------------------------------------------------- functions

// One function of a module's table.  `defaults` gives the values of the
// trailing parameters as they would be written in the source, separated by
// ", " ("None", "True", "None, None, 30"; each None, True, False or a
// decimal int), or nullptr when no parameter has one.
struct FunctionDef {
  FuncSpec spec;
  const char* defaults;
};

// Binds each function of `defs` under its name, in order.
int bind_functions(Frame& frame, const FunctionDef* defs, size_t count);
template <size_t N>
int bind_functions(Frame& frame, const FunctionDef (&defs)[N]) {
  return bind_functions(frame, defs, N);
}

// `import a, b, c` written one module per line from `first_line` on.
int bind_imports(Frame& frame, int first_line, std::initializer_list<const char*> names);

// logger = logging.getLogger(__file__)
int bind_logger(Frame& frame);

// ---------------------------------------------------------------- interned names

// A table of names is a struct whose leading fields are the `PyObject*`
// fields of an X-macro list, X(field, "text"):
//
//   #define MY_NAMES(X) X(json, "json") X(loads, "loads")
//   struct Names { MY_NAMES(BRM_NAME_FIELD) PyObject* zero; } n;
//   ... intern_names(n, {MY_NAMES(BRM_NAME_TEXT)}) ...
#define BRM_NAME_FIELD(field, text) PyObject* field;
#define BRM_NAME_TEXT(field, text) text,

// Interns `texts` into the leading fields of `table`, in order.
int intern_names(PyObject** fields, std::initializer_list<const char*> texts);
template <class Table>
int intern_names(Table& table, std::initializer_list<const char*> texts) {
  return intern_names(reinterpret_cast<PyObject**>(&table), texts);
}

// Whether every field of a table of objects is set: a constants step that
// failed midway leaves some null, with the error pending.
template <class Table>
bool all_set(const Table& table) {
  const auto* fields = reinterpret_cast<PyObject* const*>(&table);
  for (size_t i = 0; i < sizeof table / sizeof(PyObject*); ++i)
    if (fields[i] == nullptr) return false;
  return true;
}

// ---------------------------------------------------------------- originals

// Whether the module-level name `name` still refers to `original`.  A lookup
// error is cleared: the caller then takes the general path, which looks the
// name up again and reports it.
inline bool is_original(const ModuleContext& m, PyObject* name, PyObject* original) {
  PyObject* now = PyDict_GetItemWithError(m.globals, name);  // borrowed
  if (now == nullptr) PyErr_Clear();
  return now == original;
}

// Whether `module.attr` is still `attr_original` (the module itself is
// checked by the caller).  A failing lookup counts as replaced.
inline bool attr_is_original(PyObject* module, PyObject* attr, PyObject* attr_original) {
  PyObject* now = nullptr;
  if (PyObject_GetOptionalAttr(module, attr, &now) < 0) PyErr_Clear();
  Py_XDECREF(now);
  return now == attr_original;
}

// A slot of a module's originals and where its object comes from: the
// module-level name `name`, or, with `owner` given, the attribute `name` of
// that (already remembered) object.
struct Original {
  PyObject** slot;
  PyObject* name;
  PyObject* const* owner = nullptr;
};

// Fills each slot with a new reference to its object as it is now, in order.
// A missing name is a SystemError: start-up has just defined it.
int remember(const ModuleContext& m, std::initializer_list<Original> originals);

// A new reference to what the module-level `name` holds now.
PyObject* own(const ModuleContext& m, PyObject* name);

}  // namespace brm::rt

// The context record of package module `name`, for
// `rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(name);`.
#define BRM_PACKAGE_CONTEXT(name) \
  { #name, "brelmorpro." #name, "brelmorpro/" #name ".py", nullptr, nullptr, {} }

// Defines package module `name` from its context (an lvalue), the step that
// builds its constants (or nullptr) and its module-level statements: the
// exported main flag, the definition with its two slots and `PyInit_<name>`.
#define BRM_PACKAGE_MODULE(name, context, build_constants, body)                              \
  namespace {                                                                               \
  ::brm::rt::ModuleDesc brm_package_##name = {&(context), true, build_constants, body};     \
  }                                                                                         \
  BRM_DEFINE_MODULE(name, brm_package_##name)
