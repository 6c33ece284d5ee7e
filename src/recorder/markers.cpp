/*
 * Keeps every thread's marker stack in one map behind the markers lock, and each method holds that
 * lock for its whole body. Trace-point calls push their markers and returns pop them. A flush
 * prunes the markers in the replaced range. Test starts and ends reset or trim the stacks.
 */
#include "recorder/markers.hpp"

#include <utility>

namespace tarn {

void ThreadMarkers::push_trace_point(const ThreadKey& key, std::uint64_t frame_index, std::uint64_t generation) {
  auto markers = markers_.lock();
  (*markers)[key].push_back(MarkerKind{MarkerKind::Tag::TracePoint, frame_index, generation});
}

std::optional<MarkerKind> ThreadMarkers::pop_trace_point(const ThreadKey& key) {
  auto markers = markers_.lock();
  auto it = markers->find(key);
  // Only a trace-point marker on top is taken; a test sentinel there stays in place and yields
  // nothing.
  if (it == markers->end() || it->second.empty() || it->second.back().tag != MarkerKind::Tag::TracePoint) {
    return std::nullopt;
  }
  MarkerKind top = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) markers->erase(it);  // an empty stack is as good as none
  return top;
}

void ThreadMarkers::prune_after_flush(const ThreadKey& key, std::uint64_t start, std::uint64_t end) {
  auto markers = markers_.lock();
  if (auto it = markers->find(key); it != markers->end()) {
    subtree_flush::prune_markers_after_flush(it->second, start, end);
    if (it->second.empty()) markers->erase(it);
  }
}

void ThreadMarkers::start_test(std::vector<ThreadKey> keys) {
  auto markers = markers_.lock();
  markers->clear();
  // Clearing first drops every other thread's markers. Each listed thread then gets a default
  // MarkerKind, its test sentinel.
  for (ThreadKey& key : keys) (*markers)[std::move(key)].push_back(MarkerKind{});
}

void ThreadMarkers::end_test() {
  auto markers = markers_.lock();
  subtree_flush::drop_markers_through_test_sentinel(*markers);
}

void ThreadMarkers::forget(const ThreadKey& key) { markers_.lock()->erase(key); }

std::size_t ThreadMarkers::size() { return markers_.lock()->size(); }

}  // namespace tarn
