// Reads of the interpreter's private frame and code layout (CPython 3.15), all in one unit
// (interp_internals.cpp): every private field the module reads is named there, and every layout
// fact other units rely on is a constant here, pinned there by a compile-time check. Every
// function checks at run time that the interpreter is the version these reads were built for and
// answers "unknown" (or no answer) otherwise, so callers fall back to the public interfaces.
#pragma once

#include <Python.h>

#include <cstddef>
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

// ---- the interpreter's own frame stack ----

// An interpreter frame (opaque outside interp_internals.cpp).
struct InterpreterFrame;

// The interpreter frame behind a frame object; null when it has none or the layout is unknown.
InterpreterFrame* interpreter_frame(PyFrameObject* frame) noexcept;
// The frame below it on the same thread; null at the bottom.
InterpreterFrame* previous_frame(InterpreterFrame* frame) noexcept;
// What it runs (a code object, or None for the interpreter's own entry frames), borrowed; null
// when its reference holds no object.
PyObject* frame_executable(InterpreterFrame* frame) noexcept;
// Its first fast local, borrowed; null when unset or not an object.
PyObject* frame_first_local(InterpreterFrame* frame) noexcept;
// The frame object made for it, if any (borrowed).
PyFrameObject* frame_object_of(InterpreterFrame* frame) noexcept;

// ---- code-object layout checked again at run time by the line-table probe ----

// Byte offsets in a code object: file name, name, qualified name and line table in consecutive
// words from here; the weak-reference list; the monitoring data; and the fixed size.
inline constexpr std::size_t kCodeFileNameOffset = 112;
inline constexpr std::size_t kCodeWeakListOffset = 144;
inline constexpr std::size_t kCodeMonitoringOffset = 176;
inline constexpr std::size_t kCodeBasicSize = 208;
// Byte offsets in the code's monitoring data.
inline constexpr std::size_t kMonitoringLinesOffset = 104;
inline constexpr std::size_t kMonitoringLineToolsOffset = 112;

}  // namespace tarn
