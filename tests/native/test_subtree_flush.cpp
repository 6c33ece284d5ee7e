/*
 * Tests the subtree-flush bookkeeping without an interpreter. An OpenSubtreeStack holds one entry
 * per open subtree above a root sentinel, and each entry can carry the latest run of adjacent
 * closed segments. select_flush_candidate picks the run to flush, apply_flush_to_stack shifts
 * later frame indices and byte offsets, and prune_markers_after_flush adjusts trace-point markers
 * the same way. Further tests cover name interning, truncating markers at a test end, reading a
 * co_name from stored records, and the MessagePack layout of the placeholder record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgpack/read.hpp"
#include "msgpack/write.hpp"
#include "recorder/subtree_runs.hpp"
#include "fake_records.hpp"

namespace {

using tarn::ByteBuf;
using tarn::MarkerKind;
using tarn::OpenSubtree;
using tarn::OpenSubtreeStack;
using tarn::ThreadKey;
namespace sf = tarn::subtree_flush;

// A default MarkerKind counts as the test sentinel; point() builds a trace-point marker at a given
// frame index.
MarkerKind sentinel() { return MarkerKind{}; }
MarkerKind point(std::uint64_t index) { return MarkerKind{MarkerKind::Tag::TracePoint, index, 1}; }

// Renders a marker stack as S for a sentinel and as the frame index otherwise, so each expectation
// reads as a short list.
std::vector<std::string> describe(const std::vector<MarkerKind>& stack) {
  std::vector<std::string> out;
  for (const MarkerKind& m : stack) {
    out.push_back(m.tag == MarkerKind::Tag::TestSentinel ? "S" : std::to_string(m.frame_index));
  }
  return out;
}

TEST(OpenSubtrees, PopNeverPutsTheRootInNorRemovesIt) {
  OpenSubtreeStack stack;
  EXPECT_FALSE(sf::pop_open_subtree(stack));
  EXPECT_TRUE(stack.empty());
  sf::with_root(stack);
  // pop_open_subtree returns nothing both on an empty stack and on one holding only the root, so
  // the root is never popped.
  EXPECT_FALSE(sf::pop_open_subtree(stack));
  ASSERT_EQ(stack.size(), 1u);
  EXPECT_EQ(stack[0].co_name, "<root>");
  sf::push_open_subtree(stack, OpenSubtree{"f", std::nullopt, 3, 40});
  auto popped = sf::pop_open_subtree(stack);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->co_name, "f");
  EXPECT_EQ(stack.size(), 1u);
  OpenSubtreeStack fresh;
  // Pushing onto an empty stack puts the root in first, so the pushed subtree ends up at position
  // 1.
  sf::push_open_subtree(fresh, OpenSubtree{"g", std::nullopt, 0, 0});  // the root goes in first
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].co_name, "<root>");
}

TEST(OpenSubtrees, AdjacentSegmentsMergeAndAGapStartsANewRun) {
  OpenSubtreeStack stack;
  // A segment of zero bytes is ignored entirely.
  sf::record_closed_segment(stack, 0, 5, 0, "nothing");  // no bytes: not even a root
  EXPECT_TRUE(stack.empty());
  sf::record_closed_segment(stack, 10, 20, 100, "first");
  // The second segment starts at 20, where the first ended, so the two merge: start 10, end 35,
  // 100 + 50 = 150 bytes, two segments, and the first segment's name.
  sf::record_closed_segment(stack, 20, 35, 50, "second");
  const auto& run = *stack.back().run;
  EXPECT_EQ(stack.size(), 1u);  // the root sentinel gathers outermost segments
  EXPECT_EQ(run.co_name, "first");
  EXPECT_EQ(run.start, 10u);
  EXPECT_EQ(run.end, 35u);
  EXPECT_EQ(run.bytes, 150u);
  EXPECT_EQ(run.segment_count, 2u);
  // 40 lies past the run's end at 35, so a new run replaces the old one instead of extending it.
  sf::record_closed_segment(stack, 40, 50, 9, "third");
  const auto& fresh = *stack.back().run;
  EXPECT_EQ(fresh.co_name, "third");
  EXPECT_EQ(fresh.start, 40u);
  EXPECT_EQ(fresh.segment_count, 1u);
  // 45 lies before the run's end at 50; overlapping also starts a new run rather than merging.
  sf::record_closed_segment(stack, 45, 60, 9, "overlap");  // starts before the run's end
  EXPECT_EQ(stack.back().run->co_name, "overlap");
  EXPECT_EQ(stack.back().run->segment_count, 1u);
}

TEST(OpenSubtrees, TheLargestRunIsChosenTheOutermostOnATie) {
  OpenSubtreeStack stack;
  EXPECT_FALSE(sf::select_flush_candidate(stack));
  sf::with_root(stack);
  EXPECT_FALSE(sf::select_flush_candidate(stack));
  // Each segment lands on the current top: root_run (80 bytes) on the root, outer_run and
  // inner_run (120 bytes each) on outer and inner. The tie at 120 goes to outer, at position 1.
  sf::record_closed_segment(stack, 0, 4, 80, "root_run");
  sf::push_open_subtree(stack, OpenSubtree{"outer", std::nullopt, 4, 80});
  sf::record_closed_segment(stack, 5, 9, 120, "outer_run");
  sf::push_open_subtree(stack, OpenSubtree{"inner", std::nullopt, 9, 200});
  sf::record_closed_segment(stack, 10, 12, 120, "inner_run");
  auto chosen = sf::select_flush_candidate(stack);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->position, 1u);
  EXPECT_EQ(chosen->co_name, "outer_run");
  EXPECT_EQ(chosen->start, 5u);
  EXPECT_EQ(chosen->end, 9u);
}

TEST(OpenSubtrees, AFlushShiftsWhatFollowsTheRunAndDropsTheRun) {
  // [10, 35) of a 100-frame store replaced by one 40-byte placeholder; 1,000 bytes flushed.
  OpenSubtreeStack stack;
  sf::with_root(stack);
  // Fields are co_name, closed run, start index and start bytes; parent's run covers frames [10,
  // 35).
  stack.push_back(OpenSubtree{"parent", tarn::ClosedRun{"child", 10, 35, 1000, 2}, 5, 300});
  stack.push_back(OpenSubtree{"later", tarn::ClosedRun{"grandchild", 60, 70, 90, 1}, 50, 2500});
  auto chosen = sf::select_flush_candidate(stack);
  ASSERT_TRUE(chosen);
  // 25 frames are replaced by one placeholder, a shift of 24: later's start index 50 becomes 26
  // and its run 60..70 becomes 36..46, while its bytes become 2500 - 1000 + 40 = 1540.
  sf::apply_flush_to_stack(stack, *chosen, 1000, 40);
  EXPECT_FALSE(stack[1].run);
  EXPECT_EQ(stack[1].start_index, 5u);  // began before the run: unchanged
  EXPECT_EQ(stack[1].start_bytes, 300u);
  EXPECT_EQ(stack[2].start_index, 26u);
  EXPECT_EQ(stack[2].start_bytes, 1540u);
  EXPECT_EQ(stack[2].run->start, 36u);
  EXPECT_EQ(stack[2].run->end, 46u);
}

TEST(SubtreeNames, EachNameIsKeptOnceAndFoundByItsTextWhereverItLies) {
  tarn::SubtreeNames names;
  std::string first = "a_name_longer_than_a_short_string";
  const std::string_view kept = names.intern(first);
  EXPECT_EQ(kept, first);
  // intern stores its own copy, so the returned view outlives the caller's string.
  EXPECT_NE(kept.data(), first.data());  // a copy: the caller's text may go
  EXPECT_EQ(names.intern(first).data(), kept.data());
  const std::string same = first;  // the same text elsewhere
  EXPECT_EQ(names.intern(same).data(), kept.data());
  // Text of the same length may reuse the buffer; lookup goes by content, so the new text becomes
  // a distinct name.
  first.assign("other_name_of_the_same_length_xyz");  // new text where the old one lay
  const std::string_view other = names.intern(first);
  EXPECT_EQ(other, first);
  EXPECT_NE(other.data(), kept.data());
  EXPECT_EQ(kept, "a_name_longer_than_a_short_string");
  EXPECT_EQ(names.size(), 2u);
  names.clear();
  EXPECT_EQ(names.size(), 0u);
  EXPECT_EQ(names.intern(same), same);
}

TEST(Markers, AFlushPrunesAndShiftsTracePointsOnly) {
  std::vector<MarkerKind> stack{sentinel(), point(3), point(12), point(20), point(60)};
  // Flushing frames [10, 20) drops point 12 and keeps 3. Points 20 and 60 shift down by 9, since
  // ten frames became one placeholder. Sentinels are left as they are.
  sf::prune_markers_after_flush(stack, 10, 20);
  EXPECT_EQ(describe(stack), (std::vector<std::string>{"S", "3", "11", "51"}));
  std::vector<MarkerKind> other{point(20), sentinel()};
  sf::prune_markers_after_flush(other, 10, 35);
  EXPECT_EQ(describe(other), (std::vector<std::string>{"S"}));
}

TEST(Markers, ATestEndTruncatesThroughTheLastSentinel) {
  tarn::MarkersMap markers;
  const ThreadKey a{1, "a"}, b{2, "b"}, c{3, "c"}, d{4, "d"};
  markers[a] = {point(1), sentinel(), point(7)};
  markers[b] = {sentinel()};
  markers[c] = {point(2)};
  markers[d] = {sentinel(), point(1), sentinel(), point(4)};
  // Each thread's markers are cut back to just before its last sentinel. A thread left with
  // nothing loses its entry, and so does one that has no sentinel at all.
  sf::drop_markers_through_test_sentinel(markers);
  EXPECT_EQ(describe(markers.at(a)), (std::vector<std::string>{"1"}));
  EXPECT_FALSE(markers.contains(b));
  EXPECT_FALSE(markers.contains(c));
  EXPECT_EQ(describe(markers.at(d)), (std::vector<std::string>{"S", "1"}));
}

using Records = tarn::testing::FakeRecords;

// Builds a MessagePack fixmap (0x80 | count, so fewer than 16 entries) of string pairs.
// int_co_name writes co_name as the integer 5 to give a name that is not text.
std::string map_of(const std::vector<std::pair<std::string, std::string>>& entries, bool int_co_name = false) {
  ByteBuf b;
  b.push(static_cast<std::uint8_t>(0x80 | entries.size()));
  for (const auto& [k, v] : entries) {
    tarn::mp::write_str(b, k);
    if (int_co_name && k == "co_name") {
      tarn::mp::write_uint(b, 5);
    } else {
      tarn::mp::write_str(b, v);
    }
  }
  return std::string(b.view());
}

TEST(CoNameRange, AFrameRecordNamesTheRangeBeforeAnyOther) {
  Records r;
  const std::string assign = map_of({{"co_name", "assigner"}, {"type", "frame"}, {"assign", "x"}});
  r.records = {
      map_of({{"type", "frame"}, {"co_name", "x"}}, true),    // a co_name that is not text
      "\xc1",                                                // not MessagePack
      "\x93\x01\x02\x03",                                    // not a map
      map_of({{"co_name", "assigned"}, {"event", "line"}}),  // no frame type
      "broken",
      map_of({{"type", "frame"}, {"co_name", "called"}}),
  };
  // Record 4 fails to read.
  r.broken = {4};
  // A frame record's text co_name wins over any earlier record's: with end 6 the frame at index 5
  // gives called, and with end 5 only record 3 has a text co_name. Broken, undecodable and non-map
  // records are passed over, and empty or inverted ranges give <unknown>.
  EXPECT_EQ(sf::extract_co_name_range(r, 0, 6), "called");
  EXPECT_EQ(sf::extract_co_name_range(r, 0, 5), "assigned");
  EXPECT_EQ(sf::extract_co_name_range(r, 0, 3), "<unknown>");
  EXPECT_EQ(sf::extract_co_name_range(r, 6, 6), "<unknown>");
  EXPECT_EQ(sf::extract_co_name_range(r, 7, 3), "<unknown>");
}

TEST(Placeholder, SevenEntriesTypeFirstShortestForms) {
  // The placeholder is a seven-entry fixmap (0x87) with type first, and its frame_id is generated
  // with the frm_ prefix and 30 characters.
  const ByteBuf b = sf::build_subtree_flushed_placeholder("handler", "trc_01J000000000000000000000AB", 300, 2, 1.5);
  auto value = tarn::mp::decode({b.data(), b.size()});
  ASSERT_TRUE(value);
  ASSERT_EQ(b.data()[0], 0x87);
  std::vector<std::string> keys;
  for (const auto& [k, v] : value->entries) keys.emplace_back(*k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes",
                                            "flushed_segment_count", "timestamp"}));
  EXPECT_EQ(*value->entries[0].second.str(), "subtree_flushed");
  EXPECT_EQ(value->entries[1].second.str()->substr(0, 4), "frm_");
  EXPECT_EQ(value->entries[1].second.str()->size(), 30u);
  EXPECT_EQ(*value->entries[2].second.str(), "handler");
  EXPECT_EQ(value->entries[4].second.unsigned_value, 300u);
  EXPECT_EQ(value->entries[5].second.unsigned_value, 2u);
  EXPECT_EQ(value->entries[6].second.number, 1.5);
  // 300 as 0xcd and two bytes; 2 as a positive fixint; the timestamp as 0xcb and eight bytes.
  const std::string_view bytes = b.view();
  // 0xad and 0xb5 are the fixstr headers for the 13- and 21-character key names.
  EXPECT_NE(bytes.find("\xad" "flushed_bytes" "\xcd\x01\x2c"), std::string_view::npos);
  EXPECT_NE(bytes.find("\xb5" "flushed_segment_count" "\x02"), std::string_view::npos);
  // The float64 timestamp takes the last nine bytes, so the key's fixstr header sits ten bytes
  // before them: one header byte plus nine characters.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[bytes.size() - 9]), 0xcb);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[bytes.size() - 10 - 9]), 0xa9);  // fixstr "timestamp"
}

}  // namespace
