// Process-unique serials of OS threads, never reused (unlike pthread_t or kernel tids), and each
// thread's life record, marked when the OS thread ends so per-thread tables can drop its entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tarn {

struct ThreadLife {
  explicit ThreadLife(std::uint64_t s) noexcept : serial(s) {}
  const std::uint64_t serial;
  std::atomic<bool> exited{false};  // set (release) once the OS thread has ended

  bool has_exited() const noexcept { return exited.load(std::memory_order_acquire); }
};

// The calling thread's life record (shared with the tables that hold entries of the thread).
const std::shared_ptr<const ThreadLife>& current_thread_life() noexcept;

// The calling thread's serial (from 1).
inline std::uint64_t current_thread_serial() noexcept { return current_thread_life()->serial; }

}  // namespace tarn
