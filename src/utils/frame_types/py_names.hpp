// Interned attribute names, created once per process on first use and never released.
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

// Borrowed interned str; throws PyErrSet when it cannot be made.
template <NameLiteral L>
PyObject* py_name() {
  static PyObject* name = nullptr;
  if (name == nullptr) {
    name = PyUnicode_InternFromString(L.text);
    if (name == nullptr) throw_py_error();
  }
  return name;
}

}  // namespace tarn
