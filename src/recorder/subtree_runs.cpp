/*
 * Holds the flushing steps that need more than a line or two. A record range is named by decoding
 * each stored record as msgpack. The largest closed run is picked from a thread's open-call stack.
 * After a run becomes one placeholder, stack entries and trace-point markers both move down by the
 * same end - start - 1, so their indices keep matching the store. Marker stacks are trimmed at a
 * test end, and placeholder records are built and recognized by their leading bytes.
 */
#include "recorder/subtree_runs.hpp"

#include <algorithm>
#include <utility>

#include "msgpack/read.hpp"
#include "storage/io_error.hpp"
#include "storage/saturating.hpp"
#include "frames/ids.hpp"
#include "msgpack/field_writers.hpp"

namespace tarn::subtree_flush {

std::string extract_co_name_range(FrameSequence& frames, std::uint64_t start, std::uint64_t end) {
  std::optional<std::string> any_name;
  ByteBuf scratch;
  for (std::uint64_t i = start; i < end; ++i) {
    std::optional<mp::Value> record;
    try {
      record = mp::decode(frames.frame(i, scratch), 1024);
    } catch (const IoError&) {
      continue;  // an unreadable record names nothing
    }
    if (!record || !record->is_map()) continue;
    std::optional<std::string_view> name;
    bool is_frame = false;
    for (const auto& [k, v] : record->entries) {
      const std::optional<std::string_view> key = k.str();
      if (!key) continue;
      if (*key == "co_name") {
        name = v.str();
      } else if (*key == "type") {
        is_frame = v.str() == std::optional<std::string_view>("frame");
      }
    }
    if (!name) continue;
    // A frame record's name ends the search at once. A name from any other record type is only
    // kept as the fallback, so a plugin record before the frame record cannot name the range.
    if (is_frame) return std::string(*name);
    if (!any_name) any_name.emplace(*name);
  }
  return any_name ? std::move(*any_name) : std::string("<unknown>");
}

std::optional<FlushCandidate> select_flush_candidate(const OpenSubtreeStack& stack) {
  std::optional<FlushCandidate> best;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const std::optional<ClosedRun>& run = stack[i].run;
    // The strict comparison keeps the earlier entry on ties. With 10-byte runs at positions 1 and
    // 3, position 1 stays the candidate.
    if (!run || (best && run->bytes <= best->bytes)) continue;
    best = FlushCandidate{i, std::string(run->co_name), run->start, run->end, run->bytes, run->segment_count};
  }
  return best;
}

void apply_flush_to_stack(OpenSubtreeStack& stack, const FlushCandidate& flushed, std::uint64_t flushed_bytes,
                          std::uint64_t placeholder_bytes) {
  if (flushed.position < stack.size()) stack[flushed.position].run.reset();
  // A run [5, 9) becomes one placeholder, so four records shrink to one. An entry starting at 12
  // then moves to 9.
  const std::uint64_t shift = sat_sub(flushed.end - flushed.start, 1);
  for (OpenSubtree& entry : stack) {
    if (entry.start_index >= flushed.end) {
      entry.start_index = sat_sub(entry.start_index, shift);
      // The placeholder bytes are added before the flushed bytes are subtracted, so the unsigned
      // value never dips below zero midway. For example, 1000 + 80 - 600 gives 480.
      entry.start_bytes = sat_sub(entry.start_bytes + placeholder_bytes, flushed_bytes);
    }
    if (entry.run && entry.run->start >= flushed.end) {
      entry.run->start = sat_sub(entry.run->start, shift);
      entry.run->end = sat_sub(entry.run->end, shift);
    }
  }
}

void prune_markers_after_flush(MarkerStack& stack, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t shift = sat_sub(end - start, 1);
  // Trace-point markers inside the flushed range point at records that are no longer in the store,
  // so they are dropped rather than shifted.
  std::erase_if(stack, [&](const MarkerKind& m) {
    return m.tag == MarkerKind::Tag::TracePoint && m.frame_index >= start && m.frame_index < end;
  });
  for (MarkerKind& m : stack) {
    if (m.tag == MarkerKind::Tag::TracePoint && m.frame_index >= end) m.frame_index -= shift;
  }
}

void drop_markers_through_test_sentinel(MarkersMap& markers) {
  boost::unordered::erase_if(markers, [](auto& entry) {
    MarkerStack& stack = entry.second;
    auto sentinel = std::find_if(stack.rbegin(), stack.rend(),
                                 [](const MarkerKind& m) { return m.tag == MarkerKind::Tag::TestSentinel; });
    // A stack without a sentinel belongs to no test: it ends with the test's trace.
    if (sentinel == stack.rend()) return true;
    // The reverse iterator's base, stepped back once, is the sentinel itself in forward order. The
    // erase therefore removes the sentinel and everything pushed after it.
    stack.erase(std::prev(sentinel.base()), stack.end());
    return stack.empty();
  });
}

ByteBuf build_subtree_flushed_placeholder(std::string_view co_name, std::string_view flushed_trace_id,
                                          std::uint64_t flushed_bytes, std::uint64_t segment_count,
                                          double timestamp) {
  ByteBuf out;
  // The map header's count must match the seven pairs written below. Adding a field means changing
  // this byte too.
  out.push(0x87);
  write_str_pair(out, "type", "subtree_flushed");
  write_str_pair(out, "frame_id", frame_id());
  write_str_pair(out, "co_name", co_name);
  write_str_pair(out, "flushed_trace_id", flushed_trace_id);
  write_int_pair(out, "flushed_bytes", flushed_bytes);
  write_int_pair(out, "flushed_segment_count", segment_count);
  write_f64_pair(out, "timestamp", timestamp);
  return out;
}

std::optional<std::string> flushed_trace_id_of(std::string_view record) {
  // Only a placeholder begins this way: its "type" comes first, a frame record's "path" does.
  static constexpr std::string_view kStart = "\x87\xa4type\xafsubtree_flushed";
  // The byte-prefix check lets ordinary records skip a full decode.
  if (!record.starts_with(kStart)) return std::nullopt;
  std::optional<mp::Value> value =
      mp::decode(std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
  if (!value || !value->is_map()) return std::nullopt;
  for (const auto& [key, item] : value->entries) {
    if (key.str() == "flushed_trace_id" && item.str()) return std::string(*item.str());
  }
  return std::nullopt;
}

}  // namespace tarn::subtree_flush

namespace tarn {

std::string_view SubtreeNames::intern_slowly(std::string_view name, Seen& seen) {
  auto it = index_.find(name);
  // The index keeps views into the deque's strings, and appending to a deque does not move its
  // existing elements.
  if (it == index_.end()) it = index_.insert(std::string_view(names_.emplace_back(name))).first;
  // The cache slot now remembers this source pointer, so a later call with the same pointer
  // returns without hashing.
  seen = Seen{name.data(), *it};
  return *it;
}

void SubtreeNames::clear() {
  // The cache is reset along with the names, because its views point into them.
  seen_ = {};
  index_.clear();
  names_.clear();
}

}  // namespace tarn
