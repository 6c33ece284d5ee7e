/*
 * Keeps each thread's record of held locks and checks it as locks are taken. lock_order_taking
 * compares the incoming rank with the highest held, lock_order_took appends the lock in the order
 * taken, and lock_order_released removes it; a lock that is only tried goes through the second
 * call alone. Any break of the order writes one message to standard error and aborts.
 */
#include "process/lock_rank.hpp"

#if TARN_CHECK_LOCK_ORDER

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace tarn {
namespace {

struct HeldLock {
  const void* lock;
  const char* name;
  LockRank rank;
};

// What one thread holds, in the order taken. On the heap behind a thread-specific key rather than
// in a thread-local, so the module's thread-local block stays as small as a release build's; freed
// as its thread ends.
struct HeldLocks {
  static constexpr std::size_t kRoom = 32;
  std::size_t count = 0;
  HeldLock held[kRoom];
};

pthread_key_t held_key() noexcept {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    // If the key cannot be created the process ends; the key's destructor frees a thread's record
    // as that thread ends.
    if (pthread_key_create(&made, [](void* held) { delete static_cast<HeldLocks*>(held); }) != 0) std::abort();
    return made;
  }();
  return key;
}

HeldLocks& held_here() noexcept {
  auto* held = static_cast<HeldLocks*>(pthread_getspecific(held_key()));
  if (held == nullptr) {
    held = new HeldLocks();
    pthread_setspecific(held_key(), held);
  }
  return *held;
}

[[noreturn]] void broken(const char* text) noexcept {
  std::fputs(text, stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void lock_order_taking(LockRank rank, const char* name, const void*) noexcept {
  const HeldLocks& here = held_here();
  const HeldLock* highest = nullptr;
  for (std::size_t i = 0; i < here.count; ++i) {
    if (highest == nullptr || here.held[i].rank > highest->rank) highest = &here.held[i];
  }
  // An equal rank fails too, so two locks of one rank are never held together; with nothing held,
  // any lock may be taken.
  if (highest == nullptr || highest->rank < rank) return;
  char text[512];
  std::snprintf(text, sizeof text,
                "Tarn lock order broken: taking the %s (rank %u) while this thread holds the %s (rank %u)\n", name,
                static_cast<unsigned>(rank), highest->name, static_cast<unsigned>(highest->rank));
  broken(text);
}

void lock_order_took(LockRank rank, const char* name, const void* lock) noexcept {
  HeldLocks& here = held_here();
  if (here.count == HeldLocks::kRoom) broken("Tarn lock order: a thread holds more locks than it has room to note\n");
  here.held[here.count++] = {lock, name, rank};
}

void lock_order_released(const char* name, const void* lock) noexcept {
  HeldLocks& here = held_here();
  // Searching from the newest entry and shifting the later ones down keeps the rest in the order
  // taken.
  for (std::size_t i = here.count; i > 0; --i) {
    if (here.held[i - 1].lock != lock) continue;
    for (std::size_t j = i; j < here.count; ++j) here.held[j - 1] = here.held[j];
    --here.count;
    return;
  }
  char text[512];
  std::snprintf(text, sizeof text, "Tarn lock order: the %s is let go by a thread that does not hold it\n", name);
  broken(text);
}

}  // namespace tarn

#endif
