// Where a thread's records are written before they are sealed into a chunk: storage taken from a
// pool and given back to it once the arena, or the last holder of the chunk sealed from it, lets
// go. An arena that fills its storage gets a slot of a region on huge pages, several arenas' slots
// to a huge page: fresh memory comes in a few 2 MiB pages instead of many 4 KiB ones, and the
// pages resident stay about those written.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "msgpack/buffer.hpp"
#include "process/lock_rank.hpp"
#include "storage/pages.hpp"

namespace tarn {

inline constexpr std::uint64_t kSealThreshold = 524288;  // 512 KiB
inline constexpr std::size_t kArenaInitialCapacity = 65536;
// A slot: an arena's records to the threshold and the record that crosses it, up to 64 KiB long (a
// longer one moves the arena's bytes out to heap storage of their own).
inline constexpr std::size_t kSlotBytes = kSealThreshold + 65536;
// Heap storage for a whole chunk, where no slot is free: room for the record that crosses the
// threshold to double the capacity.
inline constexpr std::size_t kArenaStorage = 2 * kSealThreshold;

// What the resident budget is charged for a chunk's bytes: their capacity, or for bytes in a slot
// the capacity heap storage would have reached by doubling (as with heap storage), so that as many
// chunks are in flight whatever their storage.
inline std::uint64_t charged_capacity(const ByteBuf& bytes) noexcept {
  return bytes.borrowed() ? std::bit_ceil(bytes.capacity()) : bytes.capacity();
}

class ArenaPool;

// An arena's storage and its owner: a slot of its pool's region, which the bytes borrow, or heap
// storage of the bytes' own. Let go, it goes back to its pool (the slot at once, heap storage to be
// reused if the pool keeps it); one that comes from no pool is freed.
class ArenaStorage {
 public:
  ArenaStorage() noexcept = default;
  ArenaStorage(ArenaStorage&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)), slot_(std::exchange(o.slot_, kNoSlot)),
        bytes_(std::move(o.bytes_)), mapped_(std::exchange(o.mapped_, 0)) {}
  // What it held goes back with `o`.
  ArenaStorage& operator=(ArenaStorage o) noexcept {
    std::swap(pool_, o.pool_);
    std::swap(slot_, o.slot_);
    std::swap(bytes_, o.bytes_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }
  ~ArenaStorage();

  ByteBuf& bytes() noexcept { return bytes_; }
  const ByteBuf& bytes() const noexcept { return bytes_; }
  // Holds a slot (its bytes may have moved out of it since, for a record longer than its room).
  bool holds_slot() const noexcept { return slot_ != kNoSlot; }
  // Gives the slot back once the bytes have moved out of it (for a record longer than its room).
  void release_unused_slot() noexcept;
  // The bytes from the storage's start known to be mapped.
  std::size_t mapped() const noexcept { return mapped_; }
  // Maps the storage from what is mapped or written up to `end` (within the storage), best effort.
  void map_to(std::size_t end) noexcept;

 private:
  friend class ArenaPool;
  static constexpr std::uint32_t kNoSlot = UINT32_MAX;
  ArenaStorage(ArenaPool* pool, std::uint32_t slot, ByteBuf bytes, std::size_t mapped) noexcept
      : pool_(pool), slot_(slot), bytes_(std::move(bytes)), mapped_(mapped) {}

  ArenaPool* pool_ = nullptr;  // where it goes back to; none: its heap storage is freed
  std::uint32_t slot_ = kNoSlot;
  ByteBuf bytes_;
  std::size_t mapped_ = 0;
};

// Arenas' storage, taken back when let go, so that a busy thread's next arena reuses pages already
// mapped instead of mapping fresh ones: the slots of a region reserved a block at a time as slots
// are first wanted (address space only; pages are resident as arenas write them), and heap storage
// of arenas that got no slot.
class ArenaPool {
 public:
  // A pool whose region has room for `slots` slots (at most 64).
  explicit ArenaPool(std::size_t slots) : slot_count_(slots < 64 ? slots : 64) { heap_.reserve(kPooledHeap); }

  // The process's pool, never destroyed (chunks may be let go at exit). The forking thread holds
  // its lock across a fork, so the child finds it whole; a child has the parent's slots as they
  // were (its copies of the chunks that hold them give them back to its own pool).
  static ArenaPool& process();

  // Empty storage for an arena, with no capacity yet. One that follows a filled one (`busy`) gets
  // a free slot whose pages were mapped before, else pooled heap storage, else a fresh slot (its
  // block of the region reserved as needed), else fresh heap storage of kArenaStorage bytes. Any
  // other gets heap storage, pooled or fresh: a thread that records less than a chunk pins no huge
  // page. Where the system refuses the memory (the refusal noted, memory_short.hpp), a busy arena
  // waits a while for storage given back, and otherwise gets storage with none (its buffer grows as
  // its records need). Never fails.
  ArenaStorage take(bool busy) noexcept;
  std::size_t free_slots();
  // Slots whose block of the region is reserved.
  std::size_t reserved_slots();

  // Slots a block of the region holds: seven to two huge pages (4,032 of their 4,096 KiB).
  static constexpr std::size_t kSlotsPerBlock = 7;

 private:
  friend class ArenaStorage;
  struct Pooled {
    ByteBuf bytes;
    std::size_t mapped;
  };
  // Enough for every thread of a busy multi-threaded program to find one; the pool keeps only
  // storage that was all in use at once.
  static constexpr std::size_t kPooledHeap = 16;
  static constexpr std::size_t kBlocks = (64 + kSlotsPerBlock - 1) / kSlotsPerBlock;

  // How long a busy arena waits for storage given back when the system refuses fresh memory.
  static constexpr std::chrono::seconds kStorageWait{2};

  void give_back(std::uint32_t slot, ByteBuf& bytes, std::size_t mapped) noexcept;
  ArenaStorage slot_storage(std::uint64_t among);  // under mutex_
  // Storage the pool has (or a slot of a block it can reserve); under mutex_.
  std::optional<ArenaStorage> kept_storage(bool busy) noexcept;
  // Reserves the region's next block, its slots then free; false when every block is reserved or
  // the system refused one (then no more are asked for). Under mutex_.
  bool reserve_block() noexcept;

  RankedMutex mutex_{LockRank::ArenaPool, "arena pool mutex"};
  std::condition_variable returned_;  // storage came back
  const std::size_t slot_count_;
  std::size_t reserved_ = 0;       // guarded by mutex_: slots whose block is reserved
  bool region_refused_ = false;    // guarded by mutex_
  std::array<HugePageMapping, kBlocks> blocks_;  // guarded by mutex_
  std::uint64_t free_ = 0;         // guarded by mutex_: bit i, slot i is free
  std::uint64_t used_ = 0;         // guarded by mutex_: bit i, slot i was handed out before
  std::array<std::uint32_t, 64> slot_mapped_{};  // guarded by mutex_: bytes of each slot mapped
  std::vector<Pooled> heap_;       // guarded by mutex_
};

}  // namespace tarn
