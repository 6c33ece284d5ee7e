// The arenas of a thread that fills them write into slots of their pool's region: a slot goes back
// to the pool only when the last holder of the chunk sealed from it lets go, arenas take heap
// storage once every slot is taken, and a record longer than a slot's room moves the bytes out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "arena_records.hpp"
#include "in_child.hpp"
#include "storage/chunk.hpp"

namespace tarn {
namespace {

using testing::append_record;

// Records of `length` bytes until the arena is due to be sealed; answers how many.
std::uint32_t fill(FrameArena& arena) {
  std::uint32_t n = 0;
  while (arena.bytes().size() < arena.threshold()) append_record(arena, n++);
  return n;
}

bool records_intact(const ByteBuf& bytes, const EndOffsets& ends) {
  std::uint32_t begin = 0;
  for (std::uint32_t n = 0; n < ends.size(); ++n) {
    for (std::uint32_t i = 0; begin + i < ends[n]; ++i) {
      if (bytes.data()[begin + i] != static_cast<std::uint8_t>(n * 7 + i)) return false;
    }
    begin = ends[n];
  }
  return begin == bytes.size();
}

// Fills the arena and seals it: the arena that follows is one a busy thread fills.
std::optional<SealedChunk> fill_and_seal(FrameArena& arena) {
  fill(arena);
  return arena.seal();
}

TEST(ArenaSlots, AnArenaThatFollowsAFilledOneWritesIntoASlot) {
  ArenaPool pool(2);
  FrameArena arena(1, pool);
  fill(arena);
  EXPECT_FALSE(arena.in_slot());  // a thread's first arena: it may never fill one
  const auto chunk = arena.seal();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_TRUE(arena.in_slot());
  EXPECT_EQ(pool.free_slots(), 1u);
  const std::uint32_t n = fill(arena);
  EXPECT_TRUE(records_intact(arena.bytes(), arena.ends()));
  EXPECT_EQ(arena.ends().size(), n);
}

TEST(ArenaSlots, TheRegionIsReservedABlockAtATimeAsSlotsAreWanted) {
  constexpr std::size_t kBlock = ArenaPool::kSlotsPerBlock;
  ArenaPool pool(kBlock + 2);
  EXPECT_EQ(pool.reserved_slots(), 0u);  // nothing mapped before a busy arena wants a slot
  std::vector<std::unique_ptr<FrameArena>> arenas;
  for (std::uint32_t n = 0; n < kBlock; ++n) {
    arenas.push_back(std::make_unique<FrameArena>(n + 1, pool));
    ASSERT_TRUE(fill_and_seal(*arenas.back()).has_value());
    ASSERT_TRUE(arenas.back()->in_slot());
  }
  EXPECT_EQ(pool.reserved_slots(), kBlock);
  EXPECT_EQ(pool.free_slots(), 0u);
  arenas.push_back(std::make_unique<FrameArena>(100, pool));
  ASSERT_TRUE(fill_and_seal(*arenas.back()).has_value());
  EXPECT_TRUE(arenas.back()->in_slot());
  EXPECT_EQ(pool.reserved_slots(), kBlock + 2);  // the last block holds what is left of the pool's slots
  EXPECT_EQ(pool.free_slots(), 1u);
  const std::uint32_t n = fill(*arenas.back());
  EXPECT_TRUE(records_intact(arenas.back()->bytes(), arenas.back()->ends()));
  EXPECT_EQ(arenas.back()->ends().size(), n);
}

TEST(ArenaSlots, AThreadThatRecordsLessThanAChunkTakesNoSlot) {
  ArenaPool pool(2);
  FrameArena arena(1, pool);
  for (std::uint32_t n = 0; arena.bytes().size() < 3 * kArenaInitialCapacity; ++n) append_record(arena, n);
  EXPECT_FALSE(arena.in_slot());
  ASSERT_TRUE(arena.seal().has_value());
  for (std::uint32_t n = 0; arena.bytes().size() < 3 * kArenaInitialCapacity; ++n) append_record(arena, n);
  EXPECT_FALSE(arena.in_slot());
  FrameArena busy(2, pool);
  ASSERT_TRUE(fill_and_seal(busy).has_value());
  EXPECT_TRUE(busy.in_slot());
  EXPECT_EQ(pool.free_slots(), 1u);  // the other arena holds none
}

TEST(ArenaSlots, ASlotReturnsOnlyWhenTheLastHolderLetsGo) {
  ArenaPool pool(1);
  FrameArena arena(1, pool);
  ASSERT_TRUE(fill_and_seal(arena).has_value());
  ASSERT_TRUE(arena.in_slot());
  std::optional<SealedChunk> chunk = fill_and_seal(arena);
  ASSERT_TRUE(chunk.has_value());
  EXPECT_TRUE(records_intact(*chunk->bytes, *chunk->ends));
  EXPECT_EQ(pool.free_slots(), 0u);
  EXPECT_FALSE(arena.in_slot());  // the chunk holds the only slot
  ChunkBytes reader = chunk->bytes;
  const SharedEnds ends = chunk->ends;
  chunk.reset();
  EXPECT_EQ(pool.free_slots(), 0u);
  fill(arena);  // writes into other storage while the reader holds the slot
  EXPECT_TRUE(records_intact(*reader, *ends));
  reader.reset();
  EXPECT_EQ(pool.free_slots(), 1u);
  // The slot is taken again by the arena sealed next.
  ASSERT_TRUE(arena.seal().has_value());
  EXPECT_TRUE(arena.in_slot());
  EXPECT_EQ(pool.free_slots(), 0u);
}

TEST(ArenaSlots, ArenasTakeHeapStorageOnceEverySlotIsTaken) {
  ArenaPool pool(1);
  FrameArena first(1, pool);
  FrameArena second(2, pool);
  ASSERT_TRUE(fill_and_seal(first).has_value());
  ASSERT_TRUE(fill_and_seal(second).has_value());
  EXPECT_TRUE(first.in_slot());
  EXPECT_FALSE(second.in_slot());
  EXPECT_GE(second.bytes().allocated(), kSlotBytes);
  const std::uint32_t n = fill(second);
  EXPECT_TRUE(records_intact(second.bytes(), second.ends()));
  const auto chunk = second.seal();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->frame_count(), n);
  EXPECT_TRUE(records_intact(*chunk->bytes, *chunk->ends));
}

TEST(ArenaSlots, StorageTakenBackIsHandedOutEmpty) {
  ArenaPool pool(1);
  FrameArena first(1, pool);
  std::optional<SealedChunk> chunk = fill_and_seal(first);
  ASSERT_TRUE(chunk.has_value());
  chunk.reset();  // its heap storage goes back to the pool, records and all
  FrameArena second(2, pool);
  const std::uint32_t n = fill(second);
  EXPECT_EQ(second.ends().size(), n);
  EXPECT_TRUE(records_intact(second.bytes(), second.ends()));
}

TEST(ArenaSlots, ARecordLongerThanTheSlotsRoomMovesTheBytesOut) {
  ArenaPool pool(1);
  FrameArena arena(1, pool);
  ASSERT_TRUE(fill_and_seal(arena).has_value());
  std::uint32_t n = 0;
  while (arena.bytes().size() < arena.threshold() - 1000) append_record(arena, n++);
  ASSERT_TRUE(arena.in_slot());
  append_record(arena, n++, 200 * 1024);  // crosses the threshold, past the slot's end
  EXPECT_FALSE(arena.in_slot());
  EXPECT_GT(arena.bytes().size(), kSlotBytes);
  EXPECT_TRUE(records_intact(arena.bytes(), arena.ends()));
  const auto chunk = arena.seal();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->frame_count(), n);
  EXPECT_TRUE(records_intact(*chunk->bytes, *chunk->ends));
  // The chunk's bytes left the slot: the next arena has it back while the chunk is held.
  EXPECT_TRUE(arena.in_slot());
  EXPECT_EQ(pool.free_slots(), 0u);
}

TEST(ArenaSlots, AChunkInASlotIsChargedAsOnHeapStorage) {
  ArenaPool pool(1);
  FrameArena in_slot(1, pool);
  FrameArena on_heap(2, pool);
  ASSERT_TRUE(fill_and_seal(in_slot).has_value());
  ASSERT_TRUE(fill_and_seal(on_heap).has_value());
  ASSERT_TRUE(in_slot.in_slot());
  ASSERT_FALSE(on_heap.in_slot());
  const auto a = fill_and_seal(in_slot);
  const auto b = fill_and_seal(on_heap);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_LT(a->bytes->capacity(), b->bytes->capacity());
  EXPECT_EQ(charged_capacity(*a->bytes), charged_capacity(*b->bytes));
}

TEST(ArenaSlots, AChildHasItsOwnCopyOfThePoolAndItsSlots) {
  ArenaPool pool(1);
  FrameArena arena(1, pool);
  ASSERT_TRUE(fill_and_seal(arena).has_value());
  std::optional<SealedChunk> chunk = fill_and_seal(arena);  // holds the only slot
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(pool.free_slots(), 0u);
  EXPECT_TRUE(testing::in_child([&] {
    // The child lets go of its copy of the chunk; its next arena writes other records there.
    chunk.reset();
    if (pool.free_slots() != 1) return false;
    fill(arena);
    if (!arena.seal() || !arena.in_slot()) return false;
    for (std::uint32_t n = 0; arena.bytes().size() < arena.threshold(); ++n) append_record(arena, n, 37);
    return pool.free_slots() == 0 && records_intact(arena.bytes(), arena.ends());
  }));
  // The parent's slot is still held, its records as they were.
  EXPECT_EQ(pool.free_slots(), 0u);
  EXPECT_TRUE(records_intact(*chunk->bytes, *chunk->ends));
}

TEST(ArenaSlots, ABufferOverBorrowedStorageMovesOutWithACopy) {
  std::uint8_t storage[128];
  std::memset(storage, 0xee, sizeof storage);
  ByteBuf b = ByteBuf::over(storage, 96);
  b.reserve(64);
  std::uint8_t bytes[100];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  b.append(bytes, 80);
  EXPECT_TRUE(b.borrowed());
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.capacity(), 96u);  // the rest of the storage, not past it
  b.append(bytes + 80, 20);
  EXPECT_FALSE(b.borrowed());
  EXPECT_NE(b.data(), storage);
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(std::memcmp(b.data(), bytes, 100), 0);
  EXPECT_EQ(storage[96], 0xee);  // nothing written past what was lent
}

}  // namespace
}  // namespace tarn
