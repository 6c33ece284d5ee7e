// Whether native line tables agree with the interpreter: checked once per process by a small probe.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarn::co_monitoring {

enum : std::uint8_t { kNotRun = 0, kRunning = 1, kPassed = 2, kFailed = 3, kInconclusive = 4 };

// The probe's state byte (line_probe.cpp).
extern std::atomic<std::uint8_t> g_state;
inline std::uint8_t state() noexcept { return g_state.load(std::memory_order_acquire); }
// Runs the probe when the state can move from `expected` to running; returns whether native line
// reading is allowed. Never raises. Needs the interpreter lock.
bool run_check(std::uint8_t expected) noexcept;
// For line lookups: passed, or not run yet and passing now.
[[gnu::always_inline]] inline bool native_lines_allowed() noexcept {
  const std::uint8_t s = state();
  if (s == kPassed) return true;
  return s == kNotRun && run_check(kNotRun);
}

}  // namespace tarn::co_monitoring
