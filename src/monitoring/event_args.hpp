// The arguments every monitoring callback takes: (code, offset[, value]), by position or keyword.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

#include "binding/args.hpp"
#include "binding/guard.hpp"

namespace tarn {

struct EventArgs {
  PyObject* code = nullptr;   // borrowed, an exact code object
  std::uint64_t offset = 0;
  PyObject* value = nullptr;  // borrowed; null for start and resume
};

// Reads (code, offset[, value]) given by position or keyword. Throws PyErrSet.
template <std::size_t N>
EventArgs take_event_args(const char* fname, const std::array<const char*, N>& names, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> got{};
  if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) got[i] = args[i];
  } else {
    parse_args(fname, args, nargs, kwnames, names, N, got);
  }
  EventArgs out;
  out.code = got[0];
  if (Py_TYPE(out.code) != &PyCode_Type) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'code' must be a code object, not %.200s", fname,
                 Py_TYPE(out.code)->tp_name);
    throw_py_error();
  }
  PyObject* offset = got[1];
  if (PyLong_CheckExact(offset)) {
    out.offset = PyLong_AsUnsignedLongLong(offset);
  } else {
    Ref index = check(PyNumber_Index(offset));
    out.offset = PyLong_AsUnsignedLongLong(index.get());
  }
  if (out.offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_py_error();
  if constexpr (N == 3) out.value = got[2];
  return out;
}

}  // namespace tarn
