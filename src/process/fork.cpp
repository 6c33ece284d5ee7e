#include "process/fork.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "process/lock_rank.hpp"

namespace tarn {

// Written only by the child handler, while the child has a single thread.
std::atomic<std::uint64_t> g_process_generation{0};

namespace {

std::atomic<std::uint64_t> g_forks_begun{0};

// The steps of every layer, in the order they run after a fork. The list's lock is held across
// the fork (taken by the prepare handler, let go by the parent and child handlers in the same
// thread), so a step being added meanwhile is either wholly in the child's list or not at all.
class ForkHandling {
 public:
  ForkHandling() noexcept { installed_ = pthread_atfork(&on_prepare, &on_parent, &on_child) == 0; }

  static ForkHandling& get() noexcept {
    static ForkHandling* const handling = new ForkHandling();  // never freed: forks happen until the end
    return *handling;
  }

  bool installed() const noexcept { return installed_; }

  void add(ForkLayer layer, const ForkStep& step) noexcept {
    std::lock_guard<RankedMutex> lock(mutex_);
    // Fixed room: the layers add a handful of steps, once each.
    if (count_ == steps_.size()) std::abort();
    std::size_t at = count_;
    while (at > 0 && steps_[at - 1].layer > layer) {
      steps_[at] = steps_[at - 1];
      --at;
    }
    steps_[at] = {layer, step};
    ++count_;
  }

 private:
  struct Entry {
    ForkLayer layer;
    ForkStep step;
  };

  static void on_prepare() noexcept {
    ForkHandling& h = get();
    g_forks_begun.fetch_add(1, std::memory_order_acq_rel);
    h.mutex_.lock();
    for (std::size_t i = h.count_; i > 0; --i) {
      if (h.steps_[i - 1].step.prepare != nullptr) h.steps_[i - 1].step.prepare();
    }
  }

  static void on_parent() noexcept {
    ForkHandling& h = get();
    for (std::size_t i = 0; i < h.count_; ++i) {
      if (h.steps_[i].step.parent != nullptr) h.steps_[i].step.parent();
    }
    h.mutex_.unlock();
  }

  static void on_child() noexcept {
    ForkHandling& h = get();
    g_process_generation.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < h.count_; ++i) {
      if (h.steps_[i].step.child != nullptr) h.steps_[i].step.child();
    }
    h.mutex_.unlock();
  }

  bool installed_ = false;
  RankedMutex mutex_{LockRank::ForkSteps, "fork steps mutex"};
  std::array<Entry, 8> steps_{};  // the first count_, under mutex_
  std::size_t count_ = 0;
};

// Installed as the module loads, so every fork after it advances the generation.
[[maybe_unused]] const bool g_installed_at_load = ForkHandling::get().installed();

}  // namespace

void add_fork_step(ForkLayer layer, const ForkStep& step) noexcept { ForkHandling::get().add(layer, step); }

std::optional<std::uint64_t> forks_begun() noexcept {
  if (!ForkHandling::get().installed()) return std::nullopt;
  return g_forks_begun.load(std::memory_order_acquire);
}

ProcessForkGeneration ProcessForkGeneration::capture() {
  return ProcessForkGeneration{.registered = ForkHandling::get().installed()}.current_like();
}

ProcessForkGeneration ProcessForkGeneration::current_like() const {
  if (registered) return {process_generation(), 0, true};
  return {0, getpid(), false};
}

}  // namespace tarn
