#include "recorder/test_boundaries.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "recorder/flush.hpp"
#include "recorder/record_event.hpp"
#include "recorder/stores.hpp"

namespace tarn {
namespace {

void end_test(Recorder& r, ThreadContext& t, std::vector<PluginRecord>& records) {
  (void)push_batch(r, t, records, true);
  r.save();
  r.reset_subtree_tracking();
  auto markers = r.markers.lock();
  subtree_flush::drop_markers_through_test_sentinel(*markers);
}

}  // namespace

void Recorder::start_test() {
  CaptureSwitch cut;
  std::vector<std::string> dropped_flushes;
  {
    auto switching = capture_switch_lock.lock();
    const std::string fresh = tarn::trace_id();
    {
      auto id = trace_id.lock();
      auto root = root_trace_id.lock();
      *id = fresh;
      *root = fresh;
    }
    *cached_trace_name.lock() = configured_name;
    const double started = *timestamp.lock();
    cut = switch_capture([&](bool) { return fresh; }, started, false);
    (void)empty_taken_stores(cut.taken);  // what was recorded before the test goes
    dropped_flushes = take_flushed_traces();  // and the traces flushed out of it
    std::vector<ThreadKey> keys;
    {
      auto seen = threads.lock();
      keys.reserve(seen->size());
      for (const auto& [key, thread] : *seen) keys.push_back(key);
    }
    {
      auto marks = markers.lock();
      marks->clear();
      for (ThreadKey& key : keys) (*marks)[std::move(key)].push_back(MarkerKind{});
    }
  }
  // The replaced capture ends here, outside the locks: its writer is joined and its file removed.
  cut.old.reset();
  withdraw_flushed_traces(dropped_flushes);
}

void store_event_batch(Recorder& r, ThreadContext& t, std::vector<PluginRecord>& batch, FrameEvent event,
                       const CodeMetadata& metadata, bool has_frame_record) {
  if (!is_entering(event)) std::reverse(batch.begin(), batch.end());
  if (t.writing) [[unlikely]] {
    for (PluginRecord& record : batch) {
      const bool frame = has_frame_record && record.type == "frame";
      t.deferred.push_back(RecordMadeApart{std::string(record.bytes.view()), std::move(record.value_ids), event, frame,
                                             frame && metadata.trace_point, metadata.co_name});
    }
    batch.clear();
    return;
  }
  if (r.one_trace_per_test) {
    std::size_t stored_from = 0;
    if (is_entering(event)) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].type != "start_test") continue;
        r.start_test();
        stored_from = i;
      }
    } else {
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
  if (!pushed.empty && has_frame_record && (pushed.tracking_subtrees || metadata.trace_point)) {
    after_event_stored(r, t,
                       StoredEvent{r.thread_key(t), event, metadata.co_name, metadata.trace_point, pushed.start,
                                   pushed.end, pushed.segment_bytes, pushed.thread_bytes, pushed.tracking_subtrees});
  }
}

}  // namespace tarn
