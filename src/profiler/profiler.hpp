// The profile-hook front end: `TarnProfiler`, the recording core driven by the interpreter's
// per-thread profile hook. What is its own: the profile function (calls and returns) and its
// answers to the interpreter (0, or -1 with an error for the program), the warning it logs, its
// registration on the registering thread and on threads started later, and being built from the
// companion's profiler object. Everything it records goes through the core, which also applies its
// rules for errors (FrontEndRules).
#pragma once

#include <Python.h>

#include <memory>

#include "recorder/recorder.hpp"

namespace tarn {

struct TarnProfiler final : Recorder {
  // Builds the profiler from the companion package's profiler object (borrowed). Throws PyErrSet,
  // or Panic for a broken environment.
  static std::unique_ptr<TarnProfiler> new_from_python(PyObject* profiler);

  // The warning of an event's error that stays inside the recorder: the event it met, with the
  // frame's file, code name and locals (callback.cpp).
  void log_event_error(PyObject* error, PyObject* frame, FrameEvent event,
                       const CodeMetadata& metadata) noexcept override;

 private:
  TarnProfiler() = default;
};

// ---- Python object ---------------------------------------------------------------------------

struct PyTarnProfiler {
  PyObject_HEAD
  TarnProfiler* profiler;  // owned; null once the garbage collector cleared the object
};

// The class, made once (borrowed; NULL with an error set on failure).
PyTypeObject* tarn_profiler_type();
// The class once made (one per process, never freed), for the callback's type check.
inline PyTypeObject* g_tarn_profiler_type = nullptr;
// The profiler behind a `TarnProfiler` object, or null for any other object or a cleared one.
inline TarnProfiler* profiler_of(PyObject* obj) noexcept {
  if (obj == nullptr || Py_TYPE(obj) != g_tarn_profiler_type) return nullptr;
  return reinterpret_cast<PyTarnProfiler*>(obj)->profiler;
}

// The profile function and the do-nothing one (the interpreter's profile-function signature).
int profile_callback(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;
int noop_profile(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) noexcept;
// Removes the profile function from the calling thread, keeping `obj` alive across the call.
void stop_profiling_current_thread(PyObject* obj) noexcept;

extern PyMethodDef kRegisterProfilerDef;
extern PyMethodDef kRegisterNoopProfilerDef;

}  // namespace tarn
