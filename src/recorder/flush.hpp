// Subtree flushing: each recording thread's open subtrees, and the flush that cuts the largest
// closed run out of a thread's store, saves it as a trace of its own and leaves a
// "subtree_flushed" placeholder in its place (the bookkeeping itself: subtree_flush/).
//
// Exactly once: a flush holds no lock while the companion package's code runs, so a save, a test
// start or a build may switch captures meanwhile. The run's records are shared out of the store
// (which keeps them) and written to a container of its own, published under its final name but not
// yet stored in the database. Then, under the store's lock, the run is replaced by the placeholder
// only if no capture switch took the store meanwhile (the registry generation tells); only then is
// the flushed trace stored. When a switch took the store, the trace it cut holds the run whole, and
// the flushed container is withdrawn before any database row names it.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "recorder/recorder.hpp"
#include "recorder/stores.hpp"

namespace tarn {

// An event whose records the core has just stored, as subtree tracking and trace points see it.
struct StoredEvent {
  const ThreadKey& key;
  FrameEvent event;
  std::string_view co_name;
  bool trace_point = false;    // the event's code is a trace-point target
  std::uint64_t first = 0;     // store index of the event's first record
  std::uint64_t end = 0;       // the store's frame count after its records
  std::uint64_t appended = 0;  // their bytes
  std::uint64_t running = 0;   // the thread's running byte count after them
  bool tracking_subtrees = false;  // subtree checks are due for the thread
};

// After an event's records are stored: the thread's open subtrees (a call opens one, an exit
// closes the innermost into a segment of its parent's run), the trace-point step for a target's
// code, and the flush check, which a target's return puts off until its records were handed over.
// Throws PyErrSet.
void after_event_stored(Recorder& recorder, ThreadContext& t, const StoredEvent& stored);

// After an event's one frame record is stored on the calling thread: its bytes counted while
// subtree flushing is on, then the steps above when they are due. Throws PyErrSet.
inline void after_record_stored(Recorder& recorder, ThreadContext& t, const ThreadKey& key, FrameEvent event,
                                std::string_view co_name, bool trace_point, const AppendResult& appended) {
  std::uint64_t running = 0;
  bool tracking_subtrees = false;
  if (recorder.flush_subtree_bytes) {
    std::tie(running, tracking_subtrees) = account_bytes(recorder, t.flush, appended.bytes);
  }
  if (tracking_subtrees || trace_point) [[unlikely]] {
    after_event_stored(recorder, t, StoredEvent{key, event, co_name, trace_point, appended.first, appended.end,
                                                appended.bytes, running, tracking_subtrees});
  }
}

}  // namespace tarn
