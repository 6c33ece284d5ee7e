// Building a `TarnMonitor` from the companion package's configuration, and the switch of its
// activity.
#include "monitoring/monitor.hpp"

#include "binding/guard.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/near_end.hpp"

namespace tarn {
namespace {

Ref import(const char* name) { return check(PyImport_ImportModule(name)); }
Ref attr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

}  // namespace

std::unique_ptr<TarnMonitor> TarnMonitor::create(std::string db_path, PyObject* config, std::string source,
                                                 bool one_trace_per_test, std::optional<std::string> name) {
  std::unique_ptr<TarnMonitor> m(new TarnMonitor());
  m->set_recording_active(false, std::memory_order_relaxed);  // until the companion switches it on
  // In this order, so that of two faulty values the first one here is the one reported.
  m->read_config(config);
  Ref sys = import("sys");
  Ref monitoring = attr(sys.get(), "monitoring");
  check_line_tables();
  // Read now, so a callback near the end of the native stack never imports; a failure is retried there.
  (void)prefix_end_opcodes();
  m->answers_.disable_ = attr(monitoring.get(), "DISABLE");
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
  m->getframe_ = attr(sys.get(), "_getframe");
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
  Py_VISIT(getframe_.get());
  if (int r = instructions_.traverse(visit, arg)) return r;
  if (int r = answers_.traverse(visit, arg)) return r;
  return Recorder::traverse(visit, arg);
}

}  // namespace tarn
