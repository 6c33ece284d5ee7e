// Subtree flushing of the monitoring backend: the open subtrees of each recording thread, and the
// flush that cuts the largest closed run out of a thread's store, saves it as a trace of its own
// and leaves a "subtree_flushed" placeholder in its place.
//
// A flush holds no lock while the companion package's code runs. The run's records are shared out
// of the store (which keeps them) and saved; only then, under the store's lock, are they replaced
// by the placeholder, and only if no capture switch took the store meanwhile (the registry
// generation tells): a save that overlaps a flush therefore writes the run whole into the main
// trace, and a failed save leaves the store as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "monitoring/monitor.hpp"

namespace tarn {

// An event whose records the engine has just stored, as subtree tracking and trace points see it.
struct StoredEvent {
  const ThreadKey& key;
  FrameEvent event;
  std::string_view co_name;
  std::uint64_t first = 0;     // store index of the event's first record
  std::uint64_t end = 0;       // the store's frame count after its records
  std::uint64_t appended = 0;  // their bytes
  std::uint64_t running = 0;   // the thread's running byte count after them
  bool latched = false;        // subtree checks are due for the thread
};

// After an event's records are stored: the thread's open subtrees (a call opens one, an exit
// closes the innermost into a segment of its parent's run), the trace-point step for a target's
// code, and the flush check, which a target's return puts off until its records were handed over.
// Throws PyErrSet.
void after_event_stored(TarnMonitor& monitor, const StoredEvent& stored);

}  // namespace tarn
