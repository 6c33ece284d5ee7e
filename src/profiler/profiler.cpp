// Building a `TarnProfiler` from the companion package's profiler object and its configuration.
#include "profiler/profiler.hpp"

#include "binding/guard.hpp"

namespace tarn {
namespace {

Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// The text of a `str` attribute (with `or_none`, None gives nothing); TypeError for anything else.
std::optional<std::string> str_attr(PyObject* obj, const char* name, bool or_none = false) {
  Ref value = attr(obj, name);
  if (or_none && value.get() == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    throw_py_error(PyExc_TypeError, "profiler.%s: '%.200s' object cannot be converted to 'PyString'", name,
                   Py_TYPE(value.get())->tp_name);
  }
  return std::string(str_utf8(value.get(), nullptr));
}

bool bool_attr(PyObject* obj, const char* name) {
  Ref value = attr(obj, name);
  if (!PyBool_Check(value.get())) {
    throw_py_error(PyExc_TypeError, "profiler.%s: '%.200s' object cannot be converted to 'PyBool'", name,
                   Py_TYPE(value.get())->tp_name);
  }
  return value.get() == Py_True;
}

}  // namespace

std::unique_ptr<TarnProfiler> TarnProfiler::new_from_python(PyObject* profiler) {
  std::unique_ptr<TarnProfiler> p(new TarnProfiler());
  // The companion object's attributes and the configuration's keys, in this order, so that of two
  // faulty values the first one here is the one reported.
  Ref config = attr(profiler, "config");
  p->read_config(config.get());
  Ref filters = p->filters_entry(config.get());
  // Checked where it enters: it names the trace's file in `raw/`.
  std::string first_trace_id = *str_attr(profiler, "trace_id");
  check_trace_id(first_trace_id);
  Ref creating_thread = p->read_current_thread();
  p->read_flush_subtree(config.get());
  Ref db_path_object = check(PyObject_Str(attr(profiler, "db_path").get()));
  std::string db_path = fs_path(db_path_object.get(), "profiler.db_path");
  const bool one_trace_per_test = bool_attr(profiler, "one_trace_per_test");
  std::optional<std::string> name = str_attr(profiler, "trace_name", true);
  std::optional<std::string> current_name = str_attr(profiler, "trace_name", true);
  std::string source = *str_attr(profiler, "source");
  p->read_filter_finders(filters.get());
  p->read_plugins(config.get());
  p->read_sqlite_busy_timeout();
  p->read_lightweight_repr();
  p->read_omit_return_locals();
  p->read_max_value_bytes(config.get());
  // What differs from the monitor where a user sees it: the metadata's "use_monitoring", thread
  // records of the threads that recorded since the last save, returns of frames that were running
  // when recording began, and what an error does to an event (the profile hook tells no yield
  // apart; a plugin's error that stays inside is logged; one held back for the program is its
  // answer).
  const FrontEndRules rules{.use_monitoring = false, .live_threads_span_saves = false, .record_unseen_returns = true,
                            .yields_distinguished = false, .plugin_errors_end_event = false,
                            .plugin_error_outranks_failure = true};
  p->set_up(RecorderSetup{std::move(db_path), creating_thread.get(), std::move(source), one_trace_per_test,
                          std::move(name), std::move(current_name), std::move(first_trace_id), rules});
  return p;
}

}  // namespace tarn
