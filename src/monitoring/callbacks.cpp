// The recording callbacks of `TarnMonitor`: answer as cheaply as possible whether an event is to be
// recorded and, when it is, hand it to the core. Nothing on the way to an excluded code's DISABLE
// answer takes a lock or allocates.
#include "monitoring/callbacks.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/admission.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/callback_tail.hpp"
#include "monitoring/event_args.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/near_end.hpp"
#include "recorder/plugin_route.hpp"
#include "recorder/record_event.hpp"
#include "recorder/thread_hooks.hpp"
#include "errors/error_reporting.hpp"
#include "errors/stack_guard.hpp"

namespace tarn {
namespace {

struct EventCallback {
  FrameEvent event;
  StackEvent stack_event;
  bool counted;  // start, return, resume, yield: in flight, idle answers, DISABLE after a panic
};

// A plugin's error: at an exit one that reaches the program is passed on once the exit is
// recorded; near the end of the native stack one that stays here is logged and the others asked;
// anything else ends the event (logged by the error arm, or raised).
PluginErrorAction plugin_rule(FrameEvent event, PyObject*, PyObject* error, bool omit_values) {
  const bool reaches = reaches_program(error);
  if ((event == FrameEvent::Return || event == FrameEvent::Unwind) && reaches) return PluginErrorAction::Remember;
  if (omit_values && !reaches) return PluginErrorAction::Log;
  return PluginErrorAction::Fail;
}
void log_plugin_error(const CodeMetadata&, PyObject*, FrameEvent, PyObject* error) noexcept {
  log_warning_text(kUnexpectedExceptionWarning, error);
}
constexpr PluginErrorRule kPluginRule{plugin_rule, log_plugin_error};

// An error that must reach the program, met after the event's records were stored (a flush, a trace
// point): a yield goes on (logged); after any other event the frame's exit records nothing more.
// Answers None for the yield; throws PyErrSet otherwise.
Ref answer_after_store(TarnMonitor& m, ThreadContext& t, FrameEvent event, PendingError error) {
  if (reaches_program(error.get())) {
    if (event == FrameEvent::Yield) {
      m.log_error(error.get());
      return Ref();
    }
    exit_recorded(t, event);
  }
  error.restore();
  throw_py_error();
}

// An event the road does not take: plugins, code without a template, frames it cannot read.
Ref record_off_road(TarnMonitor& m, ThreadContext& t, PyObject* code, CodeMetadata& metadata, FrameEvent event,
                    PyObject* value, bool omit_values) {
  PyObject* frame = running_frame(code);
  PyObject* plugin_value = (omit_values || value == nullptr) ? Py_None : value;
  OffRoadOutcome out = tarn::record_off_road(m, t, frame, metadata, event, value, plugin_value, omit_values, kPluginRule);
  if (out.failed) {
    out.failed.restore();
    throw_py_error();
  }
  if (out.nothing_applies) {
    if (!disableable(event)) return Ref();
    // The idle filter tells code with a file name apart by its name; code without one it cannot.
    if (metadata.filename.empty()) m.location_disabled.store(true, std::memory_order_release);
    return Ref::incref(m.disable.get());
  }
  if (out.store_error) return answer_after_store(m, t, event, std::move(out.store_error));
  if (out.remembered) {
    if (out.recorded) exit_recorded(t, event);
    out.remembered.restore();
    throw_py_error();
  }
  if (!out.recorded && !metadata.recorded() && frame != nullptr) {
    if (!disableable(event)) return Ref();
    m.location_disabled.store(true, std::memory_order_release);
    return Ref::incref(m.disable.get());
  }
  return Ref();
}

// The answer to an event the road has ended with `status` (whatever it did). Throws PyErrSet (the
// event's error), CaptureFailure or Panic.
Ref after_road(TarnMonitor& m, ThreadContext& t, PyObject* code, CodeMetadata& metadata, FrameEvent event,
               PyObject* value, bool omit_values, RoadStatus status, std::exception_ptr& fault) {
  switch (status) {
    case RoadStatus::Recorded:
    case RoadStatus::NotRecorded:
      return Ref();
    case RoadStatus::Raised:
      throw_py_error();
    case RoadStatus::RaisedAfterStore:
      return answer_after_store(m, t, event, PendingError::fetch());
    case RoadStatus::Faulted:
      std::rethrow_exception(fault);
    case RoadStatus::FrameWriter:
      break;
  }
  return record_off_road(m, t, code, metadata, event, value, omit_values);
}

// The one way an event of code with metadata is recorded: the event road, or off it. Throws PyErrSet
// (the event's error), CaptureFailure or Panic.
Ref record(TarnMonitor& m, ThreadContext& t, PyObject* code, CodeMetadata& metadata, FrameEvent event,
           PyObject* value, bool omit_values, bool roomy) {
  std::exception_ptr fault;
  const RoadStatus status = metadata.on_the_road()
                                ? record_event(m, t, code, metadata, nullptr, event, value, omit_values, roomy, fault)
                                : RoadStatus::FrameWriter;
  return after_road(m, t, code, metadata, event, value, omit_values, status, fault);
}

// The callback's answer once its recording step has ended: None, DISABLE, or null with the error
// to raise set. `answer` null means None.
PyObject* answer_event(TarnMonitor& m, ThreadContext& thread, const EventCallback& r, PyObject* code,
                       MonitoringKeySource& source, std::uint64_t default_key, std::uint64_t token,
                       StepOutcome done) {
  if (done.stopped) return none().release();
  if (done.to_raise) {
    done.to_raise.restore();
    return nullptr;
  }
  Ref answer_object = std::move(done.answer);
  if (!answer_object) answer_object = none();
  // A call that will not be recorded leaves no guard entry behind (the guard holds entries only
  // near the end of the native stack).
  const bool forget = (answer_object.get() == m.disable.get() && r.stack_event == StackEvent::Push) ||
                      (r.event == FrameEvent::Throw && m.code_answer(code) == &kExcludedCodeAnswer);
  if (forget && !thread.guard->entries.empty()) forget_entry(source.near_end_key().value_or(default_key));
  return m.owned_result(std::move(answer_object), token).release();
}

PyObject* on_event(const EventCallback& r, PyObject* self, const EventArgs& a) {
  if (monitor_of(self) == nullptr) return none().release();  // cleared by the garbage collector
  // Python code this event runs (a repr, a signal handler) may stop the recording and drop the last
  // reference to the monitor: the callback keeps it alive until it has answered.
  const Ref keep = Ref::incref(self);
  TarnMonitor& m = *monitor_of(self);
  // The tool's callbacks are changing hands: answer as the idle callbacks do.
  if (m.status().session_switching()) {
    return (r.counted ? m.idle_filter->idle_event(a.code) : none()).release();
  }
  InFlight in_flight(r.counted ? &m.in_flight : nullptr);
  const std::uint64_t token = m.activity_generation.load(std::memory_order_relaxed);
  ThreadContext& thread = m.thread_context();
  const std::uint8_t hooks = *thread.hooks;
  if (hooks & (HOOK_WORKER | HOOK_SAVING)) {
    return m.owned_result(m.hooks_off_result(r.event, hooks, a.code), token).release();
  }
  if (m.status().panicked()) {
    if (!r.counted) return none().release();
    m.location_disabled.store(true, std::memory_order_release);
    return m.owned_result(Ref::incref(m.disable.get()), token).release();
  }
  // Assignments waiting on this thread (assignment tracking) are written by the begin step below.
  const std::uint8_t waiting = (hooks & HOOK_ASSIGNED) ? waiting_bits(m, hooks) : 0;
  void* answer = m.code_answer(a.code, thread);
  // Excluded code still has the thread's waiting assignments written.
  if (answer == &kExcludedCodeAnswer && waiting == 0) {
    if (!disableable(r.event)) return none().release();
    return m.owned_result(Ref::incref(m.disable.get()), token).release();
  }
  const std::uint64_t default_key = reinterpret_cast<std::uintptr_t>(a.code);
  MonitoringKeySource source(a.code, r.event == FrameEvent::Unwind, static_cast<std::int64_t>(a.offset));
  StackCheck stack = check_stack_with(*thread.guard, r.stack_event, default_key, &source);
  if (stack.decision == StackDecision::Skip) {
    m.status().stack_skips().note();
    return none().release();
  }
  // The begin step (assignments.cpp) runs before the record is begun, so nothing it stores lands
  // in the middle of it. Its answer ends the callback; an error of it that must reach the program
  // keeps a return or yield from being recorded, and after any other event is raised unless the
  // record raises one of its own.
  PendingError begin_error;
  StepOutcome done = run_recording_step(m, stack.token, [&]() -> Ref {
    if (waiting != 0) [[unlikely]] {
      BeginOutcome begun = begin_callback(m, thread, r.event, waiting);
      if (begun.answer) return std::move(begun.answer);
      if (begun.error && (r.event == FrameEvent::Return || r.event == FrameEvent::Yield)) {
        begun.error.restore();
        throw_py_error();
      }
      begin_error = std::move(begun.error);
    }
    PyObject* value = value_kind_of(r.event) == EventValueKind::None ? nullptr : a.value;
    const bool omit_values = thread.guard->omit_values;
    CodeMetadata* metadata = answer != nullptr ? recorded_metadata(answer) : nullptr;
    std::shared_ptr<CodeMetadata> owned;  // metadata the cache could not keep, held for the event
    if (answer == nullptr) metadata = m.resolve_code(a.code, owned);
    if (metadata == nullptr) return disableable(r.event) ? Ref::incref(m.disable.get()) : Ref();
    return record(m, thread, a.code, *metadata, r.event, value, omit_values, stack.roomy);
  });
  if (!done.stopped && begin_error && !done.to_raise) done.to_raise = std::move(begin_error);
  return answer_event(m, thread, r, a.code, source, default_key, token, std::move(done));
}

// Whether an event's offset is a compact non-negative int, as the interpreter gives it; its value
// is read only where it is used (`plain_offset`).
inline bool offset_is_plain(PyObject* offset) noexcept {
  if (Py_TYPE(offset) != &PyLong_Type) return false;
  const auto* number = reinterpret_cast<PyLongObject*>(offset);
  return PyUnstable_Long_IsCompact(number) && PyUnstable_Long_CompactValue(number) >= 0;
}
inline std::int64_t plain_offset(PyObject* offset) noexcept {
  return static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(offset)));
}

// The rest of an event the fast path handed to the road, once the road has ended otherwise than
// recorded or not: as the recording step of `on_event` would have ended it. What the fast path had
// at hand is read again here from the callback's arguments (the interpreter's, alive until it
// answers), so that the fast path keeps few values alive across the road (fewer registers to save
// on every event, in GCC 12's code).
template <std::size_t N>
[[gnu::cold]] [[gnu::noinline]] PyObject* after_fast_road(const EventCallback& r, PyObject* self,
                                                         PyObject* const* args, CodeMetadata& metadata,
                                                         std::uint64_t token, RoadStatus status) noexcept {
  TarnMonitor& m = *monitor_of(self);  // kept by `self`, which the fast path holds
  PyObject* const code = args[0];
  const std::int64_t offset = plain_offset(args[1]);
  PyObject* const value = N == 3 ? args[2] : nullptr;
  return guard([&]() -> PyObject* {
    ThreadContext& t = m.thread_context();  // the one the road had: this thread's, made
    std::exception_ptr fault = std::exchange(t.road_fault, nullptr);
    const std::uint64_t default_key = reinterpret_cast<std::uintptr_t>(code);
    MonitoringKeySource source(code, r.event == FrameEvent::Unwind, offset);
    std::optional<OmittingValues> no_token;
    StepOutcome done = run_recording_step(
        m, no_token, [&]() -> Ref { return after_road(m, t, code, metadata, r.event, value, false, status, fault); });
    return answer_event(m, t, r, code, source, default_key, token, std::move(done));
  });
}

template <std::size_t N>
PyObject* entry(const char* fname, const std::array<const char*, N>& names, const EventCallback& r, PyObject* self,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// An event as the interpreter delivers it (arguments by position, a code object, a plain offset) of
// recorded code on the road, on a thread with its context at hand, no hook bit, roomy stack: handed
// straight to the road. Anything else takes `entry`, the general way.
template <FrameEvent E, std::size_t N>
[[gnu::always_inline]] inline PyObject* fast_event(const EventCallback& r, const char* fname,
                                                   const std::array<const char*, N>& names, PyObject* self,
                                                   PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  TarnMonitor* m = monitor_of(self);
  // No keywords and exactly N arguments, in one test.
  if ((reinterpret_cast<std::uintptr_t>(kwnames) | static_cast<std::uintptr_t>(nargs ^ static_cast<Py_ssize_t>(N))) !=
          0 ||
      m == nullptr) [[unlikely]] {
    return entry(fname, names, r, self, args, nargs, kwnames);
  }
  PyObject* const code = args[0];
  ThreadContext* t = m->fast_thread_context();
  // The recorder's closing word and the thread's hook byte in one test: a panic, a session
  // switch, an unknown frame layout or any hook bit takes the general way.
  if (Py_TYPE(code) != &PyCode_Type || !offset_is_plain(args[1]) || t == nullptr ||
      (m->status().road_closed() | *t->hooks) != 0 || !stack_is_roomy(*t->guard, stack_here())) [[unlikely]] {
    return entry(fname, names, r, self, args, nargs, kwnames);
  }
  void* const answer = m->code_answer(code, *t);
  if (answer == nullptr || answer == &kExcludedCodeAnswer || !static_cast<CodeMetadata*>(answer)->on_the_road())
      [[unlikely]] {
    return entry(fname, names, r, self, args, nargs, kwnames);
  }
  CodeMetadata& metadata = *static_cast<CodeMetadata*>(answer);
  PyObject* const value = N == 3 ? args[2] : nullptr;
  // Python code the record runs (a repr, a signal handler) may stop the recording and drop the
  // last reference to the monitor: kept alive until the callback has answered.
  Py_INCREF(self);
  const std::uint64_t token = m->activity_generation.load(std::memory_order_relaxed);
  PyObject* out;
  {
    InFlight in_flight(r.counted ? &m->in_flight : nullptr);
    const RoadStatus status = record_running_event<E>(*m, *t, code, metadata, value);
    if (status == RoadStatus::Recorded || status == RoadStatus::NotRecorded) [[likely]] {
      out = Py_None;  // immortal: the reference the caller drops was never counted
    } else {
      out = after_fast_road<N>(r, self, args, metadata, token, status);
    }
  }
  Py_DECREF(self);
  return out;
}

constexpr std::array<const char*, 2> kStartNames{"code", "_instruction_offset"};
constexpr std::array<const char*, 3> kReturnNames{"code", "_instruction_offset", "retval"};
constexpr std::array<const char*, 3> kUnwindNames{"code", "instruction_offset", "exception"};
constexpr std::array<const char*, 3> kThrowNames{"code", "_instruction_offset", "exception"};

template <std::size_t N>
[[gnu::noinline]] PyObject* entry(const char* fname, const std::array<const char*, N>& names, const EventCallback& r,
                                  PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* { return on_event(r, self, take_event_args(fname, names, args, nargs, kwnames)); });
}

}  // namespace

PyObject* monitor_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Call, StackEvent::Push, true};
  return fast_event<FrameEvent::Call>(r, "monitor_pystart", kStartNames, self, args, nargs, kwnames);
}

PyObject* monitor_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Resume, StackEvent::Push, true};
  return fast_event<FrameEvent::Resume>(r, "monitor_pyresume", kStartNames, self, args, nargs, kwnames);
}

PyObject* monitor_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Return, StackEvent::Pop, true};
  return fast_event<FrameEvent::Return>(r, "monitor_pyreturn", kReturnNames, self, args, nargs, kwnames);
}

PyObject* monitor_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Yield, StackEvent::Pop, true};
  return fast_event<FrameEvent::Yield>(r, "monitor_pyyield", kReturnNames, self, args, nargs, kwnames);
}

PyObject* monitor_pyunwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Unwind, StackEvent::Pop, false};
  return fast_event<FrameEvent::Unwind>(r, "monitor_pyunwind", kUnwindNames, self, args, nargs, kwnames);
}

PyObject* monitor_pythrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr EventCallback r{FrameEvent::Throw, StackEvent::Push, false};
  return fast_event<FrameEvent::Throw>(r, "monitor_pythrow", kThrowNames, self, args, nargs, kwnames);
}

}  // namespace tarn
