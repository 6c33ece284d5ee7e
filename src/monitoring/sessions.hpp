// Recording sessions on an armed tool: `end_session` hands the tool's callbacks to an idle monitor
// sharing the monitor's idle filter, `begin_session` takes them back and restarts the
// interpreter's disabled locations only when the idle period may have switched off something this
// monitor records.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarn {

inline constexpr const char* kToolNotIdle = "Tarn's monitoring tool is not idle";

struct TarnMonitor;

// `self` is the `TarnMonitor` object of `m`, whose callbacks the tool gets back. False when the
// hand-over would not be sound (nothing changed when refused before the switch; the monitor stays
// ending when refused after it). Throws PyErrSet only when the idle monitor cannot be made.
bool end_session(TarnMonitor& m, std::uint8_t tool_id);
// Throws PyErrSet: RuntimeError when nothing is parked; the error of a failed registration or
// restart, after the tool was released.
void begin_session(PyObject* self, TarnMonitor& m, std::uint8_t tool_id);

}  // namespace tarn
