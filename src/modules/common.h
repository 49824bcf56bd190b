// Helpers shared by the package modules' bodies: integer <-> bytes conversion
// for the native fast paths, calls with borrowed arguments, comparisons as
// the interpreter evaluates them, and the call-time steps (look-up, call of a
// module-level name, sibling import, raising) on a module's context.
#pragma once

#include "runtime/api.h"
#include "runtime/package.h"
#include "runtime/ref.h"

#include <cstdint>
#include <cstring>

namespace brm::mod {

using rt::ArgKind;
using rt::Frame;
using rt::FuncSpec;
using rt::ModuleContext;
using rt::Param;
using rt::Ref;

// Binds a new reference to `var`, returning nullptr from the enclosing
// function when `expr` failed.
#define BRM_LET(var, expr)    \
  Ref var = Ref::steal(expr); \
  if (!var) return nullptr

// An exact int in [0, 2^256) as 32 big-endian bytes.  Returns 1 on success,
// 0 when the value is negative or too large (no exception), -1 on error.
inline int int_to_be32(PyObject* value, uint8_t out[32]) {
  const int negative = PyObject_RichCompareBool(value, Py_GetConstantBorrowed(Py_CONSTANT_ZERO), Py_LT);
  if (negative != 0) return negative < 0 ? -1 : 0;
  const Py_ssize_t need =
      PyLong_AsNativeBytes(value, out, 32, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (need < 0) return -1;
  return need <= 32 ? 1 : 0;
}

inline PyObject* be32_to_int(const uint8_t in[32]) {
  return PyLong_FromUnsignedNativeBytes(in, 32, Py_ASNATIVEBYTES_BIG_ENDIAN);
}

// An exact tuple of two exact ints (borrowed items), as the fast paths take
// points.
inline bool int_pair(PyObject* point, PyObject** x, PyObject** y) {
  if (!PyTuple_CheckExact(point) || PyTuple_Size(point) != 2) return false;
  *x = PyTuple_GetItem(point, 0);
  *y = PyTuple_GetItem(point, 1);
  return PyLong_CheckExact(*x) && PyLong_CheckExact(*y);
}

using rt::attr_is_original;
using rt::is_original;

inline PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// Calls `callable(args...)`; all arguments borrowed.
template <typename... A>
inline PyObject* call(PyObject* callable, A... args) {
  PyObject* argv[] = {nullptr, args...};
  return PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Calls the method `name` of `self` with borrowed arguments.
template <typename... A>
inline PyObject* call_method(PyObject* self, PyObject* name, A... args) {
  PyObject* argv[] = {self, args...};
  return PyObject_VectorcallMethod(name, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// `a == b` as the interpreter evaluates it: rich comparison, then truth.
inline int equals(PyObject* a, PyObject* b) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

inline int compare(PyObject* a, PyObject* b, int op) {
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

}  // namespace brm::mod

namespace brm::mod {

// Calls `callable(*args, **kwargs)` with borrowed positional arguments and one
// keyword argument.
template <typename... A>
inline PyObject* call_kw1(PyObject* callable, const char* kw, PyObject* kw_value, A... args) {
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", kw));
  if (!kwnames) return nullptr;
  PyObject* argv[] = {nullptr, args..., kw_value};
  return PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

// `from <source> import <name>` at call time (source ".x" is a sibling).
inline PyObject* import_name(ModuleContext& m, const char* source, const char* name) {
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) return nullptr;
  return m.api.import_from(&m, source, n.get());
}

// Call-time lookup of a module-level name given as text.
inline PyObject* lookup_name(ModuleContext& m, const char* name) {
  Ref n = Ref::steal(PyUnicode_InternFromString(name));
  if (!n) return nullptr;
  return m.api.lookup(&m, n.get());
}

// Call-time lookup of a module-level name (interned).
inline Ref lookup(ModuleContext& m, PyObject* name) { return Ref::steal(m.api.lookup(&m, name)); }

// Looks up a module-level name and calls it with borrowed arguments.
template <typename... A>
inline PyObject* call_global(ModuleContext& m, PyObject* name, A... args) {
  Ref fn = lookup(m, name);
  if (!fn) return nullptr;
  return call(fn.get(), args...);
}

// Raises ValueError(message); returns nullptr for the caller to return.
inline PyObject* value_error(ModuleContext& m, const char* message) {
  m.api.raise(PyExc_ValueError, message);
  return nullptr;
}

// `a, b = seq`: exactly two new references, or -1 with the unpacking error.
inline int unpack_pair(ModuleContext& m, PyObject* seq, Ref& a, Ref& b) {
  PyObject* items[2];
  if (m.api.unpack(seq, 2, items) < 0) return -1;
  a = Ref::steal(items[0]);
  b = Ref::steal(items[1]);
  return 0;
}

}  // namespace brm::mod

// The call-time steps above bound to one module's context `m` (an object
// with static storage), for the files of a module that spans several:
// api(), lookup(name), value_error(message), call_global(name, args...),
// unpack_pair(seq, a, b), and original(name, object), whether a
// module-level name still holds its original.
#define BRM_MODULE_STEPS(m)                                                                           \
  inline const ::brm::rt::RuntimeApi& api() { return (m).api; }                                      \
  inline ::brm::rt::Ref lookup(PyObject* name) { return ::brm::mod::lookup(m, name); }               \
  inline PyObject* value_error(const char* message) { return ::brm::mod::value_error(m, message); }  \
  template <typename... A>                                                                            \
  inline PyObject* call_global(PyObject* name, A... args) {                                          \
    return ::brm::mod::call_global(m, name, args...);                                                 \
  }                                                                                                   \
  inline int unpack_pair(PyObject* seq, ::brm::rt::Ref& a, ::brm::rt::Ref& b) {                      \
    return ::brm::mod::unpack_pair(m, seq, a, b);                                                     \
  }                                                                                                   \
  inline bool original(PyObject* name, PyObject* object) { return ::brm::rt::is_original(m, name, object); }
