// Entry guards: no C++ exception crosses into the interpreter.
//
// Every function the interpreter calls runs its body through `guard`: a `PyErrSet` means the
// Python error is already set; a `Panic` (a broken internal expectation) becomes
// `tarn._tarn.PanicException`, a BaseException subclass, carrying the panic's text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "binding/panic.hpp"
#include "binding/ref.hpp"

namespace tarn {

// The panic exception type (created once, under the interpreter lock); borrowed.
PyObject* panic_exception_type() noexcept;

// Sets PanicException(text) as the current exception.
void raise_panic(const char* text) noexcept;

// Converts the exception in flight (inside a catch block) to a Python error.
void set_error_from_current_exception() noexcept;

template <class R, class F>
R guard_or(R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return on_error;
  }
}

template <class F>
PyObject* guard(F&& body) noexcept {
  return guard_or<PyObject*>(nullptr, static_cast<F&&>(body));
}

template <class F>
int guard_int(F&& body) noexcept {
  return guard_or<int>(-1, static_cast<F&&>(body));
}

// The one way to read a str as UTF-8: `str_utf8`, or `str_utf8_escaped` for text that must be
// recorded whatever it holds. Both raise TypeError "<what> must be a str, not '<type>'" for
// anything else (with `what` null, the binding layer's conversion error "'<type>' object cannot
// be converted to 'PyString'") and throw PyErrSet.

// The UTF-8 text of `value`, valid while it lives; a str holding lone surrogates (a file name in
// another encoding, say) fails with the interpreter's UnicodeEncodeError.
std::string_view str_utf8(PyObject* value, const char* what);
// The same text made valid: each lone surrogate is written as its backslash escape ("\udc80"),
// as the value encoder writes names holding one and as a trace reader shows a string that was
// not valid UTF-8. Text that is valid UTF-8 comes out unchanged. Runs no Python code.
std::string str_utf8_escaped(PyObject* value, const char* what);

// A file system path as the OS takes it: a str's bytes in the file system encoding, with the
// lone surrogates of undecodable bytes given back as those bytes (as os.fsencode); a NUL fails
// with ValueError "<what> must not contain a null character". Throws PyErrSet.
std::string fs_path(PyObject* value, const char* what);
// The str the interpreter makes of such bytes (as os.fsdecode): fs_path of it gives them back.
// Also the one way to make a text that may hold a path (a message naming one) into a str.
Ref fs_text(std::string_view bytes);

// Process-wide state is shared by every module object of the library, so only the main
// interpreter may load it: elsewhere ImportError "module <name> does not support loading in
// subinterpreters", also in a subinterpreter of the legacy configuration, which skips the
// interpreter's own check of the module's declaration. Throws PyErrSet.
void refuse_subinterpreters(PyObject* module);

// Throws PyErrSet when `p` is NULL; otherwise an owned reference.
inline Ref check(PyObject* p) { return Ref::steal_or_throw(p); }
inline void check_status(int status) {
  if (status < 0) throw_py_error();
}

// A new str of the UTF-8 text `s`. Throws PyErrSet.
inline Ref new_str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A non-negative integer (an int, or anything with __index__) no larger than `max`; OverflowError
// (or TypeError) otherwise. Throws PyErrSet.
inline std::uint64_t unsigned_value(PyObject* value, std::uint64_t max = UINT64_MAX) {
  Ref index = check(PyNumber_Index(value));
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_py_error();
  if (n > max) throw_py_error(PyExc_OverflowError, "out of range integral type conversion attempted");
  return n;
}

// dict[key] = value; a null value is the error its making raised. Throws PyErrSet.
inline void set_item(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr || PyDict_SetItemString(dict, key, value) < 0) throw_py_error();
}

}  // namespace tarn
