// The event engine behind the six recording callbacks (`TarnMonitor::monitor`, engine.cpp): it
// resolves the code's metadata, records the event on the direct route (one frame record encoded in
// place into the thread's frame store) or the plugin route (plugin records and the frame-writer
// record appended as one batch), and keeps the thread's frame ids, call frames and open subtrees.
#pragma once

#include <cstdint>

#include "utils/frame_types/ids.hpp"

namespace tarn {

// Events whose code location sys.monitoring lets a tool switch off: start, return, resume, yield.
inline bool disableable(FrameEvent event) noexcept {
  return event != FrameEvent::Unwind && event != FrameEvent::Throw;
}

}  // namespace tarn
