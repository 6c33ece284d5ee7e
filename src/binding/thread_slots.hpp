// Per-object, per-OS-thread slots.
//
// Each owning object keeps one `T` per OS thread, created empty on the thread's first use and kept
// until the owner goes away (a later thread that reuses the OS thread's identity finds the old
// slot, as with any thread-keyed table). Slots may hold Python references: the owner is destroyed
// with the interpreter lock held, so `T`'s destructor may release them.
// A nested use of one slot on one thread is an internal panic.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/panic.hpp"
#include "binding/hash.hpp"

namespace tarn {

template <class T>
class ThreadSlots {
 public:
  ThreadSlots() = default;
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
  template <class F>
  void for_each(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [tid, slot] : slots_) f(slot->value);
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
  }

 private:
  struct Slot {
    T value{};
    bool busy = false;
  };

  Slot& current() {
    const auto tid = static_cast<std::uintptr_t>(pthread_self());
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(tid);
    if (it == slots_.end()) it = slots_.emplace(tid, std::make_unique<Slot>()).first;
    return *it->second;
  }

  std::mutex mutex_;  // guards the map only; a slot is used by its own thread
  boost::unordered_flat_map<std::uintptr_t, std::unique_ptr<Slot>, PtrHash> slots_;
};

}  // namespace tarn
