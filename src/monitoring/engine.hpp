// The event engine behind the six recording callbacks (`TarnMonitor::monitor`, engine.cpp): it
// resolves the code's metadata, records the event on the direct route (one frame record encoded in
// place into the thread's frame store) or the plugin route (plugin records and the frame-writer
// record appended as one batch), and keeps the thread's frame ids, call frames and open subtrees.
#pragma once

#include <Python.h>

#include <cstdint>

#include "monitoring/monitor.hpp"
#include "utils/frame_types/ids.hpp"

namespace tarn {

// Events whose code location sys.monitoring lets a tool switch off: start, return, resume, yield.
inline bool disableable(FrameEvent event) noexcept {
  return event != FrameEvent::Unwind && event != FrameEvent::Throw;
}

// The frame object running the event's code (borrowed from the thread state; the code runs, so it
// lives), or null when the current frame runs other code: a frame that has not reached its first
// instruction yet (a generator expression whose argument fails to iterate) is not the current
// frame, and its caller's must not take its event. Throws PyErrSet.
PyObject* running_frame(PyObject* code);

// The value an event of this kind carries.
inline EventValueKind value_kind_of(FrameEvent event) noexcept {
  switch (event) {
    case FrameEvent::Return:
    case FrameEvent::Yield:
      return EventValueKind::Value;
    case FrameEvent::Unwind:
    case FrameEvent::Throw:
      return EventValueKind::Exception;
    default:
      return EventValueKind::None;
  }
}

}  // namespace tarn
