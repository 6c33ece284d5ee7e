#include "binding/thread_serial.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

// Holders keep the record past the thread's end: it is what tells them the thread is gone. No
// list of exited threads is kept anywhere, so nothing grows with the number of threads that ran.
struct ThreadRecord {
  std::shared_ptr<ThreadLife> life =
      std::make_shared<ThreadLife>(g_next_serial.fetch_add(1, std::memory_order_relaxed));
  std::shared_ptr<const ThreadLife> shared = life;
  ~ThreadRecord() { life->exited.store(true, std::memory_order_release); }
};

}  // namespace

const std::shared_ptr<const ThreadLife>& current_thread_life() noexcept {
  thread_local ThreadRecord record;
  return record.shared;
}

}  // namespace tarn
