// The three switches of repr reuse (enabled, verify, statistics): read once from the environment,
// changed at run time by `_repr_reuse_configure`, read by every repr without a lock.
#pragma once

#include <atomic>

namespace tarn::repr_reuse {

struct Switches {
  std::atomic<bool> enabled{true};
  std::atomic<bool> verify{false};
  std::atomic<bool> statistics{false};
};

inline Switches& switches() noexcept {
  static Switches all;  // constant-initialised
  return all;
}

// Reads TARN_REPR_REUSE, TARN_REPR_REUSE_VERIFY and TARN_REPR_REUSE_STATS, once per process.
void read_config();

}  // namespace tarn::repr_reuse
