// Building a `TarnMonitor` from the companion package's configuration, and the state switches the
// Python surface makes on it (activity, start time).
#include "monitoring/monitor.hpp"

#include <cmath>
#include <limits>

#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "idle_monitor/idle_filter.hpp"
#include "monitoring/near_end.hpp"
#include "utils/frame_locals/interp_internals.hpp"
#include "utils/frame_path/line_probe.hpp"
#include "utils/frame_types/thread_id.hpp"
#include "utils/trace_persistence/metadata.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }
Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// Looks `key` up in a dict without running Python code; a lookup error is left set.
Ref dict_lookup(PyObject* dict, const char* key, bool& failed) {
  PyObject* out = nullptr;
  failed = PyDict_GetItemStringRef(dict, key, &out) < 0;
  return Ref::steal(out);
}

// The frames running on some thread of the interpreter now (their interpreter frames, with the
// code each runs): each thread's current frame and its callers. Throws PyErrSet.
boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> running_frames() {
  boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> out;
  // The interpreter's own snapshot: it walks the thread list under the lock that guards it.
  Ref sys = import("sys");
  Ref current = check(PyObject_CallMethodNoArgs(sys.get(), py_name<"_current_frames">()));
  if (!PyDict_Check(current.get())) {
    PyErr_SetString(PyExc_TypeError, "sys._current_frames() must return a dict");
    throw_py_error();
  }
  Py_ssize_t pos = 0;
  PyObject* thread_id;
  PyObject* top;
  while (PyDict_Next(current.get(), &pos, &thread_id, &top)) {
    if (!PyFrame_Check(top)) continue;
    Ref frame = Ref::incref(top);
    while (frame) {
      auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
      out.emplace(reinterpret_cast<std::uintptr_t>(frame.get()), nullptr);
      if (InterpreterFrame* running = interpreter_frame(f)) {
        out.insert_or_assign(reinterpret_cast<std::uintptr_t>(running), frame_executable(running));
      }
      frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
  }
  return out;
}

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw_py_error();
}

boost::unordered_flat_set<std::string> read_trace_points(PyObject* config) {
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
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &len);
    if (text == nullptr) {  // lone surrogates: not a name any code can carry
      PyErr_Clear();
      continue;
    }
    names.emplace(text, static_cast<std::size_t>(len));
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

std::unique_ptr<TarnMonitor> TarnMonitor::create(std::string db_path, PyObject* config, std::string source,
                                                 bool one_trace_per_test, std::optional<std::string> name) {
  std::unique_ptr<TarnMonitor> m(new TarnMonitor());
  m->config = Config::from_dict(config);

  Ref sys = import("sys");
  Ref threading = import("threading");
  Ref monitoring = attr(sys.get(), "monitoring");

  const std::uint8_t probe = co_monitoring::state();
  if (probe == co_monitoring::kNotRun || probe == co_monitoring::kInconclusive) co_monitoring::run_check(probe);

  Ref dis = import("dis");
  // Read now, so a callback near the end of the native stack never imports; a failure is retried there.
  (void)prefix_end_opcodes();
  m->disable = attr(monitoring.get(), "DISABLE");
  m->current_thread = attr(threading.get(), "current_thread");
  Ref creating_thread = check(PyObject_CallNoArgs(m->current_thread.get()));

  m->omit_return_locals = config_bool(m->config, "omit_return_locals");
  m->max_value_bytes = resolve_max_value_bytes(config);
  m->line_events = config_bool(m->config, "line_events");
  m->lightweight_repr = config_bool(m->config, "lightweight_repr");
  m->sqlite_busy_timeout = config_u64(m->config, "sqlite_busy_timeout", kDefaultSqliteBusyTimeout);

  bool failed = false;
  Ref filters = dict_lookup(config, "filters", failed);
  if (failed) {
    PyErr_Clear();
    panic("config.get(\"filters\") should not raise.");
  }
  if (filters.get() == Py_None) filters.reset();

  *m->plugins.lock() = load_plugins(config);
  m->trace_points = read_trace_points(config);
  if (!m->trace_points.empty()) {
    // Imported now, so a trace point never imports (a forked child may inherit an import's lock);
    // a failure is met again, and logged, at the first trace point.
    if (!Ref::steal(PyImport_ImportModule("tarn.monitoring"))) PyErr_Clear();
  }
  m->include_finders = load_filters(filters.get(), "include_frames");
  m->ignore_finders = load_filters(filters.get(), "ignore_frames");

  m->idle_filter = IdleFilter::make(m->include_finders, m->ignore_finders, *m->plugins.lock(), m->disable.get());

  Ref flush_mb = dict_lookup(config, "flush_subtree_mb", failed);
  if (failed) throw_py_error();
  m->flush_subtree_bytes = resolve_flush_subtree_bytes(flush_mb.get());

  std::string first_trace_id = tarn::trace_id();
  const double started = tarn::timestamp();
  *m->timestamp.lock() = started;
  *m->trace_capture.lock() = TraceCapture::for_trace(db_path, first_trace_id, started);
  *m->trace_id.lock() = first_trace_id;
  *m->root_trace_id.lock() = std::move(first_trace_id);
  m->db_path = std::move(db_path);
  m->source = std::move(source);

  m->configured_name = name;
  *m->cached_trace_name.lock() = std::move(name);
  m->creating_thread_key = ThreadKey{current_thread_serial(), get_thread_id(creating_thread.get())};
  m->getframe = attr(sys.get(), "_getframe");
  m->serializer = serializer_state();
  m->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  m->session_recording->store(true, std::memory_order_release);
  m->get_instructions = attr(dis.get(), "get_instructions");
  m->flush_precheck = flush_precheck_threshold(m->flush_subtree_bytes);
  m->one_trace_per_test = one_trace_per_test;
  import_save_modules();
  return m;
}

TarnMonitor::~TarnMonitor() {
  // Hook-list entries of this monitor on every thread count as dead from now on.
  session_recording->store(false, std::memory_order_release);
}

void TarnMonitor::set_active(bool value) {
  if (value) {
    session_switching.store(false, std::memory_order_relaxed);
    session_recording->store(true, std::memory_order_release);
    stack_skips.reset();
    activity_generation.fetch_add(1, std::memory_order_relaxed);
    active.store(true, std::memory_order_release);
  } else {
    activity_generation.fetch_add(1, std::memory_order_relaxed);
    active.store(false, std::memory_order_release);
    interning.release_repr_reuse();
    // Frames still open would otherwise keep their locals for the monitor's life.
    forget_open_frames(false);
  }
}

void TarnMonitor::forget_open_frames(bool keep_running) {
  boost::unordered_flat_map<std::uintptr_t, PyObject*, PtrHash> running;
  if (keep_running) {
    try {
      running = running_frames();
    } catch (const PyErrSet&) {
      PyErr_Clear();  // nothing is let go this time; the next save tries again
      return;
    }
  }
  auto ended = [&](std::uint64_t key) { return !keep_running || !running.contains(key); };
  // An interpreter frame's entry names its frame only while that frame runs the entry's code.
  auto entry_ended = [&](PyObject* frame, InterpreterFrame* interpreter_frame, PyObject* code) {
    if (interpreter_frame == nullptr) return ended(frame_key(frame));
    if (!keep_running) return true;
    auto it = running.find(frame_key(interpreter_frame));
    return it == running.end() || it->second != code;
  };
  std::vector<CallFrames> released;  // frames let go once every slot is left
  // Recording has stopped: the pending assignments go with the frames they hold.
  std::vector<PendingInstruction> dropped_assignments;
  recording.for_each_idle([&](RecordingThread& t) {
    released.push_back(t.calls.take_if(entry_ended));
    t.ids.retain([&](std::uint64_t key) { return !ended(key); });
    if (!keep_running) {
      PendingInstruction& p = t.pending;
      dropped_assignments.push_back(PendingInstruction{std::exchange(p.pending, std::nullopt),
                                                       std::exchange(p.stack, {}), {}, std::exchange(p.held, {})});
    }
  });
  // Not waited for: this may run inside a processor's callable (a signal handler that stops
  // recording), which holds the map. Ids left now still go at their frames' final exits.
  if (!keep_running) {
    if (auto plugin_map = plugins.try_lock()) {
      for (const auto& [co_name, processors] : **plugin_map) {
        for (const auto& processor : processors) processor->forget_frames();
      }
    }
  }
}

int TarnMonitor::traverse(visitproc visit, void* arg) {
  // Never waits: a lock held elsewhere leaves its part unreported this time, which only keeps
  // objects alive until a later collection. Not reported, as they can close no cycle: exact str and
  // bytes kept by value interning, and the idle filter's DISABLE object (a static object, and the
  // filter may be shared).
  int r = 0;
  auto report = [&](PyObject* object) {
    if (r == 0 && object != nullptr) r = visit(object, arg);
  };
  report(current_thread.get());
  report(getframe.get());
  report(get_instructions.get());
  report(disable.get());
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
  // Pending assignments hold their frames and code objects.
  recording.try_for_each([&](RecordingThread& t) {
    t.calls.for_each_frame(report);
    auto entry = [&](const InstructionData& e) {
      report(e.frame.get());
      report(e.code.get());
    };
    if (t.pending.pending) entry(*t.pending.pending);
    for (const InstructionData& e : t.pending.stack) entry(e);
  });
  if (auto cache = code_metadata.try_lock()) {
    for (const auto& [address, entry] : **cache) report(entry.keep_alive.get());
  }
  if (r == 0) r = path_cache.traverse(visit, arg);
  return r;
}

void TarnMonitor::sweep_thread_slots() {
  recording.sweep();
  interning.sweep_threads();
}

void TarnMonitor::set_timestamp(double value) {
  *timestamp.lock() = value;
  std::string id = *trace_id.lock();
  CaptureRef fresh = TraceCapture::for_trace(db_path, id, value);
  CaptureRef old;
  {
    auto registry = frames_registry.lock();
    if (!registry->empty()) return;  // a thread already records into the current capture
    auto slot = trace_capture.lock();
    old = std::exchange(*slot, std::move(fresh));
  }
  // `old` ends here, outside the locks: a streaming capture that never wrote removes its file.
}

}  // namespace tarn
