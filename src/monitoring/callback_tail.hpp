// What every recording callback puts back on its way out, whichever way it took: its count in
// the in-flight counter, the thread's omit-values flag (`RestoreOmitting`, stack_guard.hpp), and
// the panic arm that stops tracing at the first internal panic.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>

#include "binding/guard.hpp"
#include "binding/ref.hpp"
#include "monitoring/admission.hpp"
#include "monitoring/monitor.hpp"
#include "errors/stack_guard.hpp"

namespace tarn {

inline Ref none() noexcept { return Ref::incref(Py_None); }

// Counts a callback in flight (null: a callback that is not counted) until the scope ends.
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
      PendingError error = PendingError::fetch();
      if (error_reaches_program_or_log(m, error.get())) out.to_raise = std::move(error);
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
