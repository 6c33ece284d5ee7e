// Storage errors at the Python boundary.
#pragma once

#include <Python.h>

#include "binding/guard.hpp"
#include "storage/capture.hpp"
#include "storage/io_error.hpp"

namespace tarn {

// Sets the matching OSError subclass: BrokenPipeError and TimeoutError for those kinds, the
// errno's own subclass for an operating-system error, OSError(message) otherwise.
void set_python_io_error(const IoError& error) noexcept;
// Sets a plain OSError whose single argument is the message.
void set_plain_os_error(const IoError& error) noexcept;
// Sets ValueError for a trace id that may not name a file.
void set_invalid_trace_id(const InvalidTraceId& error) noexcept;

// `guard` that also turns storage errors into their Python exceptions.
template <class F>
PyObject* storage_guard(F&& body) noexcept {
  return guard([&]() -> PyObject* {
    try {
      return body();
    } catch (const IoError& e) {
      set_python_io_error(e);
      throw_py_error();
    } catch (const InvalidTraceId& e) {
      set_invalid_trace_id(e);
      throw_py_error();
    }
  });
}

// Sets the plain OSError of a capture's storage failure met as `error`: the container's path and
// the first cause the capture met (a full disk rather than "trace writer failed").
void set_capture_os_error(TraceCapture& capture, const IoError& error);
// Logs "Failed to save trace {trace_id} to file: {error's display form}": the one line a failed
// capture gives, whether recording or its save met the failure first.
void log_failed_save(const std::string& trace_id, PyObject* error);
// Logs a capture's storage failure met while recording, unless the capture's failure was reported
// already; its save then tells nothing more.
void warn_capture_failure_once(const CaptureFailure& failure) noexcept;

extern PyMethodDef kWriterCircuitOpenDef;
// `_tarn._rename_no_replace(source, target)`, the companion's one way to move a container.
extern PyMethodDef kRenameNoReplaceDef;

}  // namespace tarn
