#include "binding/thread_serial.hpp"

#include "process/fork.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};
thread_local ThreadLife* t_life = nullptr;  // the calling thread's, once made

// Only the forking thread goes on in a child: its record moves to the child's generation.
void on_fork_child() noexcept {
  if (t_life != nullptr) t_life->epoch.store(process_generation(), std::memory_order_relaxed);
}

// Holders keep the record past the thread's end: it is what tells them the thread is gone. No
// list of exited threads is kept anywhere, so nothing grows with the number of threads that ran.
struct ThreadRecord {
  ThreadRecord() {
    [[maybe_unused]] static const bool fork_step_added =
        (add_fork_step(ForkLayer::Binding, {.child = &on_fork_child}), true);
    t_life = life.get();
  }
  ~ThreadRecord() {
    life->exited.store(true, std::memory_order_release);
    t_life = nullptr;
  }
  std::shared_ptr<ThreadLife> life = std::make_shared<ThreadLife>(
      g_next_serial.fetch_add(1, std::memory_order_relaxed), process_generation());
  std::shared_ptr<const ThreadLife> shared = life;
};

}  // namespace

bool ThreadLife::has_exited() const noexcept {
  return exited.load(std::memory_order_acquire) || epoch.load(std::memory_order_relaxed) != process_generation();
}

const std::shared_ptr<const ThreadLife>& current_thread_life() noexcept {
  thread_local ThreadRecord record;
  return record.shared;
}

}  // namespace tarn
