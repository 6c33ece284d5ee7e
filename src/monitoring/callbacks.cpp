// The recording callbacks of `TarnMonitor`: answer as cheaply as possible whether an event is to be
// recorded and, when it is, hand it to the engine. Nothing on the way to an excluded code's
// DISABLE answer takes a lock or allocates.
#include "monitoring/callbacks.hpp"

#include <array>
#include <atomic>
#include <exception>

#include "binding/guard.hpp"
#include "idle_monitor/idle_filter.hpp"
#include "monitoring/admission.hpp"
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

// The in-flight count, put back on every way out.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>* counter) noexcept : counter_(counter) {
    if (counter_) add(1);
  }
  ~InFlight() {
    if (counter_) add(UINT64_MAX);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  // Callbacks change the count only with the interpreter lock held, whose hand-overs order them
  // (and the reader, who holds it too): a plain read and write, no locked instruction per event.
  void add(std::uint64_t delta) noexcept {
#ifdef Py_GIL_DISABLED
    counter_->fetch_add(delta, std::memory_order_relaxed);
#else
    counter_->store(counter_->load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
#endif
  }
  std::atomic<std::uint64_t>* counter_;
};

Ref none() noexcept { return Ref::incref(Py_None); }

// The first panic switches the events off and is reported once; tracing stays stopped.
void panic_arm(TarnMonitor& m, std::exception_ptr payload) noexcept {
  if (m.panicked.exchange(true)) return;
  m.disable_events();
  report_panic(std::move(payload));
  try {
    m.forget_open_frames(false);  // tracing has stopped for good
  } catch (...) {
    PyErr_Clear();
  }
}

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
  if (hooks & HOOK_ASSIGNED) drop_dead_assignments();  // no pending assignment of this monitor
  CodeLookup lookup = m.local_code_metadata_of(a.code, thread);
  if (lookup.kind == CodeLookup::Kind::Excluded) {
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
  // Tail order: the error arm (or the answer), then the omit-values flag back, then the panic
  // arm, the raise or the answer.
  Ref answer;
  PendingError to_raise;
  std::exception_ptr panic_payload;
  {
    RestoreOmitting restore(stack.token);
    try {
      PyObject* value = r.kind == EventValueKind::None ? nullptr : a.value;
      const bool omit_values = thread.guard->omit_values;
      if (lookup.kind == CodeLookup::Kind::Full && lookup.metadata->included && !lookup.metadata->plugin_named) {
        std::exception_ptr fault;
        switch (record_event(m, thread, a.code, *lookup.metadata, r.event, value, omit_values, stack.roomy, fault)) {
          case RoadStatus::Recorded:
          case RoadStatus::NotRecorded:
            break;
          case RoadStatus::Raised:
            throw_py_error();
          case RoadStatus::Faulted:
            std::rethrow_exception(fault);
          case RoadStatus::Elsewhere:
            answer = m.record_included(thread, a.code, *lookup.metadata, r.event, value, omit_values);
            break;
        }
      } else {
        answer = m.monitor(thread, a.code, r.kind, value, r.event, &lookup, omit_values);
      }
    } catch (const CaptureFailure& failure) {
      m.report_capture_failure(failure);
    } catch (const PyErrSet&) {
      PendingError error = PendingError::fetch();
      if (error_reaches_program_or_log(m, error.get())) to_raise = std::move(error);
    } catch (...) {
      PyErr_Clear();
      panic_payload = std::current_exception();
    }
  }
  if (panic_payload) {
    panic_arm(m, std::move(panic_payload));
    return none().release();
  }
  if (to_raise) {
    to_raise.restore();
    return nullptr;
  }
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

// Instruction events feed assignment tracking, which is not built yet: the arguments are checked
// and the event is answered with None.
PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  (void)self;
  static constexpr std::array<const char*, 2> names{"code", "instruction_offset"};
  return guard([&]() -> PyObject* {
    (void)take_event_args("monitor_instruction", names, args, nargs, kwnames);
    return none().release();
  });
}

}  // namespace tarn
