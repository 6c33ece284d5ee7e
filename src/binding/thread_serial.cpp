#include "binding/thread_serial.hpp"

#include <pthread.h>

namespace tarn {

// Advanced in every forked child: only the forking thread exists there.
std::atomic<std::uint64_t> g_process_epoch{0};

namespace {

std::atomic<std::uint64_t> g_next_serial{1};
thread_local ThreadLife* t_life = nullptr;  // the calling thread's, once made

void on_fork_child() noexcept {
  const std::uint64_t epoch = g_process_epoch.fetch_add(1, std::memory_order_relaxed) + 1;
  if (t_life != nullptr) t_life->epoch.store(epoch, std::memory_order_relaxed);
}

// Holders keep the record past the thread's end: it is what tells them the thread is gone. No
// list of exited threads is kept anywhere, so nothing grows with the number of threads that ran.
struct ThreadRecord {
  ThreadRecord() {
    static const bool fork_handled = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
    (void)fork_handled;
    t_life = life.get();
  }
  ~ThreadRecord() {
    life->exited.store(true, std::memory_order_release);
    t_life = nullptr;
  }
  std::shared_ptr<ThreadLife> life = std::make_shared<ThreadLife>(
      g_next_serial.fetch_add(1, std::memory_order_relaxed), g_process_epoch.load(std::memory_order_relaxed));
  std::shared_ptr<const ThreadLife> shared = life;
};

}  // namespace

bool ThreadLife::has_exited() const noexcept {
  return exited.load(std::memory_order_acquire) ||
         epoch.load(std::memory_order_relaxed) != g_process_epoch.load(std::memory_order_relaxed);
}

const std::shared_ptr<const ThreadLife>& current_thread_life() noexcept {
  thread_local ThreadRecord record;
  return record.shared;
}

}  // namespace tarn
