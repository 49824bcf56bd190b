// The function type of the package's modules.
//
// A function object pairs a `FuncSpec` (name, parameters, annotations, body)
// with the module that defines it.  Calls go through vectorcall: arguments are
// matched to parameters, checked or converted as each parameter's kind says,
// and handed to the body.  Argument errors raise `TypeError` with the fixed
// texts below before the body runs; any failure adds a traceback entry
// "<module>.<qualname>" at the failing line (the definition line for argument
// errors).
//
// The object looks enough like a Python function for introspection: it has
// `__name__`, `__qualname__`, `__module__`, `__doc__`, `__defaults__`,
// `__kwdefaults__`, `__annotations__` (text), `__code__` (a code object with
// the parameter names, so `inspect.signature` works) and a `__dict__`; as a
// class attribute it binds like a method.
#include "runtime/ref.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <string>

namespace brm::rt {

PyTypeObject* g_function_type = nullptr;

namespace {

constexpr int kMaxParams = 16;

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FuncSpec* spec;
  ModuleContext* module;
  PyObject* name;         // str
  PyObject* qualname;     // str
  PyObject* module_name;  // __module__
  PyObject* defaults;     // tuple or None
  PyObject* annotations;  // dict
  PyObject* code;         // code object
  PyObject* dict;         // __dict__
  PyObject* weakrefs;
  PyObject* param_names[kMaxParams];  // interned
};

FunctionObject* as_func(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_count(const FuncSpec* spec, int nrequired, Py_ssize_t given) {
  const char* more_or_less;
  Py_ssize_t expected;
  if (given < nrequired) {
    more_or_less = "at least";
    expected = nrequired;
  } else {
    more_or_less = "at most";
    expected = spec->nparams;
  }
  if (nrequired == spec->nparams) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec->name,
               more_or_less, expected, expected == 1 ? "" : "s", given);
}

void raise_bad_type(const char* argname, const char* expected, PyObject* value) {
  Ref got = Ref::steal(PyType_GetQualName(Py_TYPE(value)));
  Ref want = Ref::steal(PyUnicode_FromString(expected));
  if (!got || !want) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %U, got %U)", argname, want.get(),
               got.get());
}

// Checks or converts one argument; returns a new reference.
PyObject* check_arg(const Param& p, PyObject* value) {
  switch (p.kind) {
    case ArgKind::kAny:
      return Py_NewRef(value);
    case ArgKind::kBytes:
      if (PyBytes_CheckExact(value)) return Py_NewRef(value);
      raise_bad_type(p.name, "bytes", value);
      return nullptr;
    case ArgKind::kStr:
      if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
      raise_bad_type(p.name, "str", value);
      return nullptr;
    case ArgKind::kStrOrNone:
      if (PyUnicode_CheckExact(value) || value == Py_None) return Py_NewRef(value);
      raise_bad_type(p.name, "str", value);
      return nullptr;
    case ArgKind::kDict:
      if (PyDict_CheckExact(value)) return Py_NewRef(value);
      raise_bad_type(p.name, "dict", value);
      return nullptr;
    case ArgKind::kDictOrNone:
      if (PyDict_CheckExact(value) || value == Py_None) return Py_NewRef(value);
      raise_bad_type(p.name, "dict", value);
      return nullptr;
    case ArgKind::kInt:
      return to_int(value, p.name);
  }
  return nullptr;
}

bool name_matches(PyObject* kwname, PyObject* param) {
  if (kwname == param) return true;
  return PyUnicode_Check(kwname) && PyUnicode_Compare(kwname, param) == 0;
}

// Matches positional and keyword arguments to parameters; on success `values`
// holds borrowed references for every parameter.
//
// The checks run in the order the interpreter applies to a `def` function, so
// a call fails for the same reason it would there, worded with our texts:
// first every keyword in the order given (not a string, no such parameter,
// a parameter that already has a value), then too many positional
// arguments, then the first required parameter still without a value; the
// count given for that one is the number of leading parameters filled.
int match_args(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** values) {
  const FuncSpec* spec = f->spec;
  const int n = spec->nparams;
  const Py_ssize_t ndefaults = f->defaults == Py_None ? 0 : PyTuple_Size(f->defaults);
  const int nrequired = n - static_cast<int>(ndefaults);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);

  if (n == 0 && (nargs > 0 || nkw > 0)) {
    // A function without parameters words its refusal differently.
    Ref name = Ref::steal(PyUnicode_FromString(spec->name));
    if (!name) return -1;
    if (nkw > 0)
      PyErr_Format(PyExc_TypeError, "%.200S() %s", name.get(), "takes no keyword arguments");
    else
      PyErr_Format(PyExc_TypeError, "%.200S() %s (%zd given)", name.get(), "takes no arguments", nargs);
    return -1;
  }
  // Positional arguments beyond the last parameter are reported after the
  // keywords; a keyword naming one of the filled parameters still clashes.
  const Py_ssize_t npositional = nargs < n ? nargs : n;
  for (int i = 0; i < n; ++i) values[i] = i < npositional ? args[i] : nullptr;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec->name);
      return -1;
    }
    int i = 0;
    while (i < n && !name_matches(key, f->param_names[i])) ++i;
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec->name, key);
      return -1;
    }
    if (values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec->name, key);
      return -1;
    }
    values[i] = args[nargs + k];
  }
  if (nargs > n) {
    raise_count(spec, nrequired, nargs);
    return -1;
  }
  for (int i = static_cast<int>(nargs); i < n; ++i) {
    if (values[i] != nullptr) continue;
    if (i < nrequired) {
      raise_count(spec, nrequired, i);
      return -1;
    }
    values[i] = PyTuple_GetItem(f->defaults, i - nrequired);
  }
  return 0;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_func(self);
  const FuncSpec* spec = f->spec;
  PyObject* matched[kMaxParams];
  PyObject* converted[kMaxParams];
  int nconverted = 0;
  PyObject* result = nullptr;
  Frame frame{f->module, spec->def_line};
  if (match_args(f, args, PyVectorcall_NARGS(nargsf), kwnames, matched) == 0) {
    for (; nconverted < spec->nparams; ++nconverted) {
      converted[nconverted] = check_arg(spec->params[nconverted], matched[nconverted]);
      if (converted[nconverted] == nullptr) break;
    }
    if (nconverted == spec->nparams) result = spec->body(frame, converted);
  }
  for (int i = 0; i < nconverted; ++i) Py_DECREF(converted[i]);
  if (result == nullptr) add_traceback(f->module, spec->qualname, frame.line);
  return result;
}

// ---- attributes ----

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_func(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_func(self)->qualname); }
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(as_func(self)->defaults); }
PyObject* get_annotations(PyObject* self, void*) { return Py_NewRef(as_func(self)->annotations); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_func(self)->code); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(as_func(self)->module->globals); }
PyObject* get_dict(PyObject* self, void*) {
  FunctionObject* f = as_func(self);
  if (f->dict == nullptr && (f->dict = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(f->dict);
}

int set_str_attr(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  PyObject* old = *slot;
  *slot = Py_NewRef(value);
  Py_XDECREF(old);
  return 0;
}
int set_name(PyObject* self, PyObject* value, void*) { return set_str_attr(&as_func(self)->name, value, "__name__"); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_str_attr(&as_func(self)->qualname, value, "__qualname__");
}
int set_module(PyObject* self, PyObject* value, void*) {
  PyObject* old = as_func(self)->module_name;
  as_func(self)->module_name = Py_NewRef(value ? value : Py_None);
  Py_XDECREF(old);
  return 0;
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_func(self)->module_name); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__annotate__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_func(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->module_name);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_func(self);
  Py_CLEAR(f->module_name);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  FunctionObject* f = as_func(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  for (PyObject*& p : f->param_names) Py_CLEAR(p);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_func(self)->qualname, self);
}

// As a class attribute the function binds to the instance like a method.
PyObject* g_method_type = nullptr;  // types.MethodType
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  PyObject* args[] = {self, obj};
  return PyObject_Vectorcall(g_method_type, args, 2, nullptr);
}

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "_brm_shared.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// A code object with the function's name, parameters, file and definition
// line, made from compiled source `def <name>(<params>): pass`.
PyObject* make_code(const FuncSpec* spec, ModuleContext* module) {
  std::string src = "def f(";
  for (int i = 0; i < spec->nparams; ++i) {
    if (i) src += ", ";
    src += spec->params[i].name;
  }
  src += "): pass\n";
  Ref modcode = Ref::steal(Py_CompileString(src.c_str(), module->source_name, Py_file_input));
  if (!modcode) return nullptr;
  Ref consts = Ref::steal(PyObject_GetAttrString(modcode.get(), "co_consts"));
  if (!consts) return nullptr;
  Ref code_type = Ref::steal(PyObject_Type(modcode.get()));
  PyObject* fcode = nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_Size(consts.get()); ++i) {
    PyObject* c = PyTuple_GetItem(consts.get(), i);
    if (PyObject_TypeCheck(c, reinterpret_cast<PyTypeObject*>(code_type.get()))) fcode = c;
  }
  if (fcode == nullptr) {
    PyErr_SetString(PyExc_SystemError, "no code object for function");
    return nullptr;
  }
  Ref replace = Ref::steal(PyObject_GetAttrString(fcode, "replace"));
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:s,s:s,s:i}", "co_name", spec->name, "co_qualname", spec->qualname,
                                        "co_firstlineno", spec->def_line));
  if (!replace || !args || !kwargs) return nullptr;
  return PyObject_Call(replace.get(), args.get(), kwargs.get());
}

}  // namespace

int create_function_type() {
  if (g_function_type != nullptr) return 0;
  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return -1;
  g_method_type = PyObject_GetAttrString(types.get(), "MethodType");
  if (g_method_type == nullptr) return -1;
  g_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
  return g_function_type == nullptr ? -1 : 0;
}

PyObject* make_function(const FuncSpec* spec, ModuleContext* module, PyObject* defaults) {
  if (spec->nparams > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "too many parameters");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_function_type, Py_tp_alloc));
  Ref self = Ref::steal(alloc(g_function_type, 0));
  if (!self) return nullptr;
  FunctionObject* f = as_func(self.get());
  f->vectorcall = function_vectorcall;
  f->spec = spec;
  f->module = module;
  f->name = PyUnicode_InternFromString(spec->name);
  f->qualname = PyUnicode_InternFromString(spec->qualname);
  f->module_name = PyUnicode_FromString(module->qualified_name);
  f->defaults = Py_NewRef(defaults != nullptr ? defaults : Py_None);
  f->annotations = PyDict_New();
  if (!f->name || !f->qualname || !f->module_name || !f->annotations) return nullptr;
  for (int i = 0; i < spec->nparams; ++i) {
    const Param& p = spec->params[i];
    if ((f->param_names[i] = PyUnicode_InternFromString(p.name)) == nullptr) return nullptr;
    if (p.annotation != nullptr) {
      Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
      if (!text || PyDict_SetItem(f->annotations, f->param_names[i], text.get()) < 0) return nullptr;
    }
  }
  if (spec->return_annotation != nullptr) {
    Ref text = Ref::steal(PyUnicode_FromString(spec->return_annotation));
    if (!text || PyDict_SetItemString(f->annotations, "return", text.get()) < 0) return nullptr;
  }
  if ((f->code = make_code(spec, module)) == nullptr) return nullptr;
  return self.release();
}

}  // namespace brm::rt
