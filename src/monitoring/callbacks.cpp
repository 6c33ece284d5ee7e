// The recording callbacks of `TarnMonitor`: answer as cheaply as possible whether an event is to be
// recorded and, when it is, hand it to the engine. Nothing on the way to an excluded code's
// DISABLE answer takes a lock or allocates.
#include "monitoring/callbacks.hpp"

#include <array>
#include <atomic>

#include "binding/guard.hpp"
#include "idle_monitor/idle_filter.hpp"
#include "monitoring/admission.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/callback_tail.hpp"
#include "monitoring/engine.hpp"
#include "monitoring/event_args.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/near_end.hpp"
#include "monitoring/record_encoder.hpp"
#include "thread_hooks.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/error_reporting/stack_guard.hpp"

namespace tarn {
namespace {

struct Road {
  FrameEvent event;
  EventValueKind kind;
  StackEvent stack_event;
  bool counted;  // start, return, resume, yield: in flight, idle answers, DISABLE after a panic
};

PyObject* road(const Road& r, PyObject* self, const EventArgs& a) {
  if (monitor_of(self) == nullptr) return none().release();  // cleared by the garbage collector
  TarnMonitor& m = *monitor_of(self);
  // The tool's callbacks are changing hands: answer as the idle callbacks do.
  if (m.session_switching.load(std::memory_order_relaxed)) {
    return (r.counted ? m.idle_filter->idle_event(a.code) : none()).release();
  }
  InFlight in_flight(r.counted ? &m.in_flight : nullptr);
  const std::uint64_t token = m.activity_generation.load(std::memory_order_relaxed);
  RecordingThread& thread = m.recording_thread();
  const std::uint8_t hooks = *thread.hooks;
  if (hooks & (HOOK_WORKER | HOOK_SAVING)) {
    return m.owned_result(m.hooks_off_result(r.event, hooks, a.code), token).release();
  }
  if (m.panicked.load(std::memory_order_relaxed)) {
    if (!r.counted) return none().release();
    m.location_disabled.store(true, std::memory_order_release);
    return m.owned_result(Ref::incref(m.disable.get()), token).release();
  }
  // Assignments waiting on this thread (assignment tracking) are written by the begin step below.
  const std::uint8_t waiting = (hooks & HOOK_ASSIGNED) ? waiting_bits(m, hooks) : 0;
  CodeLookup lookup = m.local_code_metadata_of(a.code, thread);
  // Excluded code still has the thread's waiting assignments written.
  if (lookup.kind == CodeLookup::Kind::Excluded && waiting == 0) {
    if (!disableable(r.event)) return none().release();
    return m.owned_result(Ref::incref(m.disable.get()), token).release();
  }
  const std::uint64_t default_key = reinterpret_cast<std::uintptr_t>(a.code);
  MonitoringKeySource source(a.code, r.event == FrameEvent::Unwind, static_cast<std::int64_t>(a.offset));
  StackCheck stack = check_stack_with(*thread.guard, r.stack_event, default_key, &source);
  if (stack.decision == StackDecision::Skip) {
    m.stack_skips.note();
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
    PyObject* value = r.kind == EventValueKind::None ? nullptr : a.value;
    const bool omit_values = thread.guard->omit_values;
    if (lookup.kind == CodeLookup::Kind::Full && lookup.metadata->included && !lookup.metadata->plugin_named) {
      return record_included(m, thread, a.code, *lookup.metadata, r.event, value, omit_values, stack.roomy);
    }
    return m.monitor(thread, a.code, r.kind, value, r.event, &lookup, omit_values);
  });
  if (done.stopped) return none().release();
  if (begin_error && !done.to_raise) done.to_raise = std::move(begin_error);
  if (done.to_raise) {
    done.to_raise.restore();
    return nullptr;
  }
  Ref answer = std::move(done.answer);
  if (!answer) answer = none();
  // A call that will not be recorded leaves no guard entry behind (the guard holds entries only
  // near the end of the native stack).
  const bool forget = (answer.get() == m.disable.get() && r.stack_event == StackEvent::Push) ||
                      (r.event == FrameEvent::Throw &&
                       m.local_code_metadata_of(a.code).kind == CodeLookup::Kind::Excluded);
  if (forget && !thread.guard->entries.empty()) forget_entry(source.near_end_key().value_or(default_key));
  return m.owned_result(std::move(answer), token).release();
}

constexpr std::array<const char*, 2> kStartNames{"code", "_instruction_offset"};
constexpr std::array<const char*, 3> kReturnNames{"code", "_instruction_offset", "retval"};
constexpr std::array<const char*, 3> kUnwindNames{"code", "instruction_offset", "exception"};
constexpr std::array<const char*, 3> kThrowNames{"code", "_instruction_offset", "exception"};

template <std::size_t N>
PyObject* entry(const char* fname, const std::array<const char*, N>& names, const Road& r, PyObject* self,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* { return road(r, self, take_event_args(fname, names, args, nargs, kwnames)); });
}

}  // namespace

PyObject* monitor_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Call, EventValueKind::None, StackEvent::Push, true};
  return entry("monitor_pystart", kStartNames, r, self, args, nargs, kwnames);
}

PyObject* monitor_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Resume, EventValueKind::None, StackEvent::Push, true};
  return entry("monitor_pyresume", kStartNames, r, self, args, nargs, kwnames);
}

PyObject* monitor_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Return, EventValueKind::Value, StackEvent::Pop, true};
  return entry("monitor_pyreturn", kReturnNames, r, self, args, nargs, kwnames);
}

PyObject* monitor_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Yield, EventValueKind::Value, StackEvent::Pop, true};
  return entry("monitor_pyyield", kReturnNames, r, self, args, nargs, kwnames);
}

PyObject* monitor_pyunwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Unwind, EventValueKind::Exception, StackEvent::Pop, false};
  return entry("monitor_pyunwind", kUnwindNames, r, self, args, nargs, kwnames);
}

PyObject* monitor_pythrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Road r{FrameEvent::Throw, EventValueKind::Exception, StackEvent::Push, false};
  return entry("monitor_pythrow", kThrowNames, r, self, args, nargs, kwnames);
}

}  // namespace tarn
