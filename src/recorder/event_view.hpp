// What the event path reads of the recorder on every event, and nothing else: its settings, the
// current capture's two words (whether a thread's store is current, the subtree epoch) and the
// recording status, all to read. The recorder is made on it (`Recorder` derives from it), so where
// an event comes in the view is the recorder itself, and the path's rare ways out reach the rest of
// the recorder through one call (`rest_of`, recorder.hpp).
#pragma once

#include "recorder/current_capture.hpp"
#include "recorder/recording_status.hpp"
#include "recorder/settings.hpp"

namespace tarn {

class EventView {
 public:
  EventView(const EventView&) = delete;
  EventView& operator=(const EventView&) = delete;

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
