// Whether the recorder records: the switch the front ends turn (the monitor's sessions, the
// profiler while installed), the one word that closes the fast paths for every thread, the count of
// events skipped near the end of the native stack, and the test-only witness of the template path's
// records.
// No lock: each is one atomic word (the witness is set only while no event runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"

namespace tarn {

class Recorder;
struct WitnessedRecord;
// Test-only: shown each record the template path made, before it is stored. Runs with the
// interpreter lock held and no C++ lock; must leave no Python error set.
using RecordWitness = void (*)(Recorder& recorder, const WitnessedRecord& record, std::string_view bytes) noexcept;

class RecordingStatus {
 public:
  // Recording goes on (the monitor's sessions switch it; the profiler records while installed).
  bool active(std::memory_order order = std::memory_order_acquire) const noexcept { return active_.load(order); }
  void set_active(bool on, std::memory_order order = std::memory_order_release) noexcept { active_.store(on, order); }

  // What closes the fast paths for every thread (their events take the general path), in one word
  // so that an event reads it once (with the thread's hook byte: `fast_paths_closed() | hooks`): a
  // panic (for good), for the monitor, a session's callbacks changing hands, and the module on the
  // interpreter's public interfaces (for good: the fast paths read frames through the private
  // layout unchecked).
  static constexpr std::uint8_t kClosedByPanic = 0x01;
  static constexpr std::uint8_t kClosedBySwitch = 0x02;
  static constexpr std::uint8_t kClosedByLayout = 0x04;
  std::uint8_t fast_paths_closed() const noexcept { return closed_by_.load(std::memory_order_relaxed); }
  bool panicked() const noexcept { return (closed_by_.load(std::memory_order_acquire) & kClosedByPanic) != 0; }
  // Marks the panic; answers whether it was marked already.
  bool mark_panicked() noexcept { return (closed_by_.fetch_or(kClosedByPanic) & kClosedByPanic) != 0; }
  bool session_switching() const noexcept {
    return (closed_by_.load(std::memory_order_relaxed) & kClosedBySwitch) != 0;
  }
  void set_session_switching(bool on) noexcept {
    if (on) {
      closed_by_.fetch_or(kClosedBySwitch, std::memory_order_release);
    } else {
      closed_by_.fetch_and(static_cast<std::uint8_t>(~kClosedBySwitch), std::memory_order_release);
    }
  }

  StackSkips& stack_skips() noexcept { return stack_skips_; }

  RecordWitness witness() const noexcept { return witness_; }
  void set_witness(RecordWitness witness) noexcept { witness_ = witness; }

 private:
  std::atomic<bool> active_{true};
  StackSkips stack_skips_;
  RecordWitness witness_ = nullptr;
  std::atomic<std::uint8_t> closed_by_{private_layout_readable() ? std::uint8_t{0} : kClosedByLayout};
};

}  // namespace tarn
