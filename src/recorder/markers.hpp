// Each thread's markers (subtree_runs.hpp): where its current test began (one trace per test) and
// the first records of its trace-point calls that have not returned yet. Its lock guards the map
// of every thread's stack; no Python code runs under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "binding/poison_mutex.hpp"
#include "recorder/subtree_runs.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

class ThreadMarkers {
 public:
  // A trace-point call's own record, at `frame_index` of the thread's store in registry generation
  // `generation`.
  void push_trace_point(const ThreadKey& key, std::uint64_t frame_index, std::uint64_t generation);
  // The thread's top marker when it is a trace point's, taken off (a test sentinel on top stays).
  std::optional<MarkerKind> pop_trace_point(const ThreadKey& key);
  // A flush replaced the thread's records [start, end) by one placeholder.
  void prune_after_flush(const ThreadKey& key, std::uint64_t start, std::uint64_t end);
  // A test begins: every thread in `keys` has a test sentinel alone, every other thread nothing.
  void start_test(std::vector<ThreadKey> keys);
  // A test ended: see subtree_flush::drop_markers_through_test_sentinel.
  void end_test();
  // The thread ended.
  void forget(const ThreadKey& key);
  // Threads with a marker stack.
  std::size_t size();

 private:
  GilLocked<MarkersMap> markers_{LockRank::Markers, "markers mutex"};
};

}  // namespace tarn
