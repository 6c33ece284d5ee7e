#include "storage/test_hooks.hpp"

#include "binding/poison_mutex.hpp"

namespace tarn {
namespace {

struct PauseState {
  PoisonMutex mutex{"writer pause"};
  bool paused = false;  // guarded by mutex
};

PauseState& pause_state() {
  static auto* state = new PauseState();  // used by writer threads until the process ends
  return *state;
}

std::atomic<bool> g_paused{false};

}  // namespace

WriterTestHooks& writer_test_hooks() noexcept {
  static WriterTestHooks hooks;
  return hooks;
}

void note_file_io() noexcept {
  if (void (*hook)() = writer_test_hooks().during_file_io.load(std::memory_order_acquire)) hook();
}

std::chrono::steady_clock::duration writer_stall_timeout() noexcept {
  const std::int64_t ms = writer_test_hooks().stall_timeout_ms.load(std::memory_order_relaxed);
  if (ms < 0) return std::chrono::seconds(30);
  return std::chrono::milliseconds(ms);
}

void set_writers_paused(bool paused) {
  PauseState& s = pause_state();
  {
    auto guard = s.mutex.lock();
    s.paused = paused;
    g_paused.store(paused, std::memory_order_release);
  }
  s.mutex.notify_all();
}

void wait_while_writers_paused() {
  if (!g_paused.load(std::memory_order_acquire)) return;
  PauseState& s = pause_state();
  auto guard = s.mutex.lock();
  guard.wait([&] { return !s.paused; });
}

}  // namespace tarn
