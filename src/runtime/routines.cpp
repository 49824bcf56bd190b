// Name lookup, imports, unpacking, integer conversion and traceback entries.
#include "runtime/ref.h"
#include "runtime/runtime.h"

#include <string>

namespace brm::rt {

PyObject* lookup(ModuleContext* module, PyObject* name) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(module->globals, name, &value) != 0) return value;  // found, or error
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins != nullptr && PyDict_GetItemRef(builtins, name, &value) != 0) return value;
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

PyObject* import_module(const char* name) { return PyImport_ImportModule(name); }

// `from <source> import <name>`: `source` is relative to the module's package
// when it starts with dots (".jwt_es256"), absolute otherwise
// ("Cython.Tempita").  The name is taken as an attribute, else (as the import
// statement does) as the sub-module of that name in the module registry.
PyObject* import_from(ModuleContext* module, const char* source, PyObject* name) {
  int level = 0;
  while (source[level] == '.') ++level;
  Ref source_name = Ref::steal(PyUnicode_FromString(source + level));
  if (!source_name) return nullptr;
  Ref fromlist = Ref::steal(PyList_New(1));
  if (!fromlist) return nullptr;
  PyList_SetItem(fromlist.get(), 0, Ref::borrow(name).release());
  Ref mod = Ref::steal(
      PyImport_ImportModuleLevelObject(source_name.get(), module->globals, nullptr, fromlist.get(), level));
  if (!mod) return nullptr;
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttr(mod.get(), name, &value) != 0) return value;
  // Not an attribute: maybe a sub-module already in the registry.
  Ref pkgname = Ref::steal(PyObject_GetAttrString(mod.get(), "__name__"));
  if (pkgname) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
    if (full) {
      PyObject* modules = PyImport_GetModuleDict();  // borrowed
      if (PyDict_GetItemRef(modules, full.get(), &value) > 0) return value;
    }
  }
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return nullptr;
}

int unpack(PyObject* seq, Py_ssize_t n, PyObject** out) {
  auto need_more = [](Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
  };
  auto too_many = [](Py_ssize_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
  };
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    Py_ssize_t size = PySequence_Size(seq);
    if (size != n) {
      if (size > n) too_many(n); else need_more(size);
      return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      out[i] = PySequence_GetItem(seq, i);
      if (out[i] == nullptr) {
        for (Py_ssize_t j = 0; j < i; ++j) Py_CLEAR(out[j]);
        return -1;
      }
    }
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) return -1;
  Py_ssize_t got = 0;
  for (; got < n; ++got) {
    out[got] = PyIter_Next(it.get());
    if (out[got] == nullptr) {
      if (!PyErr_Occurred()) need_more(got);
      for (Py_ssize_t j = 0; j < got; ++j) Py_CLEAR(out[j]);
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra || PyErr_Occurred()) {
    if (extra) too_many(n);
    for (Py_ssize_t j = 0; j < n; ++j) Py_CLEAR(out[j]);
    return -1;
  }
  return 0;
}

void raise(PyObject* type, const char* message) { PyErr_SetString(type, message); }

// An argument declared `int`: an int (or bool, or int subclass) becomes an
// exact int; any other object that implements the number protocol's integer
// conversion (a float truncates toward zero) is converted with int(); text
// and everything else is rejected before the body runs.
PyObject* to_int(PyObject* value, const char* argname) {
  if (PyLong_CheckExact(value)) return Py_NewRef(value);
  PyTypeObject* tp = Py_TYPE(value);
  if (PyLong_Check(value) || PyType_GetSlot(tp, Py_nb_int) != nullptr ||
      PyType_GetSlot(tp, Py_nb_index) != nullptr) {
    return PyNumber_Long(value);
  }
  Ref tname = Ref::steal(PyType_GetQualName(tp));
  if (!tname) return nullptr;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %U)", argname, "int",
               tname.get());
  return nullptr;
}

// Traceback entries.  The limited interface cannot make frames, so each entry
// comes from running a one-statement code object, `raise <exception>`, whose
// name, file name and first line are set to the entry's: re-raising the
// pending exception inside it prepends exactly one entry.  The code objects
// are made once per (name, file, line) and kept.
namespace {

PyObject* g_raise_code = nullptr;     // the template code object
PyObject* g_entry_codes = nullptr;    // (name, file, line) -> code
PyObject* g_exc_name = nullptr;       // "__brm_exc__"

PyObject* entry_code(const char* funcname, const char* source, int line) {
  if (g_raise_code == nullptr) {
    g_raise_code = Py_CompileString("raise __brm_exc__\n", "<brm>", Py_file_input);
    if (g_raise_code == nullptr) return nullptr;
    g_entry_codes = PyDict_New();
    g_exc_name = PyUnicode_InternFromString("__brm_exc__");
    if (g_entry_codes == nullptr || g_exc_name == nullptr) return nullptr;
  }
  Ref key = Ref::steal(Py_BuildValue("(ssi)", funcname, source, line));
  if (!key) return nullptr;
  PyObject* code = nullptr;
  if (PyDict_GetItemRef(g_entry_codes, key.get(), &code) != 0) return code;
  Ref replace = Ref::steal(PyObject_GetAttrString(g_raise_code, "replace"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s,s:s,s:s,s:i}", "co_name", funcname, "co_qualname", funcname,
                                        "co_filename", source, "co_firstlineno", line));
  if (!replace || !args || !kwargs) return nullptr;
  code = PyObject_Call(replace.get(), args.get(), kwargs.get());
  if (code == nullptr) return nullptr;
  if (PyDict_SetItem(g_entry_codes, key.get(), code) < 0) {
    Py_DECREF(code);
    return nullptr;
  }
  return code;
}

}  // namespace

void add_traceback_entry(const char* funcname, const char* source, int line) {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  // `raise` would attach the exception being handled as the context; keep the
  // exception's own context instead.
  PyObject* context = PyException_GetContext(exc);
  Ref code = Ref::steal(entry_code(funcname, source, line < 1 ? 1 : line));
  Ref globals = Ref::steal(PyDict_New());
  if (!code || !globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItem(globals.get(), g_exc_name, exc) < 0) {
    // Could not make the entry: report the original exception without it.
    PyErr_Clear();
    Py_XDECREF(context);
    PyErr_SetRaisedException(exc);
    return;
  }
  Ref result = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  PyObject* raised = PyErr_GetRaisedException();
  // The new entry's frame keeps `globals` alive, so the exception must not
  // stay in it: exception -> traceback -> frame -> globals -> exception would
  // be a reference cycle, and every failing call would leave the exception,
  // its traceback and whatever the traceback's frames hold (the arguments of
  // any Python function it passed through) to the cycle collector.
  if (PyDict_DelItem(globals.get(), g_exc_name) < 0) PyErr_Clear();
  if (raised == exc) {
    PyException_SetContext(exc, context);  // steals `context`
    Py_DECREF(raised);
  } else {
    Py_XDECREF(raised);
    Py_XDECREF(context);
  }
  PyErr_SetRaisedException(exc);
}

void add_traceback(ModuleContext* module, const char* qualname, int line) {
  std::string name = std::string(module->qualified_name) + "." + qualname;
  add_traceback_entry(name.c_str(), module->source_name, line);
}

}  // namespace brm::rt
