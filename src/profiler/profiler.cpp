// Building a `TarnProfiler` from the companion package's profiler object and its configuration,
// and what the profiler owns as the garbage collector sees it.
#include "profiler/profiler.hpp"

#include "binding/guard.hpp"
#include "trace_container/io_error.hpp"
#include "trace_container/os_error.hpp"
#include "utils/frame_types/thread_id.hpp"
#include "utils/trace_persistence/metadata.hpp"

namespace tarn {
namespace {

Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// The text of a `str` attribute (with `or_none`, None gives nothing); TypeError for anything else.
std::optional<std::string> str_attr(PyObject* obj, const char* name, bool or_none = false) {
  Ref value = attr(obj, name);
  if (or_none && value.get() == Py_None) return std::nullopt;
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "profiler.%s: '%.200s' object cannot be converted to 'PyString'", name,
                 Py_TYPE(value.get())->tp_name);
    throw_py_error();
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &len);
  if (text == nullptr) throw_py_error();
  return std::string(text, static_cast<std::size_t>(len));
}

bool bool_attr(PyObject* obj, const char* name) {
  Ref value = attr(obj, name);
  if (!PyBool_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "profiler.%s: '%.200s' object cannot be converted to 'PyBool'", name,
                 Py_TYPE(value.get())->tp_name);
    throw_py_error();
  }
  return value.get() == Py_True;
}

// Looks `key` up in a dict without running Python code; a lookup error is left set.
Ref dict_lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* out = nullptr;
  failed = PyDict_GetItemStringRef(dict, key, &out) < 0;
  return Ref::steal(out);
}

}  // namespace

std::unique_ptr<TarnProfiler> TarnProfiler::new_from_python(PyObject* profiler) {
  std::unique_ptr<TarnProfiler> p(new TarnProfiler());
  Ref config = attr(profiler, "config");
  p->config = Config::from_dict(config.get());  // a TypeError for anything but a dict

  bool failed = false;
  Ref filters = dict_lookup(config.get(), "filters", failed);
  if (failed) {
    PyErr_Clear();
    panic("config.get(\"filters\") should not raise.");
  }
  if (filters.get() == Py_None) filters.reset();

  // Checked where it enters: it names the trace's file in `raw/`.
  std::string first_trace_id = *str_attr(profiler, "trace_id");
  if (!is_valid_trace_id(first_trace_id)) {
    set_invalid_trace_id(InvalidTraceId(first_trace_id));
    throw_py_error();
  }

  Ref threading = check(PyImport_ImportModule("threading"));
  p->current_thread = attr(threading.get(), "current_thread");
  Ref registering_thread = check(PyObject_CallNoArgs(p->current_thread.get()));

  Ref flush_mb = dict_lookup(config.get(), "flush_subtree_mb", failed);
  if (failed) throw_py_error();
  p->flush_subtree_bytes = resolve_flush_subtree_bytes(flush_mb.get());

  Ref db_path = check(PyObject_Str(attr(profiler, "db_path").get()));
  Py_ssize_t len = 0;
  const char* db_text = PyUnicode_AsUTF8AndSize(db_path.get(), &len);
  if (db_text == nullptr) throw_py_error();
  p->db_path.assign(db_text, static_cast<std::size_t>(len));
  if (p->db_path.find('\0') != std::string::npos) {
    // Every path made from it would silently stop at the NUL.
    PyErr_SetString(PyExc_ValueError, "profiler.db_path must not contain a null character");
    throw_py_error();
  }

  p->capture_timestamp = tarn::timestamp();
  *p->trace_capture.lock() = TraceCapture::for_trace(p->db_path, first_trace_id, p->capture_timestamp);
  p->process = ProcessForkGeneration::capture();  // registers the fork handler once per process

  p->one_trace_per_test = bool_attr(profiler, "one_trace_per_test");
  p->configured_trace_name = str_attr(profiler, "trace_name", true);
  *p->trace_name.lock() = str_attr(profiler, "trace_name", true);
  p->source = *str_attr(profiler, "source");

  p->include_frames = load_filters(filters.get(), "include_frames");
  p->ignore_frames = load_filters(filters.get(), "ignore_frames");
  *p->plugins.lock() = load_plugins(config.get());
  p->registering_thread_key = ThreadKey{current_thread_serial(), get_thread_id(registering_thread.get())};

  p->sqlite_busy_timeout = config_u64(p->config, "sqlite_busy_timeout", kDefaultSqliteBusyTimeout);
  p->lightweight_repr = config_bool(p->config, "lightweight_repr");
  p->serializer = serializer_state();
  p->omit_return_locals = config_bool(p->config, "omit_return_locals");
  p->max_value_bytes = resolve_max_value_bytes(config.get());
  p->exact_tracking_threshold = flush_precheck_threshold(p->flush_subtree_bytes);

  *p->trace_id.lock() = first_trace_id;
  *p->root_trace_id.lock() = std::move(first_trace_id);
  // A save never imports: a forked child may inherit an import lock held by a thread it lacks.
  import_save_modules();
  return p;
}

void TarnProfiler::reset_subtree_tracking() {
  subtree_generation.fetch_add(1, std::memory_order_acq_rel);
  auto open = open_subtrees.lock();
  auto names = flushing.lock();
  open->clear();
  names->clear();
}

int TarnProfiler::traverse(visitproc visit, void* arg) {
  // Never waits: a lock held elsewhere leaves its part unreported this time, which only keeps
  // objects alive until a later collection. Not reported, as they can close no cycle: exact str and
  // bytes kept by value interning.
  int r = 0;
  auto report = [&](PyObject* object) {
    if (r == 0 && object != nullptr) r = visit(object, arg);
  };
  report(current_thread.get());
  config.for_each([&](std::string_view, PyObject* value) { report(value); });
  if (auto plugin_map = plugins.try_lock()) {
    for (const auto& [co_name, processors] : **plugin_map) {
      for (const auto& processor : processors) {
        if (r == 0) r = processor->traverse(visit, arg);
      }
    }
  }
  if (auto objects = thread_objects.try_lock()) {
    for (const auto& [key, thread] : **objects) report(thread.get());
  }
  threads.try_for_each([&](ProfilerThread& t) {
    report(t.cached.thread.get());
    t.call_frames.for_each_frame(report);
  });
  if (auto cache = code_metadata.try_lock()) {
    for (const auto& [address, entry] : (*cache)->entries) report(entry.keep_alive.get());
  }
  if (r == 0) r = path_cache.traverse(visit, arg);
  return r;
}

}  // namespace tarn
