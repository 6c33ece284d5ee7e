// Process-unique serials of OS threads, never reused (unlike pthread_t or kernel tids), and each
// thread's life record, which tells when the OS thread has ended so per-thread tables can drop its
// entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarn {

struct ThreadLife {
  ThreadLife(std::uint64_t s, std::uint64_t e) noexcept : serial(s), epoch(e) {}
  const std::uint64_t serial;
  std::atomic<bool> exited{false};    // set (release) once the OS thread has ended
  mutable std::atomic<std::uint64_t> epoch;  // the process generation it lives in

  // The OS thread has ended, or the process forked and this thread is not the one that goes on
  // in the child.
  bool has_exited() const noexcept;
};

// The calling thread's life record (shared with the tables that hold entries of the thread).
const std::shared_ptr<const ThreadLife>& current_thread_life() noexcept;

// The calling thread's serial (from 1).
inline std::uint64_t current_thread_serial() noexcept { return current_thread_life()->serial; }

}  // namespace tarn
