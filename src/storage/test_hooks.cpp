/*
 * Holds the process-wide hook values and the pause gate that writers consult. Each duration is the
 * real default unless a test stored a non-negative millisecond count. The file-I/O hook runs only
 * when one is set, and pausing flips a flag under a mutex that writers wait on.
 */
#include "storage/test_hooks.hpp"

#include "binding/poison_mutex.hpp"

namespace tarn {
namespace {

PoisonMutex& pause_mutex() {
  // Used by writer threads until the process ends.
  static auto* mutex = new PoisonMutex(LockRank::WriterPause, "writer pause");
  return *mutex;
}

std::atomic<bool> g_paused{false};  // changed under pause_mutex()

std::chrono::steady_clock::duration hook_or(const std::atomic<std::int64_t>& ms,
                                            std::chrono::steady_clock::duration real) noexcept {
  const std::int64_t set = ms.load(std::memory_order_relaxed);
  // For example, -1 answers `real` (30 seconds for the stall timeout), while 250 gives 250
  // milliseconds.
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
  PoisonMutex& mutex = pause_mutex();
  {
    auto guard = mutex.lock();
    // Stored under the mutex so a waiter cannot test the flag and then miss this notify.
    g_paused.store(paused, std::memory_order_release);
  }
  mutex.notify_all();
}

void wait_while_writers_paused() {
  // Unpaused writers return without taking the lock.
  if (!g_paused.load(std::memory_order_acquire)) return;
  auto guard = pause_mutex().lock();
  guard.wait([] { return !g_paused.load(std::memory_order_acquire); });
}

}  // namespace tarn
