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
// `state` is the calling thread's slot (monitor.flush_state).
LockedStore lock_thread_store(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key);

// Makes sure that `capture` holds the value-table entries `ids` refers to (values already in it are
// passed over). Throws IoError.
void publish_referenced_values(TarnMonitor& monitor, TraceCapture& capture, const std::vector<std::uint32_t>& ids);

// Counts `appended` bytes for the calling thread in the current subtree epoch and latches it once
// the count reaches the pre-check threshold. Answers (running bytes, latched).
std::pair<std::uint64_t, bool> account_bytes(TarnMonitor& monitor, FlushThreadState& state, std::uint64_t appended);

}  // namespace tarn
