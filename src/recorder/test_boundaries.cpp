/*
 * Stores an event's batch of plugin records and cuts the recording into one trace per test.
 * `store_event_batch` either buffers the batch while the thread writes another record, or splits
 * it at "start_test" and "end_test" records. "start_test" calls `Recorder::start_test`, which
 * switches to a fresh capture. Each "end_test" calls `end_test`, which pushes that test's records
 * and saves them. Whatever remains is pushed last.
 */
#include "recorder/test_boundaries.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "recorder/flush.hpp"
#include "recorder/parts.hpp"
#include "recorder/stores.hpp"

namespace tarn {
namespace {

// Pushes the test's records, saves them, then restarts subtree tracking and closes the test's
// markers.
void end_test(Recorder& r, ThreadContext& t, std::vector<PluginRecord>& records) {
  (void)push_batch(r, t, records, true);
  r.save();
  parts(r).capture().restart_subtree_tracking();
  parts(r).markers().end_test();
}

}  // namespace

// Everything held under the capture switch hold: a fresh trace id, the switch, emptying the taken
// stores, and taking the generation's flushed traces. Flushed traces are withdrawn only after the
// old capture is reset.
void Recorder::start_test() {
  CaptureSwitch cut;
  std::vector<std::string> dropped_flushes;
  {
    auto switching = capture_.hold_switch();
    const std::string fresh = tarn::trace_id();
    const double started = identity_.start_test(fresh, settings_.configured_name());
    cut = capture_.switch_capture(settings_.db_path(), fresh, started, nullptr, false);
    (void)empty_taken_stores(cut.taken);  // what was recorded before the test goes
    dropped_flushes = flushing_.take(capture_.generation());  // and the traces flushed out of it
    markers_.start_test(threads_.keys());
  }
  // The replaced capture ends here, outside the locks: its writer is joined and its file removed.
  cut.old.reset();
  withdraw_flushed_traces(*this, dropped_flushes);
}

void store_event_batch(Recorder& r, ThreadContext& t, std::vector<PluginRecord>& batch, FrameEvent event,
                       const CodeMetadata& metadata, bool has_frame_record, std::size_t defer_at) {
  if (!is_entering(event)) std::reverse(batch.begin(), batch.end());
  if (t.writing()) [[unlikely]] {
    for (PluginRecord& record : batch) {
      const bool frame = has_frame_record && record.type == "frame";
      t.defer(BufferedRecord{std::string(record.bytes.view()), std::move(record.value_ids), event, frame,
                             frame && metadata.trace_point, metadata.co_name},
              defer_at);
      // Advancing keeps the batch's order among the waiting records; `kLast` appends each one
      // last.
      if (defer_at != ThreadContext::kLast) ++defer_at;
    }
    batch.clear();
    return;
  }
  if (r.settings().one_trace_per_test()) {
    std::size_t stored_from = 0;
    // With several "start_test" records, each one restarts the trace. The records before the last
    // one are erased at the end. For example, [a, start_test, b] gives stored_from 1, so only
    // start_test and b are pushed.
    if (is_entering(event)) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].type != "start_test") continue;
        r.start_test();
        stored_from = i;
      }
    } else {
      // Records from `stored_from` through each "end_test" form one test's trace; what follows the
      // last one is pushed below.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].type != "end_test") continue;
        std::vector<PluginRecord> test_records(std::make_move_iterator(batch.begin() + stored_from),
                                               std::make_move_iterator(batch.begin() + i + 1));
        stored_from = i + 1;
        end_test(r, t, test_records);
      }
    }
    batch.erase(batch.begin(), batch.begin() + stored_from);
  }
  const PushedBatch pushed = push_batch(r, t, batch, false);
  // Subtree and trace-point steps follow only a stored frame record.
  if (!pushed.empty && has_frame_record && (pushed.tracking_subtrees || metadata.trace_point)) {
    after_event_stored(r, t,
                       StoredEvent{parts(r).threads().key(t), event, metadata.co_name, metadata.trace_point, pushed.start,
                                   pushed.end, pushed.segment_bytes, pushed.thread_bytes, pushed.tracking_subtrees});
  }
}

}  // namespace tarn
