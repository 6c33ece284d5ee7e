// One trace per test: "start_test" and "end_test" plugin records cut the recording into one trace
// per test.
#pragma once

#include <vector>

#include "monitoring/monitor.hpp"

namespace tarn {

// Stores an event's batch of records. With one trace per test, a "start_test" record first starts
// a new trace (a fresh trace id, also the root id, and a fresh capture; what every thread recorded
// since the last save or test is dropped, with the records of the batch before it), and the
// records up to each "end_test" record are stored and saved as the test's trace. Answers the
// append of what was stored last. Throws PyErrSet (an error of the test's save).
PushFrameDataResult store_event_batch(TarnMonitor& monitor, std::vector<PluginRecord>& batch, FrameEvent event);

}  // namespace tarn
