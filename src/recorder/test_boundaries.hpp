// One trace per test: "start_test" and "end_test" plugin records cut the recording into one trace
// per test.
#pragma once

#include <cstddef>
#include <vector>

#include "recorder/recorder.hpp"

namespace tarn {

// Stores an event's batch of records. With one trace per test, a "start_test" record of an entering
// event first starts a new trace (what every thread recorded since the last save or test is
// dropped, with the records of the batch before it), and the records up to each "end_test" record
// of a leaving event are stored and saved as the test's trace. The records of a leaving event are
// stored frame record first, then the plugin records in reverse order. Subtree tracking and trace
// points follow what was stored. While the thread writes another record, the records wait instead
// (the re-entry rule), each on its own, from `defer_at` on among the waiting records (or last).
// Throws PyErrSet (an error of the test's save) or CaptureFailure.
void store_event_batch(Recorder& recorder, ThreadContext& t, std::vector<PluginRecord>& batch, FrameEvent event,
                       const CodeMetadata& metadata, bool has_frame_record, std::size_t defer_at);

}  // namespace tarn
