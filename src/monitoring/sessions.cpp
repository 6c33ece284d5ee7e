#include "monitoring/sessions.hpp"

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/idle_monitor.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/failures.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {

void MonitorSessions::set_assignment_bits(std::uint64_t serial, std::uint8_t bits, bool on) {
  set_assignment(recording_, serial, bits, on);
}

Ref MonitorSessions::new_idle_monitor() const { return tarn::new_idle_monitor(idle_filter_); }

bool end_session(TarnMonitor& m, std::uint8_t tool_id) {
  // Idle callbacks write no assignment and hand no trace point over; a panicked monitor's
  // switched-off locations are not counted anywhere.
  if (m.line_events() || m.settings().has_trace_points() || m.status().panicked()) return false;
  // The session ends here: a callback that starts from now on answers as an idle callback.
  m.set_session_switching(true);
  m.sessions().set_recording(false);
  // Read only after the switch is published: a callback already past its count, or a location
  // this monitor switched off, makes the switch unsound.
  if (m.sessions().in_flight() != 0 || m.answers().location_disabled() || writer_circuit_flag()) return false;
  Ref idle = m.sessions().new_idle_monitor();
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
  m.set_session_switching(true);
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
  IdleFilter& own = m.sessions().idle_filter();
  const bool parked_disabled = idle_filter_of(idle.get()).take_disabled_recordable();
  const bool own_disabled = own.take_disabled_recordable();
  if (parked_disabled || own_disabled || own.differs_from(idle_filter_of(idle.get()))) {
    try {
      restart_events();
    } catch (const PyErrSet&) {
      release_and_raise();
    }
  }
  m.sessions().set_recording(true);
  m.set_session_switching(false);
}

}  // namespace tarn
