// Building a `TarnMonitor` from the companion package's configuration, the switch of its activity,
// the operations of its answers and its sessions that take more of the monitor, and the callbacks'
// panic arm.
#include "monitoring/monitor.hpp"

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/near_end.hpp"
#include "recorder/failures.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {

std::unique_ptr<TarnMonitor> TarnMonitor::create(std::string db_path, PyObject* config, std::string source,
                                                 bool one_trace_per_test, std::optional<std::string> name) {
  std::unique_ptr<TarnMonitor> m(new TarnMonitor());
  m->set_recording_active(false, std::memory_order_relaxed);  // until the companion switches it on
  // In this order, so that of two faulty values the first one here is the one reported.
  m->read_config(config);
  Ref sys = check(PyImport_ImportModule("sys"));
  Ref monitoring = check(PyObject_GetAttrString(sys.get(), "monitoring"));
  check_line_tables();
  m->answers_.disable_ = check(PyObject_GetAttrString(monitoring.get(), "DISABLE"));
  Ref creating_thread = m->read_current_thread();
  m->read_omit_return_locals();
  m->read_max_value_bytes(config);
  m->line_events_ = config_bool(m->settings().config(), "line_events");
  m->read_lightweight_repr();
  m->read_sqlite_busy_timeout();
  Ref filters = m->filters_entry(config);
  m->read_plugins(config);
  m->read_trace_points(config);
  m->read_filter_finders(filters.get());
  m->read_plugin_map([&](const PluginMap& plugins) {
    m->sessions_.idle_filter_ = IdleFilter::make(m->settings().include_finders(), m->settings().ignore_finders(),
                                                 plugins, m->answers_.disable_.get());
  });
  m->read_flush_subtree(config);
  std::optional<std::string> current_name = name;
  m->set_up(RecorderSetup{std::move(db_path), creating_thread.get(), std::move(source), one_trace_per_test,
                          std::move(name), std::move(current_name), tarn::trace_id(), FrontEndRules{}});
  m->sessions_.set_recording(true);
  // Only a monitor that asks for instruction events reads code objects' instructions from the
  // start; `dis` costs a start milliseconds, and any other monitor fetches it at its first one.
  if (m->line_events_) m->instructions_.read_get_instructions();
  return m;
}

TarnMonitor::~TarnMonitor() {
  // Hook-list entries of this monitor on every thread count as dead from now on.
  sessions_.set_recording(false);
  // Its parts may hold the last reference to a code object (a function it keeps): code deaths heard
  // while they are released must not reach parts released before.
  taken_apart_ = true;
}

void TarnMonitor::set_active(bool value) {
  if (value) {
    set_session_switching(false);
    sessions_.set_recording(true);
    reset_stack_skips();
    answers_.activity_switched();
    set_recording_active(true);
  } else {
    answers_.activity_switched();
    set_recording_active(false);
    release_repr_reuse();
    // Frames still open would otherwise keep their locals for the monitor's life.
    forget_open_frames(false);
  }
}

int TarnMonitor::traverse(visitproc visit, void* arg) {
  // The idle filter's DISABLE object is a static object, and the filter may be shared: not reported.
  if (int r = instructions_.traverse(visit, arg)) return r;
  if (int r = answers_.traverse(visit, arg)) return r;
  return Recorder::traverse(visit, arg);
}

void TarnMonitor::report_capture_failure(const CaptureFailure& failure) noexcept {
  Recorder::report_capture_failure(failure);
  if (writer_circuit_flag()) disable_events();
}

void TarnMonitor::disable_events() noexcept {
  if (!status().active()) return;
  ErrorSetAside aside;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  Ref monitoring = sys ? Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring")) : Ref();
  Ref result =
      monitoring ? Ref::steal(PyObject_CallMethod(monitoring.get(), "set_events", "ii", kMonitorToolId, 0)) : Ref();
}

bool TarnMonitor::statically_excluded(PyObject* code) noexcept {
  if (code_answer(code) == &kExcludedCodeAnswer) return true;
  ErrorSetAside aside;
  try {
    return !sessions_.idle_filter().session_may_record(code);
  } catch (...) {
    return false;  // an error or a panic of the filter counts as "may record"
  }
}

Ref TarnMonitor::hooks_off_result(FrameEvent event, PyObject* code) noexcept {
  if (!disableable(event)) return Ref::incref(Py_None);
  if (statically_excluded(code)) return answers_.disable();
  // Code a session records, met on a worker or while the companion's code runs for a save (a
  // signal handler may call it there): DISABLE would switch the location off for every thread, for
  // good.
  return Ref::incref(Py_None);
}

void panic_arm(TarnMonitor& m, std::exception_ptr payload) noexcept {
  if (m.mark_panicked()) return;
  m.disable_events();
  report_panic(std::move(payload));
  try {
    m.forget_open_frames(false);  // tracing has stopped for good
  } catch (...) {
    PyErr_Clear();
  }
}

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
  if (!idle) throw_py_error(PyExc_RuntimeError, "Tarn's monitoring tool is not idle");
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
