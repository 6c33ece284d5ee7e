/*
 * Process-wide writer test hooks: a stall timeout read from the hook settings, and a pause gate
 * that writer threads pass through. set_writers_paused flips the flag under the mutex and wakes
 * every waiter, and wait_while_writers_paused blocks until the flag clears.
 */
#include "trace_container/test_hooks.hpp"

#include <condition_variable>
#include <mutex>

namespace tarn {
namespace {

struct PauseState {
  std::mutex mutex;
  std::condition_variable cv;
  bool paused = false;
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

std::chrono::steady_clock::duration writer_stall_timeout() noexcept {
  const std::int64_t ms = writer_test_hooks().stall_timeout_ms.load(std::memory_order_relaxed);
  // A negative setting means none was given, so the default is 30 seconds.
  if (ms < 0) return std::chrono::seconds(30);
  return std::chrono::milliseconds(ms);
}

void set_writers_paused(bool paused) {
  PauseState& s = pause_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.paused = paused;
    g_paused.store(paused, std::memory_order_release);
  }
  s.cv.notify_all();
}

void wait_while_writers_paused() {
  // Lock-free fast path while not paused; the wait predicate checks the flag again under the
  // mutex.
  if (!g_paused.load(std::memory_order_acquire)) return;
  PauseState& s = pause_state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.cv.wait(lock, [&] { return !s.paused; });
}

}  // namespace tarn
