/*
 * Hands finished traces to the Python tarn.db module. save_trace_metadata records the metadata of
 * a capture already written to disk, while save_v3_container_bytes passes a whole in-memory
 * container as a single chunk. Both import the module on every call, pass db_path as a
 * pathlib.Path and the rest as keyword arguments, and throw through check or check_status at the
 * first failing step.
 */
#include "utils/trace_persistence/store_db.hpp"

#include <Python.h>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "trace_container/capture.hpp"
#include "trace_container/file_lock.hpp"

namespace tarn {
namespace {

Ref str_from(std::string_view s) {
  // Invalid UTF-8 in s makes the decode fail, and check then throws.
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The path as the OS names it, also when that is not valid UTF-8.
Ref path_object(std::string_view db_path) {
  Ref pathlib = check(PyImport_ImportModule("pathlib"));
  Ref path_type = check(PyObject_GetAttr(pathlib.get(), py_name<"Path">()));
  Ref text = fs_text(db_path);
  return check(PyObject_CallOneArg(path_type.get(), text.get()));
}

}  // namespace

void save_trace_metadata(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout,
                         bool ignore_errors) {
  // The published container stays in use until this store has ended, stored or not.
  struct Stored {
    std::string path;
    // The destructor runs on every exit, including a throw from any check below, so stored(path)
    // is called whether or not the metadata call succeeded.
    ~Stored() { stored(path); }
  } published{TraceCapture::final_path_for(db_path, trace_id)};
  Ref db = check(PyImport_ImportModule("tarn.db"));
  Ref path = path_object(db_path);
  Ref kwargs = check(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "db_path", path.get()));
  check_status(PyDict_SetItemString(kwargs.get(), "ignore_errors", ignore_errors ? Py_True : Py_False));
  check_status(PyDict_SetItemString(kwargs.get(), "created_at", Py_None));
  Ref timeout_obj = check(PyLong_FromUnsignedLongLong(timeout));
  check_status(PyDict_SetItemString(kwargs.get(), "timeout", timeout_obj.get()));
  Ref fn = check(PyObject_GetAttr(db.get(), py_name<"_save_trace_metadata">()));
  Ref args = check(PyTuple_New(1));
  // PyTuple_SET_ITEM steals the reference, so release hands ownership to the tuple; the new
  // tuple's slot is NULL until this line fills it.
  PyTuple_SET_ITEM(args.get(), 0, str_from(trace_id).release());
  // The returned value is unused; only a raised exception matters, which check turns into a throw.
  Ref result = check(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

void save_v3_container_bytes(std::string_view trace_id, std::string_view container, std::string_view db_path,
                             std::uint64_t timeout) {
  Ref db = check(PyImport_ImportModule("tarn.db"));
  Ref path = path_object(db_path);
  Ref bytes = check(PyBytes_FromStringAndSize(container.data(), static_cast<Py_ssize_t>(container.size())));
  Ref chunks = check(PyTuple_New(1));
  // The whole container is a single bytes item inside the chunk tuple.
  PyTuple_SET_ITEM(chunks.get(), 0, bytes.release());
  Ref kwargs = check(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "db_path", path.get()));
  // ignore_errors is fixed to True here, whereas save_trace_metadata takes it from its caller.
  check_status(PyDict_SetItemString(kwargs.get(), "ignore_errors", Py_True));
  Ref timeout_obj = check(PyLong_FromUnsignedLongLong(timeout));
  check_status(PyDict_SetItemString(kwargs.get(), "timeout", timeout_obj.get()));
  Ref fn = check(PyObject_GetAttr(db.get(), py_name<"save_v3_trace_chunks">()));
  Ref args = check(PyTuple_New(2));
  PyTuple_SET_ITEM(args.get(), 0, str_from(trace_id).release());
  // Positional arguments are the trace id and the chunk tuple; PyTuple_SET_ITEM steals both
  // references.
  PyTuple_SET_ITEM(args.get(), 1, chunks.release());
  Ref result = check(PyObject_Call(fn.get(), args.get(), kwargs.get()));
}

}  // namespace tarn
