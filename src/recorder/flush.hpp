// Subtree flushing: each recording thread's open subtrees (kept in its context), and the flush that
// cuts the largest closed run out of a thread's store, saves it as a trace of its own and leaves a
// "subtree_flushed" placeholder in its place (the bookkeeping itself: subtree_runs.hpp).
//
// Exactly once: a flush holds no lock but the sequence of saves while the companion package's code
// runs, so a build or a test start (and a save, until the flush's turn) may switch captures
// meanwhile. The run's records are shared
// out of the store (which keeps them) and written to a container of its own, published under its
// final name and stored in the database. Only then, under the store's lock, is the run replaced by
// the placeholder, and only if no capture switch took the store meanwhile (the registry generation
// tells): a stored record never names a trace that is not stored, also when the process is killed
// in between. The row's store and the replacement are one step in the sequence of saves, so a save
// of another thread never cuts between them. When a switch took the store all the same (a build, a
// test start, a save a signal handler made during the store), the trace it cut holds the run whole
// and the flushed trace is withdrawn again, row and container (the container stays while the
// records may be in it alone: the file they were written ahead into, which a recording abandoned
// first never got back); so it is when the placeholder cannot go in.
// With one trace per test, a test start that drops the records withdraws the traces flushed out
// of them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

// The calling thread's open subtrees after an event's records are stored, once it tracks them: a
// call opens one, an exit closes the innermost into a segment of its parent's run.
inline void track_subtrees(ThreadContext& t, const StoredEvent& e) {
  if (is_entering(e.event)) {
    t.flush().open_call(e.co_name, e.first, sat_sub(e.running, e.appended));
  } else {
    t.flush().close_call(e.end, e.running);
  }
}

// The run the calling thread's next flush is likely to cut out, as its store's arena is sealed full
// with `records` records in the store (the last one not tracked yet): the run the flush would choose
// now, when the records after it all belong to calls still open above it, which join it as they
// return. Its whole chunks are written ahead into a file of the trace it would be saved as
// (storage/run_file.hpp).
std::optional<RunGuess> guess_flushed_run(Recorder& recorder, ThreadContext& t, std::uint64_t records);

// Flushes closed runs of the calling thread while its bytes are past the threshold, until they
// are at most half of it. Throws PyErrSet; after a failure no thread flushes again in this subtree
// epoch (SubtreeFlushing).
void maybe_flush(Recorder& recorder, ThreadContext& t, const ThreadKey& key);

// Takes the flushed traces of dropped records back from the database. No lock held; throws
// PyErrSet with the first error that must reach the program (others are logged).
void withdraw_flushed_traces(Recorder& recorder, const std::vector<std::string>& trace_ids);

// A trace point's step (trace_points.cpp), run after an event of a target's code stored its
// `records` records, the last of the thread's store: a call leaves a marker at the first of them
// (its plugins' records come before its own, and are the call's as those of its return are), a
// return pops it and hands the call's records over, an unwind pops it and hands nothing. Passing
// them on is a store beside the sequence of saves: on a thread inside one of its stores it waits
// for that store's end. A failure to pass them on is logged and recording goes on, unless it must
// reach the program (an error that derives only from BaseException), which is thrown (PyErrSet)
// once HOOK_SAVING is back.
void trace_point_step(Recorder& recorder, const ThreadKey& key, FrameEvent event, std::string_view co_name,
                      std::uint64_t records);

// After an event's records are stored: its open subtrees tracked, the trace-point step for a
// target's code, and the flush check, which a target's return puts off until its records were
// passed to the holder. Throws PyErrSet.
void after_event_stored(Recorder& recorder, ThreadContext& t, const StoredEvent& stored);

// After an event's one frame record of `bytes` is stored on the calling thread: its bytes counted
// while subtree flushing is on, then the steps above when they are due. `place()` answers the
// record's place in its store (an AppendResult); it is asked only for those steps, so that the
// common case works out neither it nor the code's name. Throws PyErrSet. Always inline: on the
// template path's success path the common case is a few loads and no call.
template <class Place>
[[gnu::always_inline]] inline void after_record_stored(EventView& view, ThreadContext& t, const ThreadKey& key,
                                                       FrameEvent event, const std::string& co_name, bool trace_point,
                                                       std::uint64_t bytes, Place&& place) {
  const RecorderSettings& settings = view.settings();
  std::uint64_t running = 0;
  bool tracking_subtrees = false;
  if (settings.flush_subtree_bytes()) {
    std::tie(running, tracking_subtrees) = account_bytes(settings, view.capture(), t, bytes);
  }
  if (!(tracking_subtrees || trace_point)) [[likely]] return;
  const AppendResult appended = place();
  const StoredEvent stored{key, event, co_name, trace_point, appended.first, appended.end,
                           appended.bytes, running, tracking_subtrees};
  if (trace_point) [[unlikely]] {
    after_event_stored(rest_of(view), t, stored);
    return;
  }
  // Past the pre-check threshold every record comes here: tracked in place, the flush only checked.
  track_subtrees(t, stored);
  if (running >= *settings.flush_subtree_bytes()) [[unlikely]] maybe_flush(rest_of(view), t, key);
}

}  // namespace tarn
