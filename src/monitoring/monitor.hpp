// The monitoring front end: `TarnMonitor`, the recording core driven by the interpreter's
// monitoring events (sys.monitoring, tool 3). What is its own: the callbacks and their answers
// (None, DISABLE, an error), sessions and idle mode, and assignment tracking through instruction
// events, each a part with its state to itself. Everything it records goes through the core.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "binding/ref.hpp"
#include "monitoring/instructions.hpp"
#include "recorder/failures.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

inline constexpr std::uint8_t kMonitorToolId = 3;

class IdleFilter;

// How a monitoring callback answers the interpreter: None (keep delivering), the cached DISABLE
// object (stop delivering this event at this location), or an exception for the traced program.
// What the answers rest on (the operations that take more of the monitor are `TarnMonitor`
// members): the cached DISABLE object; the activity generation, which every switch of activity
// moves on, so that a DISABLE answer given across one becomes None; and whether the monitor ever
// switched off a location a session could record (the switch to idle callbacks is then refused for
// good). Callbacks read and write it with the interpreter lock held; no lock of its own.
class MonitorAnswers {
 public:
  // A new reference to the cached DISABLE object.
  Ref disable() const noexcept { return Ref::incref(disable_.get()); }
  bool is_disable(PyObject* answer) const noexcept { return answer == disable_.get(); }
  // What a callback reads as it begins: the activity generation, for `owned`.
  std::uint64_t entry_token() const noexcept { return activity_generation_.load(std::memory_order_relaxed); }
  // Activity is switched (set_active): DISABLE answers of callbacks under way become None.
  void activity_switched() noexcept { activity_generation_.fetch_add(1, std::memory_order_relaxed); }
  // The DISABLE rule: a DISABLE answer given while the monitor was active stays DISABLE; one given
  // across a switch of activity (since `entry_token` was read), or by an inactive monitor, becomes
  // None. Other answers pass unchanged.
  Ref owned(Ref answer, std::uint64_t entry_token, const RecordingStatus& status) noexcept {
    if (answer.get() != disable_.get()) return answer;
    if (activity_generation_.load(std::memory_order_relaxed) == entry_token &&
        status.active(std::memory_order_relaxed)) {
      return answer;
    }
    return Ref::incref(Py_None);
  }
  // DISABLE for an event whose location a tool may switch off, None for the others; with
  // `session_records_it` the location is one a session could record (`mark_location_disabled`).
  Ref switch_off(FrameEvent event, bool session_records_it) noexcept {
    if (!disableable(event)) return Ref::incref(Py_None);
    if (session_records_it) mark_location_disabled();
    return disable();
  }
  // A location a session could record is switched off.
  void mark_location_disabled() noexcept { location_disabled_.store(true, std::memory_order_release); }
  bool location_disabled() const noexcept { return location_disabled_.load(std::memory_order_acquire); }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(disable_.get());
    return 0;
  }

 private:
  friend struct TarnMonitor;  // its build keeps the DISABLE object

  Ref disable_;  // owned: sys.monitoring.DISABLE
  std::atomic<std::uint64_t> activity_generation_{0};
  std::atomic<bool> location_disabled_{false};
};

// What a session's switch of callbacks rests on: the recording callbacks in flight (a switch while
// one runs is unsound), the session-recording flag (shared with the threads' assignment
// registrations, which count as dead while it is off), and the idle filter (shared with the idle
// monitors made from it). Callbacks count themselves with the interpreter lock held.
class MonitorSessions {
 public:
  // Counts a callback in flight until the scope ends (not counted: nothing).
  class InFlight {
   public:
    InFlight(MonitorSessions& sessions, bool counted) noexcept : counter_(counted ? &sessions.in_flight_ : nullptr) {
      if (counter_) ++*counter_;
    }
    ~InFlight() {
      if (counter_) --*counter_;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::uint64_t* counter_;
  };

  std::uint64_t in_flight() const noexcept { return in_flight_; }
  bool recording() const noexcept { return recording_->load(std::memory_order_acquire); }
  void set_recording(bool on) noexcept { recording_->store(on, std::memory_order_release); }
  // Registers (set) or changes the calling thread's assignment bits of the monitor with key
  // `serial`, alive while this session flag is.
  void set_assignment_bits(std::uint64_t serial, std::uint8_t bits, bool on);
  IdleFilter& idle_filter() const noexcept { return *idle_filter_; }
  // A new idle monitor sharing the idle filter. Throws PyErrSet.
  Ref new_idle_monitor() const;

 private:
  friend struct TarnMonitor;  // its build makes the idle filter

  // Callbacks change the count only with the interpreter lock held, whose passing from thread to
  // thread orders them (and the reader, who holds it too): a plain count, one add to memory per
  // callback, no locked instruction. (The module is built for the interpreter with that lock only.)
  std::uint64_t in_flight_ = 0;  // callbacks running now
  std::shared_ptr<std::atomic<bool>> recording_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<IdleFilter> idle_filter_;
};

struct TarnMonitor final : Recorder {
  // Builds the monitor (borrowed `config`, a dict). Throws PyErrSet or Panic.
  static std::unique_ptr<TarnMonitor> create(std::string db_path, PyObject* config, std::string source,
                                             bool one_trace_per_test, std::optional<std::string> name);
  ~TarnMonitor() override;

  // ---- Its parts, besides the core's ----
  MonitorAnswers& answers() noexcept { return answers_; }
  MonitorSessions& sessions() noexcept { return sessions_; }
  InstructionTracking& instructions() noexcept { return instructions_; }
  // Assignment tracking through instruction events is on ("line_events").
  bool line_events() const noexcept { return line_events_; }
  std::uint8_t tool_id() const noexcept { return kMonitorToolId; }

  void set_active(bool value);
  // Warns of a capture's storage failure, the first time only, with its cause and the trace's
  // path; switches the tool's events off when the writer circuit breaker is open.
  void report_capture_failure(const CaptureFailure& failure) noexcept override;
  void disable_events() noexcept;
  // The callbacks' answer on a thread whose hook state says not to record: DISABLE only for code
  // no session records.
  Ref hooks_off_result(FrameEvent event, PyObject* code) noexcept;
  bool statically_excluded(PyObject* code) noexcept;
  // An answer through the DISABLE rule (MonitorAnswers::owned), `entry_token` read as the
  // callback began.
  Ref owned_result(Ref answer, std::uint64_t entry_token) noexcept {
    return answers_.owned(std::move(answer), entry_token, status());
  }
  // The pending assignments of the calling thread.
  PendingInstruction& pending(ThreadContext& t) noexcept { return *static_cast<PendingInstruction*>(t.front()); }
  int traverse(visitproc visit, void* arg);

 private:
  TarnMonitor() = default;
  std::unique_ptr<FrontEndThread> make_front_end_thread() override { return std::make_unique<PendingInstruction>(); }
  void forget_front_end_code(std::uintptr_t code) noexcept override;

  // Set as the monitor begins to be taken apart: a code object that its parts' release lets die is
  // then forgotten by the core alone, as those parts may be gone already. Declared first, so that
  // it outlasts every part released after it.
  bool taken_apart_ = false;
  MonitorAnswers answers_;
  MonitorSessions sessions_;
  InstructionTracking instructions_;
  bool line_events_ = false;
};

// Recording sessions on an armed tool: `end_session` hands the tool's callbacks to an idle monitor
// sharing the monitor's idle filter, `begin_session` takes them back and restarts the
// interpreter's disabled locations only when the idle period may have switched off something this
// monitor records. `MonitorSessions` owns what the switch rests on.
// `self` is the `TarnMonitor` object of `m`, whose callbacks the tool gets back. False when the
// switch would not be sound (nothing changed when refused before the switch; the monitor stays
// ending when refused after it). Throws PyErrSet only when the idle monitor cannot be made.
bool end_session(TarnMonitor& m, std::uint8_t tool_id);
// Throws PyErrSet: RuntimeError when nothing is parked; the error of a failed registration or
// restart, after the tool was released.
void begin_session(PyObject* self, TarnMonitor& m, std::uint8_t tool_id);

// ---- Python object ---------------------------------------------------------------------------

struct PyTarnMonitor {
  PyObject_HEAD
  TarnMonitor* monitor;  // owned; null once the garbage collector cleared the object
};

// The monitor behind a `TarnMonitor` object (the callbacks' `self`); null once cleared.
inline TarnMonitor* monitor_of(PyObject* self) noexcept { return reinterpret_cast<PyTarnMonitor*>(self)->monitor; }

// The callbacks registered with sys.monitoring for the tool, METH_FASTCALL | METH_KEYWORDS methods
// of the class (arguments by position or by keyword). The recording callback of each event kind, in
// FrameEvent's order (its row names it and its arguments): the method, and its call made straight
// by the interpreter (interp/direct_methods.hpp).
struct EventCallbackMethod {
  PyCFunctionFastWithKeywords method;
  vectorcallfunc direct;
};
extern const std::array<EventCallbackMethod, kFrameEventKinds> kEventCallbackMethods;
// (code, instruction_offset)
PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The class, made once (borrowed; NULL with an error set on failure).
PyTypeObject* tarn_monitor_type();

extern PyMethodDef kRegisterMonitorDef;
// Adds the class `TarnMonitor` to the module and to its `__all__`.
int add_tarn_monitor_type(PyObject* module);

// What every recording callback puts back on its way out, whichever way it took (besides its count
// in flight, MonitorSessions::InFlight): the thread's omit-values flag (`RestoreOmitting`, the
// stack guard's), and the panic arm that stops tracing at the first internal panic.

inline Ref none() noexcept { return Ref::incref(Py_None); }

// The first panic switches the events off and is reported once; tracing stays stopped.
void panic_arm(TarnMonitor& m, std::exception_ptr payload) noexcept;

// How a callback's recording step ended.
struct StepOutcome {
  Ref answer;             // null: None
  PendingError to_raise;  // an error that must reach the traced program
  bool stopped = false;   // an internal panic stopped tracing: the answer is None
};

// Runs a callback's recording step (`step()` answers an object or nothing, or throws) and ends it
// in the tail's order: the error arm (an error that may not reach the program is logged, or a
// storage failure reported), then the omit-values flag put back, then the panic arm.
template <class Step>
StepOutcome run_recording_step(TarnMonitor& m, std::optional<OmittingValues>& omit, Step&& step) {
  StepOutcome out;
  std::exception_ptr panic_payload;
  {
    RestoreOmitting restore(omit);
    try {
      out.answer = step();
    } catch (const CaptureFailure& failure) {
      m.report_capture_failure(failure);
    } catch (const PyErrSet&) {
      // An error that must reach the traced program is raised there; any other is logged, and
      // switches the tool's events off when the writer circuit breaker is open.
      PendingError error = PendingError::fetch();
      if (reaches_program(error.get())) {
        out.to_raise = std::move(error);
      } else {
        m.log_error(error.get());
        if (writer_circuit_flag()) m.disable_events();
      }
    } catch (const std::bad_alloc&) {
      warn_record_left_out_once();  // no memory for what recording needed: not an internal fault
    } catch (...) {
      PyErr_Clear();
      panic_payload = std::current_exception();
    }
  }
  if (panic_payload) {
    out = StepOutcome{};
    out.stopped = true;
    panic_arm(m, std::move(panic_payload));
  }
  return out;
}

}  // namespace tarn
