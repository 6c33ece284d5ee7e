// Process-unique serials of OS threads, never reused (unlike pthread_t or kernel tids), and the
// list of threads that have exited, so per-thread tables can drop their slots.
#pragma once

#include <cstdint>
#include <vector>

namespace tarn {

// The calling thread's serial (from 1).
std::uint64_t current_thread_serial() noexcept;

// Serials of exited threads, in exit order; appends those from position `from` to `out` and
// returns the new end position.
std::size_t exited_thread_serials(std::size_t from, std::vector<std::uint64_t>& out);

}  // namespace tarn
