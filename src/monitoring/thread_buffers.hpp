// How a recording thread finds its frame store: the thread key resolved once per thread, the store
// handle cached until a save or test switch moves the registry generation on, and the batch append
// of plugin records with its trace-name observations and byte accounting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitoring/monitor.hpp"
#include "utils/saturating.hpp"

namespace tarn {

// The calling thread's current store, locked. Destroying it unlocks the store.
struct LockedStore {
  GilLocked<FrameStore>* store;  // borrowed: the thread's slot keeps it while the callback runs
  std::optional<GilLocked<FrameStore>::Access> access;
  FrameStore& operator*() const noexcept { return **access; }
  FrameStore* operator->() const noexcept { return &**access; }
  void unlock() noexcept { access.reset(); }
};

// Resolves the thread key (when not cached) and locks the thread's store in the current registry;
// a store that a save took while we waited is never appended to. Throws PyErrSet.
// `state` is the calling thread's (RecordingThread::flush).
LockedStore lock_thread_store(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key);

// The calling thread's store in the current capture, registered when a save moved the registry
// on. Throws PyErrSet.
GilLocked<FrameStore>& current_store_anew(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key);
inline GilLocked<FrameStore>& current_store(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key) {
  if (state.buffer && state.buffer_generation == monitor.registry_generation.load(std::memory_order_acquire) &&
      !state.buffer->mutex().held_at_fork()) [[likely]] {
    return *state.buffer;
  }
  return current_store_anew(monitor, state, key);
}
// Publishes the values a record refers to into the store's capture; answers whether the store
// was taken meanwhile (the record then goes to the thread's next store). Throws CaptureFailure.
bool publish_or_moved_slowly(TarnMonitor& monitor, FrameStore& store, std::uint64_t generation,
                             const std::vector<std::uint32_t>& referenced);
inline bool publish_or_moved(TarnMonitor& monitor, FrameStore& store, std::uint64_t generation,
                             const std::vector<std::uint32_t>& referenced) {
  if (referenced.empty()) [[likely]] {
    return monitor.registry_generation.load(std::memory_order_acquire) != generation || store.retired();
  }
  return publish_or_moved_slowly(monitor, store, generation, referenced);
}
// Seals the store's arena when it is full (under the store's lock). Throws CaptureFailure.
void seal_now(GilLocked<FrameStore>& held);
inline void seal_if_due(GilLocked<FrameStore>& held) {
  if (held.under_interpreter_lock().seal_due()) [[unlikely]] seal_now(held);
}

// Copies one record into the calling thread's store in the current capture (registering it when
// a save moved the registry on) and answers its place. No lock is taken: only this thread appends
// to its store, and the copy lets the interpreter lock go nowhere, so a save, which takes stores
// with the interpreter lock held, sees the record whole or not at all. A full arena is sealed under
// the store's lock. Throws PyErrSet, or CaptureFailure when the store cannot take it.
AppendResult append_record(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key,
                           std::string_view record, const std::vector<std::uint32_t>& referenced);

// Makes sure that `capture` holds the value-table entries `ids` refers to (values already in it are
// passed over). Throws IoError.
void publish_referenced_values(TarnMonitor& monitor, TraceCapture& capture, const std::vector<std::uint32_t>& ids);

// Counts `appended` bytes for the calling thread in the current subtree epoch and latches it once
// the count reaches the pre-check threshold. Answers (running bytes, latched).
inline std::pair<std::uint64_t, bool> account_bytes(TarnMonitor& monitor, FlushThreadState& s, std::uint64_t appended) {
  const std::uint64_t epoch = monitor.subtree_epoch.load(std::memory_order_relaxed);
  if (s.epoch == epoch) [[likely]] {
    s.running_bytes = sat_add(s.running_bytes, appended);
  } else {
    s.epoch = epoch;
    s.running_bytes = appended;
    s.latched = false;
  }
  if (!s.latched && (monitor.flush_precheck == 0 || s.running_bytes >= monitor.flush_precheck)) s.latched = true;
  return {s.running_bytes, s.latched};
}

}  // namespace tarn
