#include "monitoring/admission.hpp"

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/failures.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {

void TarnMonitor::report_capture_failure(const CaptureFailure& failure) noexcept {
  Recorder::report_capture_failure(failure);
  if (writer_circuit_flag()) disable_events();
}

void TarnMonitor::disable_events() noexcept {
  if (!status().active()) return;
  PendingError outer = PendingError::fetch();
  PyObject* sys = PyImport_ImportModule("sys");
  PyObject* monitoring = sys ? PyObject_GetAttrString(sys, "monitoring") : nullptr;
  PyObject* result = monitoring ? PyObject_CallMethod(monitoring, "set_events", "ii", int{tool_id_}, 0) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(monitoring);
  Py_XDECREF(sys);
  PyErr_Clear();
  if (outer) outer.restore();
}

bool TarnMonitor::statically_excluded(PyObject* code) noexcept {
  if (code_answer(code) == &kExcludedCodeAnswer) return true;
  PendingError outer = PendingError::fetch();
  bool excluded = false;
  try {
    excluded = !sessions_.idle_filter().session_may_record(code);
  } catch (...) {
    // An error or a panic of the filter counts as "may record".
  }
  PyErr_Clear();
  if (outer) outer.restore();
  return excluded;
}

Ref TarnMonitor::hooks_off_result(FrameEvent event, PyObject* code) noexcept {
  if (!disableable(event)) return Ref::incref(Py_None);
  if (statically_excluded(code)) return answers_.disable();
  // Code a session records, met on a worker or while the companion's code runs for a save (a
  // signal handler may call it there): DISABLE would switch the location off for every thread, for
  // good.
  return Ref::incref(Py_None);
}


bool error_reaches_program_or_log(TarnMonitor& monitor, PyObject* error) noexcept {
  if (reaches_program(error)) return true;
  monitor.log_error(error);
  if (writer_circuit_flag()) monitor.disable_events();
  return false;
}

}  // namespace tarn
