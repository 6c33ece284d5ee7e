// Building the core from what both front ends read of their configuration, the switches of its
// start time, its errors, and what it owns as the garbage collector sees it; and which trace it
// records now (TraceIdentity).
#include "recorder/recorder.hpp"

#include <cmath>
#include <limits>

#include "binding/guard.hpp"
#include "storage/os_error.hpp"
#include "storage/resident_budget.hpp"
#include "frames/ids.hpp"
#include "frames/thread_id.hpp"
#include "storage/metadata.hpp"
#include "storage/trace_name.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

[[noreturn]] void value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  throw_py_error();
}

boost::unordered_flat_set<std::string> trace_point_names(PyObject* config) {
  boost::unordered_flat_set<std::string> names;
  Ref on_return;
  try {
    Ref points = dict_entry(config, "trace_points");
    if (points && PyDict_Check(points.get())) on_return = dict_entry(points.get(), "on_return");
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  if (!on_return || !PyList_Check(on_return.get())) return names;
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

// `flush_subtree_mb` as found in the configuration dictionary (NULL: absent). Throws PyErrSet.
std::optional<std::uint64_t> resolve_flush_subtree_bytes(PyObject* value) {
  constexpr const char* kBad = "flush_subtree_mb must be a non-negative number or false";
  if (value == nullptr) return kDefaultFlushSubtreeBytes;
  if (value == Py_None || value == Py_False) return std::nullopt;
  if (value == Py_True) {
    value_error("flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the "
                "threshold");
  }
  const double mb = PyFloat_AsDouble(value);
  if (mb == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    value_error(kBad);
  }
  if (std::isnan(mb) || std::isinf(mb) || mb < 0) value_error(kBad);
  const double bytes = mb * 1024.0 * 1024.0;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (bytes > kTwoTo64) value_error("flush_subtree_mb is too large for this platform");
  if (bytes >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);  // toward zero; -0.0 gives 0
}

}  // namespace

Recorder::Recorder() : code_([this](std::uintptr_t code) { forget_code(code); }) {}

Ref Recorder::filters_entry(PyObject* config_dict) {
  Ref filters;
  try {
    filters = dict_entry(config_dict, "filters");
  } catch (const PyErrSet&) {
    PyErr_Clear();
    panic("config.get(\"filters\") should not raise.");
  }
  if (filters.get() == Py_None) filters.reset();
  return filters;
}

void Recorder::read_flush_subtree(PyObject* config_dict) {
  Ref flush_mb = dict_entry(config_dict, "flush_subtree_mb");
  settings_.flush_subtree_bytes_ = resolve_flush_subtree_bytes(flush_mb.get());
  // The flush pre-check threshold: a margin below the flush threshold (0 for one under 1 MiB).
  const std::optional<std::uint64_t>& bytes = settings_.flush_subtree_bytes_;
  if (bytes && *bytes >= 1048576) {
    const std::uint64_t margin = std::max<std::uint64_t>(*bytes / 8, 67108864);
    settings_.flush_precheck_ = *bytes > margin ? *bytes - margin : 0;
  }
}

void Recorder::read_trace_points(PyObject* config_dict) {
  settings_.trace_points_ = trace_point_names(config_dict);
  if (!settings_.trace_points_.empty()) {
    // Imported now, so a trace point never imports (a forked child may inherit an import's lock);
    // a failure is met again, and logged, at the first trace point.
    if (!Ref::steal(PyImport_ImportModule("tarn.monitoring"))) PyErr_Clear();
  }
}

void Recorder::set_up(RecorderSetup setup) {
  const double started = tarn::timestamp();
  capture_.begin(TraceCapture::for_trace(setup.db_path, setup.first_trace_id, started));
  identity_.begin(std::move(setup.first_trace_id), std::move(setup.current_name), started);
  settings_.db_path_ = std::move(setup.db_path);
  settings_.source_ = std::move(setup.source);
  settings_.configured_name_ = std::move(setup.name);
  settings_.creating_thread_key_ = ThreadKey{current_thread_serial(), get_thread_id(setup.creating_thread)};
  settings_.serializer_ = serializer_state();
  settings_.serial_ = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  settings_.one_trace_per_test_ = setup.one_trace_per_test;
  settings_.rules_ = setup.rules;
  // A save never imports: a forked child may inherit an import lock held by a thread it lacks.
  import_save_modules();
  if (Ref db = Ref::steal(PyImport_ImportModule("tarn.db"))) {
    saves_.set_companion_lock(Ref::steal(PyObject_GetAttrString(db.get(), "_in_use")));
  }
  PyErr_Clear();  // a companion without one: the sequence's own lock alone
}

std::unique_ptr<ThreadRecording> Recorder::make_thread_recording() {
  return std::make_unique<ThreadRecording>(capture_.interning_context(interning_), settings_.serializer(),
                                           settings_.lightweight_repr() ? kLightweightRepr : 0,
                                           settings_.max_value_bytes());
}

void Recorder::set_timestamp(double value) {
  identity_.set_timestamp(value);
  const std::string id = identity_.own_ids().first;
  // Let go of here, outside the locks: a streaming capture that never wrote removes its file.
  CaptureRef gone = capture_.replace_if_unused(TraceCapture::for_trace(settings_.db_path(), id, value));
}

void Recorder::forget_code(std::uintptr_t code) noexcept {
  // This runs inside some object's deallocation: whatever error is in flight there stays as it is.
  ErrorSetAside aside;
  try {
    const bool cached = code_.forget(code);
    forget_front_end_code(code);
    // Threads that remember the code object's answer forget it, contexts in use too: a thread in the
    // middle of an event holds only answers of code objects that are alive.
    if (cached) threads_.for_each_context([&](ThreadContext& t) { t.forget_answer(code); });
  } catch (...) {
    // A poisoned cache is not used again.
  }
}

void Recorder::check_trace_id(const std::string& id) {
  if (is_valid_trace_id(id)) return;
  set_invalid_trace_id(InvalidTraceId(id));
  throw_py_error();
}

void Recorder::log_error(PyObject* error) noexcept { log_warning_text(kUnexpectedExceptionWarning, error); }

void Recorder::log_event_error(PyObject* error, PyObject*, FrameEvent, const CodeMetadata&) noexcept {
  log_error(error);
}

void Recorder::report_capture_failure(const CaptureFailure& failure) noexcept { warn_capture_failure_once(failure); }

int Recorder::traverse(visitproc visit, void* arg) {
  // Never waits: a lock held elsewhere leaves its part unreported this time, which only keeps
  // objects alive until a later collection. Not reported, as they can close no cycle: exact str and
  // bytes kept by value interning.
  int r = 0;
  settings_.config().for_each([&](std::string_view, PyObject* value) {
    if (r == 0 && value != nullptr) r = visit(value, arg);
  });
  if (r == 0) r = plugins_.traverse(visit, arg);
  if (r == 0) r = threads_.traverse(visit, arg);
  if (r == 0) r = code_.traverse(visit, arg);
  return r;
}

void TraceIdentity::begin(std::string first_trace_id, std::optional<std::string> name, double timestamp) {
  auto state = state_.lock();
  state->timestamp = timestamp;
  state->root_trace_id = first_trace_id;
  state->trace_id = std::move(first_trace_id);
  state->process = ProcessForkGeneration::capture();
  state->name = std::move(name);
}

std::pair<std::string, std::string> TraceIdentity::own_ids() {
  auto state = state_.lock();
  if (!state->process.is_current()) {
    // A forked child records a trace of its own: its flushed traces name it as their root.
    std::string fresh = tarn::trace_id();
    state->trace_id = fresh;
    state->root_trace_id = std::move(fresh);
    state->process = state->process.current_like();
  }
  return {state->trace_id, state->root_trace_id};
}

std::string TraceIdentity::id_ignoring_poison() { return state_.lock_ignoring_poison()->trace_id; }
std::string TraceIdentity::root_id_ignoring_poison() { return state_.lock_ignoring_poison()->root_trace_id; }

double TraceIdentity::timestamp() { return state_.lock()->timestamp; }
void TraceIdentity::set_timestamp(double value) { state_.lock()->timestamp = value; }

double TraceIdentity::start_test(const std::string& fresh, const std::optional<std::string>& configured_name) {
  auto state = state_.lock();
  state->trace_id = fresh;
  state->root_trace_id = fresh;
  state->name = configured_name;
  return state->timestamp;
}

std::optional<std::string> store_trace_name(FrameStore& store) {
  if (!store.name_index().disabled()) return store.name_index().name(store.frame_count());
  std::optional<std::string> none;
  return resolve_trace_name_in(none, &store, false);
}

std::optional<std::string> TraceIdentity::trace_name_for(std::map<ThreadKey, FrameStore>& stores,
                                                         const ThreadKey& creating_thread) {
  auto state = state_.lock();
  if (!state->name) {
    // Without the creating thread's store (no observations) the cached name stays empty.
    if (auto it = stores.find(creating_thread); it != stores.end()) state->name = store_trace_name(it->second);
  }
  return state->name;
}

std::optional<std::string> TraceIdentity::trace_name_for(FrameStore& run, const ThreadKey& key,
                                                         const ThreadKey& creating_thread,
                                                         std::optional<std::string> store_name) {
  auto state = state_.lock();
  std::optional<std::string>& slot = state->name;
  if (slot) return slot;
  if (key == creating_thread && store_name) {
    slot = std::move(store_name);
    return slot;
  }
  return resolve_trace_name_in(slot, &run, false);
}

std::optional<std::string> TraceIdentity::cached_name() { return state_.lock()->name; }

}  // namespace tarn
