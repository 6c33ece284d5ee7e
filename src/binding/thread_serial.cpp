#include "binding/thread_serial.hpp"

#include <atomic>

#include "binding/poison_mutex.hpp"

namespace tarn {
namespace {

std::atomic<std::uint64_t> g_next_serial{1};

// Never destroyed: threads may exit while the process is finalising.
PoisonMutex& g_exited_mutex = *new PoisonMutex("exited threads mutex");
std::vector<std::uint64_t>& g_exited = *new std::vector<std::uint64_t>();

struct ThreadRecord {
  std::uint64_t serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  ~ThreadRecord() {
    auto lock = g_exited_mutex.lock();
    g_exited.push_back(serial);
  }
};

}  // namespace

std::uint64_t current_thread_serial() noexcept {
  thread_local ThreadRecord record;
  return record.serial;
}

std::size_t exited_thread_serials(std::size_t from, std::vector<std::uint64_t>& out) {
  auto lock = g_exited_mutex.lock();
  for (std::size_t i = from; i < g_exited.size(); ++i) out.push_back(g_exited[i]);
  return g_exited.size();
}

}  // namespace tarn
