// The one way a record enters a store: the calling thread's store in the current capture (made on
// first use, made anew after a capture switch), a record copied in or written in place at its end
// (record_event.cpp), a batch of plugin records with its trace-name observations, the values the
// records refer to published into the capture they land in, and the thread's byte count for
// subtree flushing.
//
// Only the thread itself appends to its store, so an append takes no lock: a save, which takes
// stores with the interpreter lock held, sees a record whole or not at all (a record written in
// place across Python code is kept whole by the store itself, see FrameStore::begin_in_place). A full
// arena is sealed under the store's lock, which a save takes before it takes the store.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "recorder/recorder.hpp"
#include "storage/saturating.hpp"

namespace tarn {

// Whether the thread's store is still the registry's in this process: the one word every capture
// switch advances, compared once (`t.store()` is set whenever `t.store_generation()` is current).
inline bool store_is_current(const CurrentCapture& capture, const ThreadContext& t) noexcept {
  return t.store_generation() == capture.generation() && t.store_process() == process_generation();
}
// Whether the thread's store, as it stands (found without a lookup, which could run Python code),
// has failed: everything the thread records is refused from then on until the next save.
inline bool settled_store_failed(const CurrentCapture& capture, const ThreadContext& t) noexcept {
  return store_is_current(capture, t) && t.store()->under_interpreter_lock().failed();
}
// Reports a failed store as a refused append would (once per capture), without an exception: the
// thread meets it at every event until the next save, and an exception apiece would make each
// event cost microseconds.
[[gnu::cold]] [[gnu::noinline]] void report_failed_store(Recorder& recorder, const FrameStore& store) noexcept;
// Whether a switch took the stores since `generation`. A store is retired only after a switch
// advanced the generation, so this alone tells that a store of `generation` was taken.
inline bool switched_since(const CurrentCapture& capture, std::uint64_t generation) noexcept {
  return capture.generation() != generation;
}

// The calling thread's store in the current capture, made anew when a switch moved the registry
// on. Never called while the thread writes a record in place (the re-entry rule). Throws PyErrSet.
GilLocked<FrameStore>& current_store_anew(CurrentCapture& capture, RecorderThreads& threads, ThreadContext& t,
                                          const ThreadKey& key);
inline GilLocked<FrameStore>& current_store(CurrentCapture& capture, RecorderThreads& threads, ThreadContext& t,
                                            const ThreadKey& key) {
  if (store_is_current(capture, t)) [[likely]] return *t.store();
  return current_store_anew(capture, threads, t, key);
}

// Publishes the values a record refers to into the store's capture; answers whether the store was
// taken meanwhile (the record then goes to the thread's next store). Throws CaptureFailure.
bool publish_or_moved_slowly(ValueInterning& interning, const CurrentCapture& capture, FrameStore& store,
                             std::uint64_t generation, const std::vector<std::uint32_t>& referenced);
inline bool publish_or_moved(ValueInterning& interning, const CurrentCapture& capture, FrameStore& store,
                             std::uint64_t generation, const std::vector<std::uint32_t>& referenced) {
  if (referenced.empty()) [[likely]] return switched_since(capture, generation);
  return publish_or_moved_slowly(interning, capture, store, generation, referenced);
}
// Seals the calling thread's store's arena when it is full (under the store's lock), its chunk
// written ahead into the file of the run a flush is likely to cut out next, if any (flush.hpp); or
// maps its storage ahead of the records when it is not full yet. Throws CaptureFailure.
void seal_now(Recorder& recorder, ThreadContext& t, GilLocked<FrameStore>& held);
inline void seal_if_due(Recorder& recorder, ThreadContext& t, GilLocked<FrameStore>& held) {
  if (held.under_interpreter_lock().look_due()) [[unlikely]] seal_now(recorder, t, held);
}

// Copies one record into the calling thread's store in the current capture and answers its place.
// Throws PyErrSet, or CaptureFailure when the store cannot take it.
AppendResult append_record(Recorder& recorder, ThreadContext& t, const ThreadKey& key, std::string_view record,
                           const std::vector<std::uint32_t>& referenced);

// What a batch append did to the thread's store and byte count (nothing stored: `start == end`).
struct PushedBatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t segment_bytes = 0;
  std::uint64_t thread_bytes = 0;
  bool tracking_subtrees = false;
};
// Appends an event's batch of records (plugin records, a frame-writer record) to the calling
// thread's store as one run, with their trace-name observations; with `close_segment` the run is a
// closed segment of its own for subtree flushing. Throws PyErrSet or CaptureFailure.
PushedBatch push_batch(Recorder& recorder, ThreadContext& t, std::vector<PluginRecord>& batch, bool close_segment);

// Counts `appended` bytes, just stored, for the calling thread in the current subtree epoch and
// starts tracking its subtrees once the count reaches the pre-check threshold. Answers (running
// bytes, whether the records' subtrees are tracked): not when a capture switch took their store
// since they were stored (waiting for room may let the interpreter lock go), as their places are
// then in a store the thread no longer records into; it starts over at its next record.
// Always inline: made inline into the callbacks' fast paths, GCC 12 otherwise calls it there.
[[gnu::always_inline]] inline std::pair<std::uint64_t, bool> account_bytes(const RecorderSettings& settings,
                                                                           const CurrentCapture& capture,
                                                                           ThreadContext& t, std::uint64_t appended) {
  ThreadFlushState& s = t.flush();
  s.count(capture.subtree_epoch(), appended, settings.flush_precheck());
  return {s.running_bytes(), s.tracking_subtrees() && store_is_current(capture, t)};
}

}  // namespace tarn
