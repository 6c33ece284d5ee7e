#include "storage/test_hooks.hpp"

#include "binding/poison_mutex.hpp"

namespace tarn {
namespace {

struct PauseState {
  PoisonMutex mutex{LockRank::WriterPause, "writer pause"};
  bool paused = false;  // guarded by mutex
};

PauseState& pause_state() {
  static auto* state = new PauseState();  // used by writer threads until the process ends
  return *state;
}

std::atomic<bool> g_paused{false};

std::chrono::steady_clock::duration hook_or(const std::atomic<std::int64_t>& ms,
                                            std::chrono::steady_clock::duration real) noexcept {
  const std::int64_t set = ms.load(std::memory_order_relaxed);
  return set < 0 ? real : std::chrono::milliseconds(set);
}

}  // namespace

WriterTestHooks& writer_test_hooks() noexcept {
  static WriterTestHooks hooks;
  return hooks;
}

void note_file_io() noexcept {
  if (void (*hook)() = writer_test_hooks().during_file_io.load(std::memory_order_acquire)) hook();
}

std::chrono::steady_clock::duration writer_stall_timeout() noexcept {
  return hook_or(writer_test_hooks().stall_timeout_ms, std::chrono::seconds(30));
}

std::chrono::steady_clock::duration writer_settle_delay() noexcept {
  return hook_or(writer_test_hooks().settle_delay_ms, std::chrono::milliseconds(4));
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
