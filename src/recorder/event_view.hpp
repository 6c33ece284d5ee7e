// What the event path reads of the recorder on every event, and nothing else: its settings, the
// current capture's two words (whether a thread's store is current, the subtree epoch) and the
// recording status, all to read. The recorder is made on it (`Recorder` derives from it), so where
// an event comes in the view is the recorder itself, and the path's rare ways out reach the rest of
// the recorder through one call (`rest_of`, recorder.hpp). And the path's one answer.
#pragma once

#include <cstdint>

#include "recorder/current_capture.hpp"
#include "recorder/recording_status.hpp"
#include "recorder/settings.hpp"

namespace tarn {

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
