// Interned name strings (attribute, method and key names), made once per process on first use and
// never released, so hot lookups never build their name again. The one way to have a name.
#pragma once

#include <Python.h>

#include <cstddef>

#include "binding/ref.hpp"

namespace tarn {

template <std::size_t N>
struct NameLiteral {
  char text[N];
  constexpr NameLiteral(const char (&s)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// Borrowed interned str; null with the error set when it cannot be made (memory exhausted), in
// which case the next call tries again.
template <NameLiteral L>
PyObject* py_name_or_null() noexcept {
  static PyObject* name = nullptr;  // owned for the life of the process
  if (name == nullptr) name = PyUnicode_InternFromString(L.text);
  return name;
}

// The tuple of one keyword name a vectorcall passes, made and kept like the name itself.
template <NameLiteral L>
PyObject* py_kwnames_or_null() noexcept {
  static PyObject* names = nullptr;  // owned for the life of the process
  if (names == nullptr) {
    PyObject* name = py_name_or_null<L>();
    if (name != nullptr) names = PyTuple_Pack(1, name);
  }
  return names;
}

// The same; throws PyErrSet instead of answering null.
template <NameLiteral L>
PyObject* py_name() {
  PyObject* name = py_name_or_null<L>();
  if (name == nullptr) throw_py_error();
  return name;
}

}  // namespace tarn
