// How an arena's storage is mapped as its thread records: a thread that records a little keeps
// its small buffer; one that keeps recording moves, records intact, to storage for a whole chunk,
// mapped ahead of what it writes, and is still sealed at the threshold.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "arena_records.hpp"
#include "storage/chunk.hpp"

namespace tarn {
namespace {

using testing::append_record;

constexpr std::size_t kRecord = 100;  // append_record's length

bool records_intact(const FrameArena& arena, std::uint32_t count) {
  if (arena.bytes().size() != count * kRecord) return false;
  const std::uint8_t* p = arena.bytes().data();
  for (std::uint32_t n = 0; n < count; ++n) {
    for (std::size_t i = 0; i < kRecord; ++i) {
      if (*p++ != static_cast<std::uint8_t>(n * 7 + i)) return false;
    }
  }
  return true;
}

bool mapping_at_once_supported() {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  map_pages_for_writing(probe, page);
  unsigned char resident = 0;
  const bool ok = ::mincore(probe, page, &resident) == 0 && (resident & 1);
  ::munmap(probe, page);
  return ok;
}

TEST(ArenaMapping, AThreadThatRecordsALittleKeepsItsSmallBuffer) {
  FrameArena arena(1);
  std::uint32_t n = 0;
  while (arena.bytes().size() + kRecord < 16384) append_record(arena, n++);
  EXPECT_FALSE(arena.look_due());
  EXPECT_LE(arena.bytes().allocated(), kArenaInitialCapacity);
  EXPECT_TRUE(records_intact(arena, n));
}

TEST(ArenaMapping, ABusyThreadMovesToWholeChunkStorageWithItsRecordsIntact) {
  FrameArena arena(1);
  std::uint32_t n = 0;
  while (arena.bytes().size() < 3 * kArenaInitialCapacity) append_record(arena, n++);
  EXPECT_GE(arena.bytes().allocated(), kSlotBytes);
  // The capacity the budget is charged grows as for any buffer, not to the storage held.
  EXPECT_LE(arena.bytes().capacity(), 4 * kArenaInitialCapacity);
  EXPECT_TRUE(records_intact(arena, n));
}

TEST(ArenaMapping, StorageAheadOfTheRecordsIsMapped) {
  if (!mapping_at_once_supported()) GTEST_SKIP() << "the kernel maps no pages at once";
  FrameArena arena(1);
  std::uint32_t n = 0;
  while (arena.bytes().size() < 2 * kArenaInitialCapacity) append_record(arena, n++);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto end = reinterpret_cast<std::uintptr_t>(arena.bytes().data() + arena.bytes().size());
  const std::uintptr_t first = (end + page - 1) & ~(page - 1);
  // The next 16 KiB the thread writes are mapped already (the arena maps 32-64 KiB ahead).
  std::vector<unsigned char> resident(16384 / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), 16384, resident.data()), 0);
  for (std::size_t i = 0; i < resident.size(); ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
}

TEST(ArenaMapping, ItIsStillSealedAtTheThreshold) {
  FrameArena arena(1);
  std::uint32_t n = 0;
  while (arena.bytes().size() < arena.threshold()) append_record(arena, n++);
  EXPECT_TRUE(arena.look_due());
  EXPECT_TRUE(records_intact(arena, n));
  const auto chunk = arena.seal();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->frame_count(), n);
}

}  // namespace
}  // namespace tarn
