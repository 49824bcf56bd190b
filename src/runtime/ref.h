// Owned and borrowed object references for the extension modules.
//
// `Ref` owns one strong reference (or none) and drops it on destruction.
// Ownership is explicit at every call site: `Ref::steal(p)` takes over a new
// reference returned by the C API, `Ref::borrow(p)` adds one to a borrowed
// reference, and `release()` hands the reference to the caller (for example as
// a function's return value).
#pragma once

#include "runtime/python.h"

#include <utility>

namespace brm::rt {

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    PyObject* old = std::exchange(p_, nullptr);
    Py_XDECREF(old);
  }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace brm::rt
