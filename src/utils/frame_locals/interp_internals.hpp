// Reads of the interpreter's private frame and code layout (CPython 3.15). Every function checks at
// run time that the interpreter is the version these reads were built for and answers "unknown"
// (or no answer) otherwise, so callers fall back to the public interfaces.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/ref.hpp"

namespace tarn {

// The frame object's own stored line (set by tracers and debuggers; 0 when none).
int frame_stored_lineno(PyFrameObject* frame) noexcept;

// Whether the code currently carries per-line monitoring instrumentation (either line table of its
// monitoring data is present). True when the layout is unknown, so callers never trust a stale
// native table.
bool code_has_line_instrumentation(PyCodeObject* code) noexcept;

// A new dictionary of the frame's locals read straight from its fast locals; no answer (empty
// Ref, no error set) when the frame does not qualify; throws PyErrSet on an interpreter error.
Ref fast_locals_dict(PyObject* frame);

// Byte offsets the line-table probe validates against the running interpreter.
inline constexpr std::size_t kCodeMonitoringOffset = 176;
inline constexpr std::size_t kMonitoringLinesOffset = 104;
inline constexpr std::size_t kMonitoringLineToolsOffset = 112;

}  // namespace tarn
