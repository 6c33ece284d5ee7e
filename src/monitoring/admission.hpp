// How a monitoring callback answers the interpreter: None (keep delivering), the kept DISABLE
// object (stop delivering this event at this location), or an exception for the traced program.
// The operations themselves are `TarnMonitor` members (admission.cpp); these are their texts and
// the callbacks' shared error rule.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"
#include "monitoring/monitor.hpp"

namespace tarn {

// Events whose code location sys.monitoring lets a tool switch off: start, return, resume, yield.
inline bool disableable(FrameEvent event) noexcept {
  return event != FrameEvent::Unwind && event != FrameEvent::Throw;
}

// The error arm of every recording callback, for an error already fetched: answers true when the
// error must be raised in the traced program; otherwise logs it, switches the tool's events off
// when the writer circuit breaker is open, and answers false.
bool error_reaches_program_or_log(TarnMonitor& monitor, PyObject* error) noexcept;

}  // namespace tarn
