// What the event path reads of the recorder on every event, and nothing else: its settings, the
// current capture's two words (whether a thread's store is current, the subtree epoch) and the
// recording status, all to read. The recorder is made on it (`Recorder` derives from it), so where
// an event comes in the view is the recorder itself, and the path's rare ways out reach the rest of
// the recorder through one call (`rest_of`, recorder.hpp). And the path's one answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"
#include "recorder/current_capture.hpp"
#include "recorder/settings.hpp"

namespace tarn {

class Recorder;
struct WitnessedRecord;
// Test-only: shown each record the template path made, before it is stored. Runs with the
// interpreter lock held and no C++ lock; must leave no Python error set.
using RecordWitness = void (*)(Recorder& recorder, const WitnessedRecord& record, std::string_view bytes) noexcept;

// Whether the recorder records: the switch the front ends turn (the monitor's sessions, the
// profiler while installed), the one word that closes the fast paths for every thread, the count of
// events skipped near the end of the native stack, and the test-only witness of the template path's
// records.
// No lock: each is one atomic word (the witness is set only while no event runs).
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

// What the event path answers a front end about one event, on whichever path it went: the one
// answer both front ends turn into their own (monitoring: None, DISABLE or an error raised;
// profile hook: 0, or -1 with an error set). The errors' rules are applied on the path
// (event_failures.hpp): what is logged is logged, through the front end's warning.
enum class EventOutcome : std::uint8_t {
  Recorded,     // its records are stored
  NotRecorded,  // nothing to record: not the running frame's event, or an exit whose entry was not recorded
  // The rarer answers, which a fast path hands on to its front end's cold path.
  CodeNotRecorded,       // code that is not recorded, whose plugins (if any) do not apply to its file
  PluginsStoredNothing,  // code that is not recorded, whose plugins apply but stored nothing
  ErrorLogged,           // an error that stays inside the recorder was logged
  ErrorToProgram,        // an error for the program is set
  CaptureFailed,         // a storage failure of the capture was reported
  Panicked,              // an internal panic, kept in the context for the front end's panic arm
};

class EventView {
 public:
  const RecorderSettings& settings() const noexcept { return settings_; }
  const CurrentCapture& capture() const noexcept { return capture_; }
  const RecordingStatus& status() const noexcept { return status_; }

 protected:
  EventView() = default;
  ~EventView() = default;

  // Made first and let go of last: every other part of the recorder may reach these.
  RecorderSettings settings_;
  CurrentCapture capture_;
  RecordingStatus status_;
};

}  // namespace tarn
