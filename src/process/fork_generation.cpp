/*
 * Counts forks begun and advances a generation in each forked child, through one pthread_atfork
 * registration made at the first capture or forks_begun call; forks before that call are neither
 * counted nor seen. Without a registration, snapshots fall back to the pid.
 */
#include "process/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace tarn {
namespace {

// Written only by the child handler, while the child has a single thread.
std::atomic<std::uint64_t> g_fork_generation{0};
std::atomic<std::uint64_t> g_forks_begun{0};

void count_fork() noexcept { g_forks_begun.fetch_add(1, std::memory_order_acq_rel); }

bool fork_handler_registered() {
  static const bool registered = [] {
    // The prepare handler counts and the child handler advances; the parent needs nothing.
    return pthread_atfork(&count_fork, nullptr, &advance_process_fork_generation) == 0;
  }();
  return registered;
}

}  // namespace

void advance_process_fork_generation() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::optional<std::uint64_t> forks_begun() noexcept {
  if (!fork_handler_registered()) return std::nullopt;
  return g_forks_begun.load(std::memory_order_acquire);
}

ProcessForkGeneration ProcessForkGeneration::capture() {
  // A registered snapshot keeps pid 0, so same_process compares generations alone.
  if (fork_handler_registered()) return {g_fork_generation.load(std::memory_order_relaxed), 0, true};
  return {0, getpid(), false};
}

ProcessForkGeneration ProcessForkGeneration::current_like() const {
  if (registered) return {g_fork_generation.load(std::memory_order_relaxed), 0, true};
  return {0, getpid(), false};
}

}  // namespace tarn
