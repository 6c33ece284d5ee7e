// The locals value of a frame record: the frame's locals as a dictionary the record may keep,
// with comprehension iterators and "__builtins__" handled.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace tarn {

// A dictionary that is either the writer's own or the frame's unchanged one (copied before any
// change). Throws PyErrSet for interpreter errors; panics when "__builtins__" cannot be looked up or
// removed.
Ref record_locals(PyObject* frame);

// Whether `code` is a comprehension's whose first local is its ".0" argument. Throws PyErrSet.
bool takes_comprehension_argument(PyObject* code);

// A comprehension's ".0" as recorded: itself when an iterator, else (it would be consumed, or be
// huge) its base object representation. A new reference, or null with an error set.
PyObject* comprehension_argument(PyObject* value) noexcept;

}  // namespace tarn
