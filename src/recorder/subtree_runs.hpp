// Subtree flushing's bookkeeping, shared by both front ends: a thread's stack of open calls, each
// with the latest run of adjacent closed children, and the code names they refer to; the choice of
// the run to cut out; how positions move once a run is replaced by its placeholder; the placeholder
// record itself; and the marker stacks of test boundaries and trace points, which a flush and a
// test end prune.
//
// Nothing here locks: a thread's stack is its own (its recording context keeps it); callers hold the
// markers' mutex (and the store's, for `extract_co_name_range`).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "msgpack/buffer.hpp"
#include "storage/frame_sequence.hpp"
#include "storage/thread_key.hpp"

namespace tarn {

// Names in a stack and its runs are views of what the thread's `SubtreeNames` keeps.

// The latest run of adjacent closed children of an open call: store frames [start, end).
struct ClosedRun {
  std::string_view co_name;  // the name given with the run's first segment
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
  std::uint64_t segment_count = 0;
};

// One open call of a thread, or the root sentinel at the bottom of its stack.
struct OpenSubtree {
  std::string_view co_name;
  std::optional<ClosedRun> run;
  std::uint64_t start_index = 0;  // store index of the call's first record
  std::uint64_t start_bytes = 0;  // the thread's running byte count just before that record
};
// Oldest first; the root sentinel at the bottom once the stack is used, empty before.
using OpenSubtreeStack = std::vector<OpenSubtree>;

// The code names a thread's stack and runs refer to, each kept once for as long as they may (until
// the stack starts over). A name met again is found by where its text lies, checked by its text.
class SubtreeNames {
 public:
  std::string_view intern(std::string_view name) {
    Seen& seen = seen_[(reinterpret_cast<std::uintptr_t>(name.data()) >> 4) % seen_.size()];
    if (seen.source == name.data() && seen.kept == name) [[likely]] return seen.kept;
    return intern_slowly(name, seen);
  }
  void clear();
  std::size_t size() const noexcept { return names_.size(); }

 private:
  struct Seen {
    const char* source = nullptr;
    std::string_view kept;
  };
  std::string_view intern_slowly(std::string_view name, Seen& seen);

  std::array<Seen, 8> seen_{};
  std::deque<std::string> names_;  // never moved: the views point into them
  boost::unordered_flat_set<std::string_view> index_;
};

// A thread's markers: test sentinels (one trace per test) and the first records of trace-point
// calls that have not returned yet.
struct MarkerKind {
  enum class Tag : std::uint8_t { TestSentinel = 0, TracePoint = 1 };
  Tag tag = Tag::TestSentinel;
  std::uint64_t frame_index = 0;  // trace points: store index of the call's own record
  std::uint64_t generation = 0;   // trace points: registry generation when pushed
};
using MarkerStack = std::vector<MarkerKind>;
using MarkersMap = boost::unordered_flat_map<ThreadKey, MarkerStack, ThreadKeyHash>;

namespace subtree_flush {

inline constexpr std::string_view kRootName = "<root>";

// The stack with its root sentinel, put in when the stack is empty.
inline OpenSubtreeStack& with_root(OpenSubtreeStack& stack) {
  if (stack.empty()) [[unlikely]] stack.push_back(OpenSubtree{kRootName, std::nullopt, 0, 0});
  return stack;
}
inline void push_open_subtree(OpenSubtreeStack& stack, const OpenSubtree& subtree) {
  with_root(stack).push_back(subtree);
}
// The top entry, removed; nothing for an empty stack or one with only its root sentinel.
inline std::optional<OpenSubtree> pop_open_subtree(OpenSubtreeStack& stack) {
  if (stack.size() < 2) return std::nullopt;
  const OpenSubtree top = stack.back();
  stack.pop_back();
  return top;
}

// Adds the closed segment [start, end) of `bytes` bytes to the run of the thread's innermost open
// call: merged when it follows the run without a gap, else it starts a new run. A segment of 0
// bytes changes nothing (and puts no root sentinel in). A segment's end is the store's frame count
// after its closing record, so a flushed run always holds whole call/return pairs and adjacent
// siblings merge.
inline void record_closed_segment(OpenSubtreeStack& stack, std::uint64_t start, std::uint64_t end,
                                  std::uint64_t bytes, std::string_view co_name) {
  if (bytes == 0) return;
  std::optional<ClosedRun>& run = with_root(stack).back().run;
  if (run && run->end == start) {
    run->end = end;
    run->bytes += bytes;
    run->segment_count += 1;
  } else {
    run = ClosedRun{co_name, start, end, bytes, 1};
  }
}

// A name for records [start, end): the "co_name" of the first frame record that has one, else
// the first "co_name" of any record, else "<unknown>". Unreadable records are passed over.
std::string extract_co_name_range(FrameSequence& frames, std::uint64_t start, std::uint64_t end);

// The run chosen for a flush, copied out of the stack.
struct FlushCandidate {
  std::size_t position = 0;  // in the thread's stack; 0 is the root sentinel
  std::string co_name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
  std::uint64_t segment_count = 0;
};

// The run with the most bytes; between equal ones the one nearer the root. Nothing when no entry
// has a run.
std::optional<FlushCandidate> select_flush_candidate(const OpenSubtreeStack& stack);

// After the candidate's records were replaced by one placeholder of `placeholder_bytes` bytes:
// its run is gone, and every entry and run that began at its end or later moves down by
// end - start - 1 frames (entries' byte starts by the bytes saved), never below 0.
void apply_flush_to_stack(OpenSubtreeStack& stack, const FlushCandidate& flushed, std::uint64_t flushed_bytes,
                          std::uint64_t placeholder_bytes);

// The same for the thread's markers: trace-point markers inside [start, end) go, those at end or
// later move down by end - start - 1; test sentinels stay where they are.
void prune_markers_after_flush(MarkerStack& stack, std::uint64_t start, std::uint64_t end);

// At a test end: every stack loses its last test sentinel and what lies above it; stacks left
// empty (or that had no sentinel) leave the map.
void drop_markers_through_test_sentinel(MarkersMap& markers);

// The "subtree_flushed" record that stands for a flushed run (a fresh frame id of its own):
//   0x87 map of 7
//   "type": "subtree_flushed"        "frame_id": "frm_..."         "co_name": <run's name>
//   "flushed_trace_id": "trc_..."    "flushed_bytes": uint         "flushed_segment_count": uint
//   "timestamp": 0xcb float64 big-endian
// Strings and integers take their shortest forms.
ByteBuf build_subtree_flushed_placeholder(std::string_view co_name, std::string_view flushed_trace_id,
                                          std::uint64_t flushed_bytes, std::uint64_t segment_count,
                                          double timestamp);
// The "flushed_trace_id" of such a record; nothing for any other record.
std::optional<std::string> flushed_trace_id_of(std::string_view record);

}  // namespace subtree_flush
}  // namespace tarn
