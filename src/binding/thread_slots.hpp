// Per-object, per-OS-thread slots.
//
// Each owning object keeps one `T` per OS thread, created empty on the thread's first use. Threads
// are distinguished by never-reused serials, so a new thread never inherits a dead thread's state.
// Slots of exited threads are dropped when another thread next creates a slot of the same owner
// (or the owner sweeps), and all slots when the owner goes. Slots may hold Python references:
// owners are destroyed, and first uses on a thread and sweeps happen, with the interpreter lock
// held, so `T`'s destructor may release them. A nested use of one slot on one thread is an
// internal panic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/panic.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/thread_serial.hpp"

namespace tarn {

template <class T>
class ThreadSlots {
 public:
  // With `sweep_on_first_use` false, slots of ended threads stay until the owner sweeps them (it
  // has its own work to do with each).
  explicit ThreadSlots(bool sweep_on_first_use = true) : id_(next_id()), sweep_on_first_use_(sweep_on_first_use) {}

  // Runs `f(T&)` on the calling thread's slot; panics on re-entry.
  template <class F>
  decltype(auto) with(F&& f) {
    Slot& slot = current();
    BusyMark mark(slot.busy, "per-thread slot already in use");
    return f(slot.value);
  }

  // The calling thread's slot without the re-entry check (for read-mostly state).
  T& get() { return current().value; }
  // The same when the calling thread's slot is at hand without a lookup (its last use was of this
  // owner's slots); null otherwise. Never fails.
  T* cached() noexcept {
    const Cached& cached = t_cached;
    if (cached.owner_id != id_.load(std::memory_order_relaxed)) return nullptr;
    if (cached.slot == nullptr) __builtin_unreachable();  // an owner's id comes with its slot
    return &cached.slot->value;
  }

  // Existing slots only; `f(T&)` for each (owner-wide operations under the interpreter lock).
  // `f` runs under the map's lock, so it must not run Python code.
  template <class F>
  void for_each(F&& f) {
    auto lock = mutex_.lock();
    for (auto& [serial, slot] : slots_) f(slot->value);
  }

  // The same, skipping slots in use: such a slot's thread is inside `with` (and let the interpreter
  // lock go meanwhile), so its state must not change under it.
  template <class F>
  void for_each_idle(F&& f) {
    auto lock = mutex_.lock();
    for (auto& [serial, slot] : slots_) {
      if (!slot->busy) f(slot->value);
    }
  }

  // The same as `for_each` when the map's lock is free now; false (nothing done) otherwise. Never
  // waits (the garbage collector's walk).
  template <class F>
  bool try_for_each(F&& f) {
    auto lock = mutex_.try_lock();
    if (!lock) return false;
    for (auto& [serial, slot] : slots_) f(slot->value);
    return true;
  }

  // Drops the slots of threads that have ended.
  void sweep() {
    sweep([](T&) {});
  }
  // The same, with `on_ended(T&)` run on each slot once it is out of the map (no lock held, so it
  // may run Python code), before it is destroyed.
  template <class F>
  void sweep(F&& on_ended) {
    std::vector<std::unique_ptr<Slot>> dead;
    {
      auto lock = mutex_.lock();
      sweep_exited(dead);
    }
    for (auto& slot : dead) on_ended(slot->value);
  }

  std::size_t size() {
    auto lock = mutex_.lock();
    return slots_.size();
  }

  // Drops every slot; the calling thread's cache is invalidated by a new owner id. The slots are
  // destroyed after the map's lock is let go: releasing what they hold may run Python code.
  void clear() {
    SlotMap dropped;  // declared first: destroyed once the lock is let go
    auto lock = mutex_.lock();
    dropped.swap(slots_);
    id_.store(next_id(), std::memory_order_relaxed);
  }

 private:
  struct Slot {
    explicit Slot(std::shared_ptr<const ThreadLife> l) noexcept : life(std::move(l)) {}
    T value{};
    bool busy = false;
    std::shared_ptr<const ThreadLife> life;  // the owning thread's
  };

  // One-entry per-thread cache in front of the map: the hot path finds its slot without a lock.
  // Owners are distinguished by a process-unique id, so a new owner at a reused address misses.
  struct Cached {
    std::uint64_t owner_id = 0;
    Slot* slot = nullptr;
  };
  static inline thread_local Cached t_cached{};

  static std::uint64_t next_id() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // Inline for the cached answer (nearly every call); the first use on a thread goes out of line.
  Slot& current() {
    const Cached& cached = t_cached;
    if (cached.owner_id == id_.load(std::memory_order_relaxed)) return *cached.slot;
    return find_or_create();
  }

  [[gnu::noinline]] Slot& find_or_create() {
    Cached& cached = t_cached;
    const std::uint64_t id = id_.load(std::memory_order_relaxed);
    const std::shared_ptr<const ThreadLife>& life = current_thread_life();
    std::vector<std::unique_ptr<Slot>> dead;  // declared first: destroyed once the map's lock is let go
    auto lock = mutex_.lock();
    auto it = slots_.find(life->serial);
    if (it == slots_.end()) {
      if (sweep_on_first_use_) sweep_exited(dead);
      it = slots_.emplace(life->serial, std::make_unique<Slot>(life)).first;
    }
    cached = Cached{id, it->second.get()};
    return *it->second;
  }

  // Moves the slots of ended threads to `dead`; a new thread's first use pays for the threads that
  // ended since the last sweep, so the map holds live threads and recently ended ones only.
  void sweep_exited(std::vector<std::unique_ptr<Slot>>& dead) {
    boost::unordered::erase_if(slots_, [&](auto& entry) {
      if (!entry.second->life->has_exited()) return false;
      dead.push_back(std::move(entry.second));
      return true;
    });
  }

  using SlotMap = boost::unordered_flat_map<std::uint64_t, std::unique_ptr<Slot>, PtrHash>;

  std::atomic<std::uint64_t> id_;
  bool sweep_on_first_use_;
  PoisonMutex mutex_{LockRank::ThreadSlots, "thread slots mutex"};  // guards the map only; a slot is used by its own thread
  SlotMap slots_;
};

}  // namespace tarn
