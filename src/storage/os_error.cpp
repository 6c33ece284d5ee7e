#include "storage/os_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "storage/resident_budget.hpp"
#include "errors/error_reporting.hpp"

namespace tarn {
namespace {

// type(errno, message) or, with a path, type(errno, message, path).
void set_with_errno(PyObject* type, int err, const std::string& message, const std::string& path = {}) noexcept {
  PyObject* args =
      path.empty() ? Py_BuildValue("(is)", err, message.c_str())
                   : Py_BuildValue("(isN)", err, message.c_str(),
                                   PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (args == nullptr) return;
  PyErr_SetObject(type, args);
  Py_DECREF(args);
}

PyObject* writer_circuit_open(PyObject*, PyObject*) {
  return guard([]() -> PyObject* { return Ref::incref(writer_circuit_flag() ? Py_True : Py_False).release(); });
}

// `_rename_no_replace(source, target)`: moves a file, never replacing one at `target`
// (FileExistsError then). A file system that cannot rename so gets a link and an unlink: a kill
// between them leaves one file under two names. Errors are OSErrors naming the paths, as `os`'s own.
PyObject* rename_no_replace(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_Format(PyExc_TypeError, "_rename_no_replace() takes 2 arguments (%zd given)", nargs);
      throw_py_error();
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(args[0], &converted)) throw_py_error();
    Ref source = Ref::steal(converted);
    if (!PyUnicode_FSConverter(args[1], &converted)) throw_py_error();
    Ref target = Ref::steal(converted);
    const char* from = PyBytes_AS_STRING(source.get());
    const char* to = PyBytes_AS_STRING(target.get());
    int failed = 0;
    int err = 0;
    bool unlinking = false;
    Py_BEGIN_ALLOW_THREADS
    failed = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    err = errno;
    if (failed != 0 && (err == EINVAL || err == ENOSYS || err == ENOTSUP)) {
      failed = ::link(from, to);
      err = errno;
      if (failed == 0) {
        unlinking = true;
        failed = ::unlink(from);
        err = errno;
      }
    }
    Py_END_ALLOW_THREADS
    if (failed != 0) {
      errno = err;
      Ref source_text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(from, PyBytes_GET_SIZE(source.get())));
      Ref target_text = unlinking ? Ref() : Ref::steal(PyUnicode_DecodeFSDefaultAndSize(to, PyBytes_GET_SIZE(target.get())));
      if (!source_text || (!unlinking && !target_text)) throw_py_error();
      PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source_text.get(), target_text.get());
      throw_py_error();
    }
    return Ref::incref(Py_None).release();
  });
}

}  // namespace

PyMethodDef kRenameNoReplaceDef = {
    "_rename_no_replace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rename_no_replace)),
    METH_FASTCALL,
    "_rename_no_replace(source, target)\n--\n\nMoves a file without replacing one at the target."};

void set_python_io_error(const IoError& e) noexcept {
  switch (e.kind()) {
    case IoKind::BrokenPipe:
      return set_with_errno(PyExc_BrokenPipeError, EPIPE, e.message());
    case IoKind::TimedOut:
      return set_with_errno(PyExc_TimeoutError, ETIMEDOUT, e.message());
    case IoKind::Os:
      // OSError(errno, text) picks the errno's subclass (ENOSPC stays OSError, ENOENT a FileNotFoundError).
      return set_with_errno(PyExc_OSError, e.os_errno(), e.message(), e.path());
    default:
      PyErr_SetString(PyExc_OSError, e.message().c_str());
  }
}

void set_plain_os_error(const IoError& e) noexcept {
  // The text may name a path, which need not be valid UTF-8.
  const std::string text = e.display();
  PyObject* message = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (message == nullptr) return;
  PyErr_SetObject(PyExc_OSError, message);
  Py_DECREF(message);
}

void set_invalid_trace_id(const InvalidTraceId& e) noexcept {
  PyObject* id = PyUnicode_DecodeUTF8(e.id().data(), static_cast<Py_ssize_t>(e.id().size()), "replace");
  if (id == nullptr) return;
  PyErr_Format(PyExc_ValueError, "invalid trace id %R: expected \"trc_\" and 26 Crockford base-32 characters", id);
  Py_DECREF(id);
}

void set_capture_os_error(TraceCapture& capture, const IoError& error) {
  const std::string text = capture.final_path() + ": " + capture.failure_cause(error).display();
  // Paths are bytes: decoded as the file system's names are, so any path can be reported.
  PyErr_SetObject(PyExc_OSError, fs_text(text).get());
}

void log_failed_save(const std::string& trace_id, PyObject* error) {
  log_warning_text("Failed to save trace " + trace_id + " to file: " + display_error(error), nullptr);
}

void warn_capture_failure_once(const CaptureFailure& failure) noexcept {
  TraceCapture& capture = *failure.capture();
  if (!capture.claim_failure_report()) return;
  try {
    set_capture_os_error(capture, failure);
    PendingError error = PendingError::fetch();
    log_failed_save(capture.trace_id(), error.get());
  } catch (...) {
    // A poisoned capture lock or a failed text: the failure itself stays untold.
    PyErr_Clear();
  }
}

PyMethodDef kWriterCircuitOpenDef = {
    "writer_circuit_open", writer_circuit_open, METH_NOARGS,
    "writer_circuit_open()\n--\n\nTrue once the trace writer circuit breaker has opened in this process."};

}  // namespace tarn
