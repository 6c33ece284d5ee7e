// What every recording callback puts back on its way out, whichever way it took (besides its count
// in flight, MonitorSessions::InFlight): the thread's omit-values flag (`RestoreOmitting`, the
// stack guard's), and the panic arm that stops tracing at the first internal panic.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <optional>

#include "binding/ref.hpp"
#include "monitoring/admission.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/failures.hpp"
#include "recorder/thread_context.hpp"

namespace tarn {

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
