// Owned and borrowed references to Python objects.
//
// `Ref` owns exactly one reference and releases it on destruction; it is built only through named
// constructors so every call site says whether it steals a reference it was handed (`steal`) or
// takes a new one (`incref`). Plain `PyObject*` in signatures are borrowed unless noted.
#pragma once

#include <Python.h>

#include <cstdarg>
#include <utility>

namespace tarn {

// Thrown when a Python exception is set; the entry guard turns it back into a NULL return.
struct PyErrSet {};

[[noreturn]] inline void throw_py_error() { throw PyErrSet{}; }

// Sets `type` with the message PyErr_Format makes of `format` and what follows, and throws.
[[noreturn]] inline void throw_py_error(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw_py_error();
}

class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // Safe on itself: the pointer is taken out before the old one is released.
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a reference the caller owns (may be NULL).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Takes over a reference from an API call; NULL means a Python error is set.
  static Ref steal_or_throw(PyObject* p) {
    if (p == nullptr) throw_py_error();
    return Ref(p);
  }
  // Adds a reference to a borrowed pointer (may be NULL).
  static Ref incref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership to the caller.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { Py_CLEAR(p_); }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;  // owned
};

// The pending exception, taken out of the interpreter's error indicator (owned), and put back.
class PendingError {
 public:
  static PendingError fetch() noexcept {
    PendingError e;
    e.exc_ = Ref::steal(PyErr_GetRaisedException());
    return e;
  }
  static PendingError from(Ref exc) noexcept {
    PendingError e;
    e.exc_ = std::move(exc);
    return e;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(exc_); }
  PyObject* get() const noexcept { return exc_.get(); }
  // Sets it as the current exception again (consumes it).
  void restore() noexcept { PyErr_SetRaisedException(exc_.release()); }
  Ref take() noexcept { return std::move(exc_); }

 private:
  Ref exc_;  // owned exception instance
};

// Sets the caller's pending error (if any) aside for its scope: whatever is raised meanwhile is
// dropped at its end, and the caller's error is set again.
class ErrorSetAside {
 public:
  ErrorSetAside() noexcept : outer_(PendingError::fetch()) {}
  ~ErrorSetAside() {
    PyErr_Clear();
    outer_.restore();
  }

 private:
  PendingError outer_;
};

}  // namespace tarn
