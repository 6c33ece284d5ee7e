// Fork awareness: a process generation that every forked child advances, so that a capture made
// before a fork knows it is in a child. (Mutexes start fresh in a child on their own: see
// binding/poison_mutex.hpp.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tarn {

struct ProcessForkGeneration {
  std::uint64_t generation = 0;
  pid_t pid = 0;
  bool registered = false;

  // The current generation; registers the fork child handler on the first call.
  static ProcessForkGeneration capture();
  // The current generation taken the way this snapshot was taken.
  ProcessForkGeneration current_like() const;
  bool same_process(const ProcessForkGeneration& other) const noexcept {
    return generation == other.generation && pid == other.pid;
  }
  // Still the process generation that took this snapshot.
  bool is_current() const { return same_process(current_like()); }
};

// The fork child handler.
void advance_process_fork_generation() noexcept;

// The forks this process has begun (counted before each fork), or none when forks cannot be
// counted: what a process shares with its children is what it had before its last fork.
std::optional<std::uint64_t> forks_begun() noexcept;

}  // namespace tarn
