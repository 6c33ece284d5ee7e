/*
 * Stops tracing at the first internal panic and reports it once.
 */
#include "monitoring/callback_tail.hpp"

#include "monitoring/monitor.hpp"
#include "recorder/failures.hpp"

namespace tarn {

void panic_arm(TarnMonitor& m, std::exception_ptr payload) noexcept {
  if (m.mark_panicked()) return;
  m.disable_events();
  report_panic(std::move(payload));
  // Failures here are swallowed and any Python error cleared, since this function is noexcept.
  try {
    m.forget_open_frames(false);  // tracing has stopped for good
  } catch (...) {
    PyErr_Clear();
  }
}

}  // namespace tarn
