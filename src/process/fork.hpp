// The module's fork handling: one set of fork handlers for the whole module, one process
// generation that tells a forked child from its parent, and the steps each layer takes around a
// fork, run in the order of the layers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace tarn {

// The process generation: advanced in every forked child, before any layer's child step runs;
// never in the parent. Inline: the template path reads it per event.
extern std::atomic<std::uint64_t> g_process_generation;
inline std::uint64_t process_generation() noexcept { return g_process_generation.load(std::memory_order_relaxed); }

// The forks this process has begun (counted before each fork), or none when forks cannot be
// counted: what a process shares with its children is what it had before its last fork.
std::optional<std::uint64_t> forks_begun() noexcept;

// The layers that take a step around a fork, bottom up.
enum class ForkLayer : std::uint8_t { Binding, Storage, Values };

// What a layer does around a fork; any part may be null. Each runs in the forking thread, with
// nothing else of this module running in the child, and must not add steps.
struct ForkStep {
  void (*prepare)() noexcept = nullptr;  // before the fork: takes what must be whole across it
  void (*parent)() noexcept = nullptr;   // in the parent, after the fork
  void (*child)() noexcept = nullptr;    // in the child, where only the forking thread goes on
};

// Adds a layer's step, once, at the layer's first use. After a fork the parent or child steps run
// bottom layer first (a layer's child step finds the layers below it fresh already); the prepare
// steps run the other way round, top layer first. Steps of one layer run in the order added.
void add_fork_step(ForkLayer layer, const ForkStep& step) noexcept;

// A snapshot of the process generation, to tell later whether this is still the process that
// took it.
struct ProcessForkGeneration {
  std::uint64_t generation = 0;
  pid_t pid = 0;
  bool registered = false;  // false: the fork handlers could not be installed; the pid tells instead

  static ProcessForkGeneration capture();
  // The current generation taken the way this snapshot was taken.
  ProcessForkGeneration current_like() const;
  bool same_process(const ProcessForkGeneration& other) const noexcept {
    return generation == other.generation && pid == other.pid;
  }
  // Still the process generation that took this snapshot.
  bool is_current() const { return same_process(current_like()); }
};

}  // namespace tarn
