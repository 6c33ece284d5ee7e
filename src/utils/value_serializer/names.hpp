// Interned name strings made once per call site and kept for the life of the process, so hot
// lookups and method calls never build their name again.
#pragma once

#include <Python.h>

// An immortal interned str for a string literal (borrowed).
#define TARN_NAME(literal)                                            \
  ([]() noexcept -> PyObject* {                                       \
    static PyObject* const interned = PyUnicode_InternFromString(literal); \
    return interned;                                                  \
  }())
