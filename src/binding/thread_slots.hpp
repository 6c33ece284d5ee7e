// Per-object, per-OS-thread slots.
//
// Each owning object keeps one `T` per OS thread, created empty on the thread's first use. Threads
// are told apart by never-reused serials, so a new thread never inherits a dead thread's state.
// Slots of exited threads are dropped when another thread next creates a slot of the same owner,
// and all slots when the owner goes. Slots may hold Python references: owners are destroyed, and
// first uses on a thread happen, with the interpreter lock held, so `T`'s destructor may release
// them. A nested use of one slot on one thread is an internal panic.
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
  ThreadSlots() : id_(next_id()) {}
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;

  // Runs `f(T&)` on the calling thread's slot; panics on re-entry.
  template <class F>
  decltype(auto) with(F&& f) {
    Slot& slot = current();
    if (slot.busy) panic("per-thread slot already in use");
    slot.busy = true;
    struct Reset {
      Slot& s;
      ~Reset() { s.busy = false; }
    } reset{slot};
    return f(slot.value);
  }

  // The calling thread's slot without the re-entry check (for read-mostly state).
  T& get() { return current().value; }

  // Existing slots only; `f(T&)` for each (owner-wide operations under the interpreter lock).
  // `f` runs under the map's lock, so it must not run Python code.
  template <class F>
  void for_each(F&& f) {
    auto lock = mutex_.lock();
    for (auto& [tid, slot] : slots_) f(slot->value);
  }

  // Drops every slot; the calling thread's cache is invalidated by a new owner id. The slots are
  // destroyed after the map's lock is let go: releasing what they hold may run Python code.
  void clear() {
    SlotMap dropped;
    {
      auto lock = mutex_.lock();
      dropped.swap(slots_);
      id_.store(next_id(), std::memory_order_relaxed);
    }
  }

 private:
  struct Slot {
    T value{};
    bool busy = false;
  };

  // One-entry per-thread cache in front of the map: the hot path finds its slot without a lock.
  // Owners are told apart by a process-unique id, so a new owner at a reused address misses.
  struct Cached {
    std::uint64_t owner_id = 0;
    Slot* slot = nullptr;
  };
  static inline thread_local Cached t_cached{};

  static std::uint64_t next_id() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  Slot& current() {
    Cached& cached = t_cached;
    const std::uint64_t id = id_.load(std::memory_order_relaxed);
    if (cached.owner_id == id) return *cached.slot;
    const std::uint64_t serial = current_thread_serial();
    std::vector<std::unique_ptr<Slot>> dead;  // destroyed after the map lock is released
    Slot* slot;
    {
      auto lock = mutex_.lock();
      auto it = slots_.find(serial);
      if (it == slots_.end()) {
        sweep_exited(dead);
        it = slots_.emplace(serial, std::make_unique<Slot>()).first;
      }
      slot = it->second.get();
    }
    cached = Cached{id, slot};
    return *slot;
  }

  void sweep_exited(std::vector<std::unique_ptr<Slot>>& dead) {
    std::vector<std::uint64_t> exited;
    swept_ = exited_thread_serials(swept_, exited);
    for (std::uint64_t serial : exited) {
      auto it = slots_.find(serial);
      if (it == slots_.end()) continue;
      dead.push_back(std::move(it->second));
      slots_.erase(it);
    }
  }

  using SlotMap = boost::unordered_flat_map<std::uintptr_t, std::unique_ptr<Slot>, PtrHash>;

  std::atomic<std::uint64_t> id_;
  PoisonMutex mutex_{"thread slots mutex"};  // guards the map only; a slot is used by its own thread
  std::size_t swept_ = 0;  // position in the exited-thread list already applied
  SlotMap slots_;
};

}  // namespace tarn
