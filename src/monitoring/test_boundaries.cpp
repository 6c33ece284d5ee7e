/*
 * Splits plugin record batches at "start_test" and "end_test" records when one trace per test is
 * configured, then stores the rest of each batch through `push_frame_data`. A start replaces the
 * running capture and discards the stores taken with it. An end stores the test's records as a
 * closed segment and saves them as a trace.
 */
#include "monitoring/test_boundaries.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace tarn {
namespace {

void start_test(TarnMonitor& m) {
  CaptureSwitch cut;
  {
    // Everything up to `reset_subtree_tracking` happens under the capture switch lock. A
    // concurrent save's cut therefore sees either the old trace id and capture or the new ones,
    // never a mix.
    auto switching = m.capture_switch_lock.lock();
    const std::string fresh = trace_id();
    {
      auto id = m.trace_id.lock();
      auto root = m.root_trace_id.lock();
      *id = fresh;
      *root = fresh;
    }
    *m.cached_trace_name.lock() = m.configured_name;
    const double started = *m.timestamp.lock();
    cut = m.switch_capture([&](bool) { return fresh; }, started);
    (void)m.empty_taken_stores(cut.taken);  // what was recorded before the test goes
    std::vector<ThreadKey> keys;
    {
      auto seen = m.threads.lock();
      keys.reserve(seen->size());
      for (const auto& [key, thread] : *seen) keys.push_back(key);
    }
    {
      auto markers = m.markers.lock();
      markers->clear();
      // The markers are rebuilt from scratch, and every thread already seen gets one
      // default-constructed marker.
      for (ThreadKey& key : keys) (*markers)[std::move(key)].push_back(MarkerKind{});
    }
    m.reset_subtree_tracking();
  }
  // The replaced capture ends here, outside the locks: its writer is joined and its file removed.
  cut.old.reset();
}

void end_test(TarnMonitor& m, std::vector<PluginRecord>& records) {
  (void)m.push_frame_data(records, true);
  // The save comes after the push, so the test's closing records are in the cut it takes.
  m.save();
  m.reset_subtree_tracking();
  auto markers = m.markers.lock();
  subtree_flush::drop_markers_through_test_sentinel(*markers);
}

}  // namespace

PushFrameDataResult store_event_batch(TarnMonitor& m, std::vector<PluginRecord>& batch, FrameEvent event) {
  if (m.one_trace_per_test) {
    std::size_t stored_from = 0;
    if (is_entering(event)) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].type != "start_test") continue;
        start_test(m);
        // Several "start_test" records each start a trace, and only the records from the last one
        // onward survive. For example, [a, start_test, b] starts one trace and keeps [start_test,
        // b].
        stored_from = i;
      }
    } else {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].type != "end_test") continue;
        // For [x, end_test, y], the test's records are [x, end_test] and y stays for the ordinary
        // push below.
        std::vector<PluginRecord> test_records(std::make_move_iterator(batch.begin() + stored_from),
                                               std::make_move_iterator(batch.begin() + i + 1));
        stored_from = i + 1;
        end_test(m, test_records);
      }
    }
    // This erases the moved-from test records, or the records before the last start.
    batch.erase(batch.begin(), batch.begin() + stored_from);
  }
  return m.push_frame_data(batch, false);
}

}  // namespace tarn
