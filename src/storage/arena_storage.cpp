#include "storage/arena_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <new>

#include "process/fork.hpp"
#include "storage/memory_short.hpp"

namespace tarn {
namespace {

// Enough for every chunk the resident budget lets be in flight, the arena being written and a few
// more threads' arenas; past them arenas take heap storage. Address space only (some 32 MiB, in
// eight blocks reserved as they are first wanted).
constexpr std::size_t kProcessSlots = 8 * ArenaPool::kSlotsPerBlock;

}  // namespace

void ArenaStorage::map_to(std::size_t end) noexcept {
  end = std::min(end, bytes_.allocated());
  const std::size_t from = std::max(mapped_, bytes_.size());
  if (end > from) map_pages_for_writing(bytes_.data() + from, end - from);
  mapped_ = std::max({mapped_, end, bytes_.size()});
}

void ArenaStorage::release_unused_slot() noexcept {
  if (slot_ == kNoSlot || bytes_.borrowed()) return;
  ByteBuf none;  // the bytes stay here: only the slot goes back
  pool_->give_back(slot_, none, 0);
  slot_ = kNoSlot;
}

ArenaStorage::~ArenaStorage() {
  if (pool_ != nullptr) pool_->give_back(slot_, bytes_, mapped_);
}

ArenaPool& ArenaPool::process() {
  static ArenaPool* const p = [] {
    auto* pool = new ArenaPool(kProcessSlots);
    const auto lock = []() noexcept { process().mutex_.lock(); };
    const auto unlock = []() noexcept { process().mutex_.unlock(); };
    // A parent thread waiting for storage at the fork is still counted among the condition's
    // waiters, and a notification that waits for it to leave would wait forever: made anew.
    const auto renew_in_child = []() noexcept {
      new (&process().returned_) std::condition_variable();
      process().mutex_.unlock();
    };
    add_fork_step(ForkLayer::Storage, {lock, unlock, renew_in_child});
    return pool;
  }();
  return *p;
}

ArenaStorage ArenaPool::slot_storage(std::uint64_t among) {
  const auto slot = static_cast<std::uint32_t>(std::countr_zero(among));  // the lowest: pages resident first
  const std::uint64_t bit = std::uint64_t{1} << slot;
  free_ &= ~bit;
  used_ |= bit;
  std::uint8_t* at = blocks_[slot / kSlotsPerBlock].data() + (slot % kSlotsPerBlock) * kSlotBytes;
  return ArenaStorage(this, slot, ByteBuf::over(at, kSlotBytes), slot_mapped_[slot]);
}

bool ArenaPool::reserve_block() noexcept {
  if (region_refused_ || reserved_ >= slot_count_) return false;
  const std::size_t slots = std::min(kSlotsPerBlock, slot_count_ - reserved_);
  HugePageMapping block(slots * kSlotBytes);
  if (block.data() == nullptr) {
    region_refused_ = true;
    note_memory_refused("arena slots", slots * kSlotBytes, errno);
    return false;
  }
  blocks_[reserved_ / kSlotsPerBlock] = std::move(block);
  free_ |= ((std::uint64_t{1} << slots) - 1) << reserved_;
  reserved_ += slots;
  return true;
}

std::optional<ArenaStorage> ArenaPool::kept_storage(bool busy) noexcept {
  if (busy && (free_ & used_) != 0) return slot_storage(free_ & used_);
  if (!heap_.empty()) {
    Pooled p = std::move(heap_.back());
    heap_.pop_back();
    p.bytes.recycle_with_capacity(0);  // it held a chunk's records
    return ArenaStorage(this, ArenaStorage::kNoSlot, std::move(p.bytes), p.mapped);
  }
  if (busy && (free_ != 0 || reserve_block())) return slot_storage(free_);
  return std::nullopt;
}

ArenaStorage ArenaPool::take(bool busy) noexcept {
  {
    std::lock_guard<RankedMutex> lock(mutex_);
    if (std::optional<ArenaStorage> kept = kept_storage(busy)) return std::move(*kept);
  }
  ArenaStorage fresh(this, ArenaStorage::kNoSlot, ByteBuf(), 0);
  try {
    fresh.bytes_.ensure_storage(kArenaStorage);
    return fresh;
  } catch (const std::bad_alloc&) {
    note_memory_refused("arena storage", kArenaStorage, 0);
  }
  if (busy) {
    // A thread that fills its arenas waits for the writer to give a written chunk's storage back,
    // as it would wait for the resident budget: the memory the recording has, used again.
    std::lock_guard<RankedMutex> lock(mutex_);
    if (mutex_.wait_for(returned_, kStorageWait, [&] { return !heap_.empty() || free_ != 0; })) {
      if (std::optional<ArenaStorage> kept = kept_storage(busy)) return std::move(*kept);
    }
  }
  return fresh;  // none: its records ask for memory as they come
}

std::size_t ArenaPool::free_slots() {
  std::lock_guard<RankedMutex> lock(mutex_);
  return static_cast<std::size_t>(std::popcount(free_));
}

std::size_t ArenaPool::reserved_slots() {
  std::lock_guard<RankedMutex> lock(mutex_);
  return reserved_;
}

void ArenaPool::give_back(std::uint32_t slot, ByteBuf& bytes, std::size_t mapped) noexcept {
  const std::size_t page = page_size();
  const std::size_t written = (bytes.size() + page - 1) & ~(page - 1);  // through its last record's page
  std::lock_guard<RankedMutex> lock(mutex_);
  if (slot != ArenaStorage::kNoSlot) {
    // Bytes that moved out of the slot leave what it had mapped before as it was.
    if (bytes.borrowed()) {
      slot_mapped_[slot] = static_cast<std::uint32_t>(std::max<std::size_t>(
          slot_mapped_[slot], std::min(kSlotBytes, std::max(mapped, written))));
    }
    free_ |= std::uint64_t{1} << slot;
    returned_.notify_all();
    if (bytes.borrowed()) return;
  }
  if (bytes.allocated() < kSealThreshold || bytes.allocated() > kArenaStorage) return;
  if (heap_.size() < kPooledHeap) {
    heap_.push_back(Pooled{std::move(bytes), written});
    returned_.notify_all();
  }
}

}  // namespace tarn
