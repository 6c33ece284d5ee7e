// The recorder's parts, whole and changeable, for the files of recorder/ that carry out their
// operations: the stores, subtree flushing, saves, trace points, test boundaries and the event
// path. Nothing outside recorder/ includes it: the front ends change only what the recorder's own
// interface offers (recorder.hpp).
#pragma once

#include "recorder/recorder.hpp"

namespace tarn {

class RecorderParts {
 public:
  explicit RecorderParts(Recorder& r) noexcept : r_(r) {}
  TraceIdentity& trace_identity() const noexcept { return r_.identity_; }
  Plugins& plugins() const noexcept { return r_.plugins_; }
  CurrentCapture& capture() const noexcept { return r_.capture_; }
  ValueInterning& interning() const noexcept { return r_.interning_; }
  RecorderThreads& threads() const noexcept { return r_.threads_; }
  CodeMetadataCache& code_metadata() const noexcept { return r_.code_; }
  ThreadMarkers& markers() const noexcept { return r_.markers_; }
  SaveSequence& saves() const noexcept { return r_.saves_; }
  SubtreeFlushing& flushing() const noexcept { return r_.flushing_; }
  RecordingStatus& status() const noexcept { return r_.status_; }

 private:
  Recorder& r_;
};

inline RecorderParts parts(Recorder& r) noexcept { return RecorderParts(r); }

}  // namespace tarn
