/*
 * Each function here makes one DbCall: it imports `tarn.db`, builds a keyword dict that starts
 * with db_path as a pathlib.Path, adds the call's own keywords (timeout, ignore_errors,
 * created_at, keep_files), and calls one module function with the trace id and at most one more
 * positional argument. Paths that the module answers are turned back into file-system strings by
 * fs_path.
 */
#include "storage/store_db.hpp"

#include <Python.h>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "storage/capture.hpp"
#include "storage/file_lock.hpp"

namespace tarn {
namespace {

// One call into `tarn.db`: the module imported first, then the keywords in the order they are set,
// "db_path" (a pathlib.Path) first.
class DbCall {
 public:
  explicit DbCall(std::string_view db_path) : db_(check(PyImport_ImportModule("tarn.db"))) {
    Ref pathlib = check(PyImport_ImportModule("pathlib"));
    Ref path_type = check(PyObject_GetAttr(pathlib.get(), py_name<"Path">()));
    // The path as the OS names it, also when that is not valid UTF-8.
    Ref text = fs_text(db_path);
    Ref path = check(PyObject_CallOneArg(path_type.get(), text.get()));
    kwargs_ = check(PyDict_New());
    set("db_path", path.get());
  }
  void set(const char* key, PyObject* value) { check_status(PyDict_SetItemString(kwargs_.get(), key, value)); }
  void set_timeout(std::uint64_t timeout) {
    Ref value = check(PyLong_FromUnsignedLongLong(timeout));
    set("timeout", value.get());
  }
  // `function`(trace_id, *more); answers its result.
  Ref call(PyObject* function, std::string_view trace_id, Ref more = Ref()) {
    Ref fn = check(PyObject_GetAttr(db_.get(), function));
    // The tuple has room for `more` only when it is given; PyTuple_SET_ITEM steals a reference, so
    // each item is released into the tuple rather than kept by its Ref.
    Ref args = check(PyTuple_New(more ? 2 : 1));
    PyTuple_SET_ITEM(args.get(), 0, new_str(trace_id).release());
    if (more) PyTuple_SET_ITEM(args.get(), 1, more.release());
    return check(PyObject_Call(fn.get(), args.get(), kwargs_.get()));
  }

 private:
  Ref db_;
  Ref kwargs_;
};

}  // namespace

std::optional<std::string> save_trace_metadata(std::string_view trace_id, std::string_view db_path,
                                               std::uint64_t timeout, bool ignore_errors) {
  // The published container stays in use until this store has ended, stored or not.
  struct Stored {
    std::string path;
    // Runs when the function leaves, also when a call below throws, so stored(path) is reached on
    // every way out.
    ~Stored() { stored(path); }
  } published{TraceCapture::final_path_for(db_path, trace_id)};
  DbCall call(db_path);
  call.set("ignore_errors", ignore_errors ? Py_True : Py_False);
  call.set("created_at", Py_None);
  call.set_timeout(timeout);
  Ref aside = call.call(py_name<"_save_trace_metadata">(), trace_id);
  // A result that is not a str answers no path; a str is the path of the container set aside.
  if (!PyUnicode_Check(aside.get())) return std::nullopt;
  return fs_path(aside.get(), "the path of a container set aside");
}

bool store_set_aside(std::string_view trace_id, const std::string& path, std::string_view db_path,
                     std::uint64_t timeout) {
  DbCall call(db_path);
  call.set_timeout(timeout);
  Ref stored_now = call.call(py_name<"_store_set_aside">(), trace_id, fs_text(path));
  // PyObject_IsTrue gives -1 on error, which check_status turns into the thrown error; otherwise
  // it gives 1 or 0 for the module's answer.
  const int yes = PyObject_IsTrue(stored_now.get());
  check_status(yes);
  return yes != 0;
}

std::string set_aside(std::string_view trace_id, std::string_view db_path) {
  DbCall call(db_path);
  Ref aside = call.call(py_name<"_set_aside">(), trace_id);
  return fs_path(aside.get(), "the path of a container set aside");
}

void withdraw_trace(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout, bool keep_files) {
  DbCall call(db_path);
  call.set_timeout(timeout);
  // keep_files is passed only when true, so otherwise the module's own default applies.
  if (keep_files) call.set("keep_files", Py_True);
  call.call(py_name<"_withdraw_trace">(), trace_id);
}

void save_v3_container_bytes(std::string_view trace_id, std::string_view container, std::string_view db_path,
                             std::uint64_t timeout) {
  DbCall call(db_path);
  // The whole container is copied into one bytes object and sent as a one-item tuple of chunks.
  Ref bytes = check(PyBytes_FromStringAndSize(container.data(), static_cast<Py_ssize_t>(container.size())));
  Ref chunks = check(PyTuple_New(1));
  PyTuple_SET_ITEM(chunks.get(), 0, bytes.release());
  call.set("ignore_errors", Py_True);
  call.set_timeout(timeout);
  call.call(py_name<"save_v3_trace_chunks">(), trace_id, std::move(chunks));
}

}  // namespace tarn
