// Argument parsing for METH_FASTCALL | METH_KEYWORDS entry points.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "binding/guard.hpp"

// Such an entry point as a method table takes it, and the table's flags for it.
#define TARN_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

namespace tarn {

inline constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The arguments `names` were given (borrowed pointers, NULL when not given), from positional and
// keyword arguments; the first `required` names must be given. Throws PyErrSet with CPython-like
// messages.
template <std::size_t N>
std::array<PyObject*, N> parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    const std::array<const char*, N>& names, std::size_t required) {
  std::array<PyObject*, N> out{};
  if (static_cast<std::size_t>(nargs) > N) {
    throw_py_error(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, N, N == 1 ? "" : "s",
                   nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const std::string_view kname = str_utf8(key, "keyword");
    std::size_t slot = N;
    for (std::size_t j = 0; j < N; ++j) {
      if (kname == names[j]) {
        slot = j;
        break;
      }
    }
    if (slot == N) throw_py_error(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    if (out[slot] != nullptr) throw_py_error(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
    out[slot] = args[nargs + k];
  }
  for (std::size_t j = 0; j < required; ++j) {
    if (out[j] == nullptr) {
      throw_py_error(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, names[j], j + 1);
    }
  }
  return out;
}

// A `bool` argument: exactly True or False.
inline bool bool_arg(const char* fname, const char* name, PyObject* value, bool dflt) {
  if (value == nullptr) return dflt;
  if (!PyBool_Check(value)) {
    throw_py_error(PyExc_TypeError, "%s() argument '%s' must be bool, not %.200s", fname, name,
                   Py_TYPE(value)->tp_name);
  }
  return value == Py_True;
}

}  // namespace tarn
