// Fork awareness: a process generation that every forked child advances, and a mutex holder that
// hands each process generation a fresh mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "trace_container/poison_mutex.hpp"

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

class ForkAwareMutex {
 public:
  ForkAwareMutex();
  // This process generation's mutex; a forked child gets a fresh, unlocked one.
  std::shared_ptr<std::mutex> for_this_process();

 private:
  PoisonMutex inner_{"fork-aware mutex poisoned"};
  ProcessForkGeneration generation_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace tarn
