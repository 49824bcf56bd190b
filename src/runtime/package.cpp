// Start-up steps that every package module shares (see package.h).
#include "runtime/package.h"

#include <cstdlib>
#include <cstring>

namespace brm::rt {

namespace {

// One default value as written in the source: None, True, False or a decimal int.
PyObject* default_value(const char* text, size_t len) {
  if (len == 4 && memcmp(text, "None", 4) == 0) return Py_NewRef(Py_None);
  if (len == 4 && memcmp(text, "True", 4) == 0) return Py_NewRef(Py_True);
  if (len == 5 && memcmp(text, "False", 5) == 0) return Py_NewRef(Py_False);
  return PyLong_FromLong(strtol(text, nullptr, 10));
}

// The tuple of default values written in `text` ("None, None, 30").
PyObject* defaults_tuple(const char* text) {
  Ref values = Ref::steal(PyList_New(0));
  if (!values) return nullptr;
  for (const char* p = text;;) {
    const char* end = strchr(p, ',');
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    Ref value = Ref::steal(default_value(p, len));
    if (!value || PyList_Append(values.get(), value.get()) < 0) return nullptr;
    if (end == nullptr) break;
    p = end + 2;  // ", "
  }
  return PyList_AsTuple(values.get());
}

}  // namespace

int bind_functions(Frame& frame, const FunctionDef* defs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Ref defaults;
    // Default values are built only for definitions that carry default text; otherwise the empty
    // Ref passes nullptr, which the function object stores as None. A failure stops the loop, and
    // any functions already bound stay in the module dictionary.
    if (defs[i].defaults != nullptr && !(defaults = Ref::steal(defaults_tuple(defs[i].defaults)))) return -1;
    if (bind_function(frame, defs[i].spec, defaults.get()) < 0) return -1;
  }
  return 0;
}

int bind_imports(Frame& frame, int first_line, std::initializer_list<const char*> names) {
  int line = first_line;
  for (const char* name : names) {
    // Each name is recorded one line after the previous one, so a failing third import is reported
    // at first_line + 2.
    frame.at(line++);
    if (bind_import(frame, name) < 0) return -1;
  }
  return 0;
}

int bind_logger(Frame& frame) {
  const ModuleContext& m = *frame.module;
  // The lookup searches the module dictionary, then builtins, so `logging` must already be bound,
  // for example by bind_imports, before this runs.
  Ref logging = Ref::steal(m.api.lookup(frame.module, Ref::steal(PyUnicode_InternFromString("logging")).get()));
  if (!logging) return -1;
  Ref file = Ref::steal(m.api.lookup(frame.module, Ref::steal(PyUnicode_InternFromString("__file__")).get()));
  if (!file) return -1;
  return bind(frame, "logger", PyObject_CallMethod(logging.get(), "getLogger", "O", file.get()));
}

int intern_names(PyObject** fields, std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    if ((*fields++ = PyUnicode_InternFromString(text)) == nullptr) return -1;
  }
  return 0;
}

PyObject* own(const ModuleContext& m, PyObject* name) {
  PyObject* value = nullptr;
  // A missing name becomes a SystemError. A lookup error keeps its own exception. In both cases
  // value stays null, so the caller sees nullptr.
  if (PyDict_GetItemRef(m.globals, name, &value) == 0)
    PyErr_Format(PyExc_SystemError, "module-level name %U missing", name);
  return value;
}

int remember(const ModuleContext& m, std::initializer_list<Original> originals) {
  for (const Original& o : originals) {
    // With an owner, the value is the attribute `name` of the object in *owner; without one, it is
    // the module-level name. The new reference replaces the slot's old one, which is released.
    PyObject* value = o.owner != nullptr ? PyObject_GetAttr(*o.owner, o.name) : own(m, o.name);
    if (value == nullptr) return -1;
    PyObject* old = *o.slot;
    *o.slot = value;
    Py_XDECREF(old);
  }
  return 0;
}

}  // namespace brm::rt
