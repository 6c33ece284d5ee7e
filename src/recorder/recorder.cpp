// Building the core from what both front ends read of their configuration, the switches of its
// start time, its errors, and what it owns as the garbage collector sees it.
#include "recorder/recorder.hpp"

#include <cmath>
#include <limits>

#include "binding/guard.hpp"
#include "storage/os_error.hpp"
#include "storage/resident_budget.hpp"
#include "frames/thread_id.hpp"
#include "storage/metadata.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

// Looks `key` up in a dict without running Python code; a lookup error is left set.
Ref dict_lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* out = nullptr;
  failed = PyDict_GetItemStringRef(dict, key, &out) < 0;
  return Ref::steal(out);
}

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw_py_error();
}

boost::unordered_flat_set<std::string> trace_point_names(PyObject* config) {
  boost::unordered_flat_set<std::string> names;
  bool failed = false;
  Ref points = dict_lookup(config, "trace_points", failed);
  if (failed || !points || !PyDict_Check(points.get())) {
    PyErr_Clear();
    return names;
  }
  Ref on_return = dict_lookup(points.get(), "on_return", failed);
  if (failed || !on_return || !PyList_Check(on_return.get())) {
    PyErr_Clear();
    return names;
  }
  // A copy: the companion package may change the list while we walk it.
  Ref items = check(PyList_GetSlice(on_return.get(), 0, PY_SSIZE_T_MAX));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) continue;
    try {
      names.emplace(str_utf8(item, nullptr));
    } catch (const PyErrSet&) {
      PyErr_Clear();  // lone surrogates: not a name any code can carry
    }
  }
  return names;
}

}  // namespace

std::uint64_t flush_precheck_threshold(std::optional<std::uint64_t> flush_subtree_bytes) noexcept {
  if (!flush_subtree_bytes || *flush_subtree_bytes < 1048576) return 0;
  const std::uint64_t bytes = *flush_subtree_bytes;
  const std::uint64_t margin = std::max<std::uint64_t>(bytes / 8, 67108864);
  return bytes > margin ? bytes - margin : 0;
}

std::optional<std::uint64_t> resolve_flush_subtree_bytes(PyObject* value) {
  constexpr const char* kBad = "flush_subtree_mb must be a non-negative number or false";
  if (value == nullptr) return kDefaultFlushSubtreeBytes;
  if (value == Py_None || value == Py_False) return std::nullopt;
  if (value == Py_True) {
    value_error("flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the "
                "threshold");
  }
  double mb;
  if (PyFloat_CheckExact(value)) {
    mb = PyFloat_AS_DOUBLE(value);
  } else {
    mb = PyFloat_AsDouble(value);
    if (mb == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      value_error(kBad);
    }
  }
  if (std::isnan(mb) || std::isinf(mb) || (mb < 0 && mb != 0)) value_error(kBad);
  const double bytes = mb * 1024.0 * 1024.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (bytes > kTwoTo64) value_error("flush_subtree_mb is too large for this platform");
  if (bytes >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);  // toward zero; -0.0 gives 0
}

void Recorder::read_config(PyObject* config_dict) { config = Config::from_dict(config_dict); }

Ref Recorder::filters_entry(PyObject* config_dict) {
  bool failed = false;
  Ref filters = dict_lookup(config_dict, "filters", failed);
  if (failed) {
    PyErr_Clear();
    panic("config.get(\"filters\") should not raise.");
  }
  if (filters.get() == Py_None) filters.reset();
  return filters;
}

Ref Recorder::read_current_thread() {
  Ref threading = check(PyImport_ImportModule("threading"));
  current_thread = check(PyObject_GetAttrString(threading.get(), "current_thread"));
  return check(PyObject_CallNoArgs(current_thread.get()));
}

void Recorder::read_flush_subtree(PyObject* config_dict) {
  bool failed = false;
  Ref flush_mb = dict_lookup(config_dict, "flush_subtree_mb", failed);
  if (failed) throw_py_error();
  flush_subtree_bytes = resolve_flush_subtree_bytes(flush_mb.get());
  flush_precheck = flush_precheck_threshold(flush_subtree_bytes);
}

void Recorder::read_plugins(PyObject* config_dict) { *plugins.lock() = load_plugins(config_dict); }

void Recorder::read_trace_points(PyObject* config_dict) {
  trace_points = trace_point_names(config_dict);
  if (!trace_points.empty()) {
    // Imported now, so a trace point never imports (a forked child may inherit an import's lock);
    // a failure is met again, and logged, at the first trace point.
    if (!Ref::steal(PyImport_ImportModule("tarn.monitoring"))) PyErr_Clear();
  }
}

void Recorder::read_filter_finders(PyObject* filters) {
  include_finders = load_filters(filters, "include_frames");
  ignore_finders = load_filters(filters, "ignore_frames");
}

void Recorder::set_up(RecorderSetup setup) {
  const double started = tarn::timestamp();
  *timestamp.lock() = started;
  *trace_capture.lock() = TraceCapture::for_trace(setup.db_path, setup.first_trace_id, started);
  *trace_id.lock() = setup.first_trace_id;
  *root_trace_id.lock() = std::move(setup.first_trace_id);
  trace_id_process = ProcessForkGeneration::capture();
  db_path = std::move(setup.db_path);
  source = std::move(setup.source);
  configured_name = std::move(setup.name);
  *cached_trace_name.lock() = std::move(setup.current_name);
  creating_thread_key = ThreadKey{current_thread_serial(), get_thread_id(setup.creating_thread)};
  serializer = serializer_state();
  serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  one_trace_per_test = setup.one_trace_per_test;
  rules = setup.rules;
  // A save never imports: a forked child may inherit an import lock held by a thread it lacks.
  import_save_modules();
  if (Ref db = Ref::steal(PyImport_ImportModule("tarn.db"))) {
    saves.set_companion_lock(Ref::steal(PyObject_GetAttrString(db.get(), "_in_use")));
  }
  PyErr_Clear();  // a companion without one: the sequence's own lock alone
}

Recorder::~Recorder() = default;

std::pair<std::string, std::string> Recorder::own_trace_ids() {
  auto id = trace_id.lock();
  auto root = root_trace_id.lock();
  if (!trace_id_process.is_current()) {
    // A forked child records a trace of its own: its flushed traces name it as their root.
    std::string fresh = tarn::trace_id();
    *id = fresh;
    *root = std::move(fresh);
    trace_id_process = trace_id_process.current_like();
  }
  return {*id, *root};
}

void Recorder::set_timestamp(double value) {
  *timestamp.lock() = value;
  const std::string id = own_trace_ids().first;
  CaptureRef fresh = TraceCapture::for_trace(db_path, id, value);
  CaptureRef old;
  {
    auto registry = lock_registry();
    if (!registry->empty()) return;  // a thread already records into the current capture
    auto slot = trace_capture.lock();
    old = std::exchange(*slot, std::move(fresh));
  }
  // `old` ends here, outside the locks: a streaming capture that never wrote removes its file.
}

void Recorder::log_error(PyObject* error) noexcept { log_warning_text(kUnexpectedExceptionWarning, error); }

void Recorder::report_capture_failure(const CaptureFailure& failure) noexcept { warn_capture_failure_once(failure); }

int Recorder::traverse(visitproc visit, void* arg) {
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
  if (auto seen = threads.try_lock()) {
    for (const auto& [key, thread] : **seen) report(thread.thread.get());
  }
  threads_slots.try_for_each([&](ThreadContext& t) {
    report(t.thread_object.get());
    t.calls.for_each_frame(report);
    if (t.front) t.front->for_each_reference(report);
  });
  if (auto cache = code_metadata.try_lock()) {
    for (const auto& [address, entry] : (*cache)->entries) report(entry.keep_alive.get());
  }
  if (r == 0) r = path_cache.traverse(visit, arg);
  return r;
}

}  // namespace tarn
