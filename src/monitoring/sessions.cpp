#include "monitoring/sessions.hpp"

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/idle_monitor.hpp"
#include "monitoring/monitor.hpp"
#include "storage/resident_budget.hpp"

namespace tarn {

bool end_session(TarnMonitor& m, std::uint8_t tool_id) {
  // Idle callbacks write no assignment and hand no trace point over; a panicked monitor's
  // switched-off locations are not counted anywhere.
  if (m.line_events || m.settings().has_trace_points() || m.status().panicked()) return false;
  // The session ends here: a callback that starts from now on answers as an idle callback.
  m.status().set_session_switching(true);
  m.session_recording->store(false, std::memory_order_release);
  // Read only after the switch is published: a callback already past its count, or a location
  // this monitor switched off, makes the hand-over unsound.
  if (m.in_flight.load(std::memory_order_acquire) != 0 || m.location_disabled.load(std::memory_order_acquire) ||
      writer_circuit_flag()) {
    return false;
  }
  Ref idle = new_idle_monitor(m.idle_filter);
  try {
    register_callbacks(idle.get(), tool_id);
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return false;
  }
  park_idle_monitor(std::move(idle));
  return true;
}

void begin_session(PyObject* self, TarnMonitor& m, std::uint8_t tool_id) {
  Ref idle = take_parked_idle_monitor();
  if (!idle) {
    PyErr_SetString(PyExc_RuntimeError, kToolNotIdle);
    throw_py_error();
  }
  // Events delivered while the callbacks change hands go through the idle filter.
  m.status().set_session_switching(true);
  auto release_and_raise = [&] {
    PendingError error = PendingError::fetch();
    release_tool(tool_id);
    error.restore();
    throw_py_error();
  };
  try {
    register_callbacks(self, tool_id);
  } catch (const PyErrSet&) {
    release_and_raise();
  }
  // Both flags are cleared, whatever the first one says.
  const bool parked_disabled = idle_filter_of(idle.get()).disabled_recordable.exchange(false, std::memory_order_acq_rel);
  const bool own_disabled = m.idle_filter->disabled_recordable.exchange(false, std::memory_order_acq_rel);
  if (parked_disabled || own_disabled || m.idle_filter->differs_from(idle_filter_of(idle.get()))) {
    try {
      restart_events();
    } catch (const PyErrSet&) {
      release_and_raise();
    }
  }
  m.session_recording->store(true, std::memory_order_release);
  m.status().set_session_switching(false);
}

}  // namespace tarn
