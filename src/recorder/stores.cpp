#include "recorder/stores.hpp"

#include "recorder/flush.hpp"
#include "recorder/parts.hpp"
#include "storage/trace_name.hpp"

namespace tarn {

namespace {

void add_observations(TraceNameIndex& batch, const std::vector<PluginRecord>& records, std::uint64_t base) {
  for (std::size_t i = 0; i < records.size() && !batch.disabled(); ++i) {
    const PluginRecord& record = records[i];
    const auto bytes = std::span<const std::uint8_t>(record.bytes.data(), record.bytes.size());
    RecordObservation seen = observe_record(record.type, bytes, base + i);
    if (seen.outcome == RecordObservation::Outcome::Irrelevant) continue;
    if (seen.outcome == RecordObservation::Outcome::Unusable) {
      batch.disable();
      return;
    }
    batch.add(std::move(seen.observation));  // past its limits the batch disables itself
  }
}

}  // namespace

GilLocked<FrameStore>& current_store_anew(CurrentCapture& capture, RecorderThreads& threads, ThreadContext& t,
                                          const ThreadKey& key) {
  if (t.writing()) panic("a thread's store is replaced while it writes a record in place");
  if (t.store_process() != process_generation()) {
    // The first record in a forked child: the registry is looked at once (it may have been left
    // behind at the fork), and the store's own lock.
    capture.look_after_fork();
    t.set_store_process(process_generation());
  }
  while (true) {
    const std::uint64_t generation = capture.generation();
    if (t.store_generation() != generation || !t.store()) [[unlikely]] {
      // Registering takes locks, which may let the interpreter lock go: checked again after.
      std::uint64_t registered_at = 0;
      StoreRef fresh = capture.register_store(key, registered_at, threads, &t);
      StoreRef old = t.replace_store(std::move(fresh), registered_at);
      continue;
    }
    if (t.store()->mutex().held_at_fork()) [[unlikely]] {
      capture.forget_store_held_at_fork(key, t.drop_store());  // no store: never current
      continue;
    }
    return *t.store();
  }
}

void report_failed_store(Recorder& recorder, const FrameStore& store) noexcept {
  try {
    recorder.report_capture_failure(CaptureFailure(FrameStore::failed_error(), store.capture()));
  } catch (...) {
    // No room for the message: the failure stays untold this time, as a failed report would.
  }
}

void seal_now(Recorder& recorder, ThreadContext& t, GilLocked<FrameStore>& held) {
  if (!held.under_interpreter_lock().map_ahead_or_seal_due()) return;
  const std::optional<RunGuess> guess = guess_flushed_run(recorder, t, held.under_interpreter_lock().frame_count());
  // Sealing may wait for resident budget, without the interpreter lock: under the store's lock,
  // which a save takes before it takes the store. The record is in already; a save that took the
  // store meanwhile took it along.
  auto locked = held.lock();
  if (locked->is_open() && locked->seal_due()) {
    try {
      if (guess) {
        locked->seal_into_run(*guess);
      } else {
        locked->seal();
      }
    } catch (const IoError& e) {
      throw CaptureFailure(e, locked->capture());
    }
  }
}

bool publish_or_moved_slowly(ValueInterning& interning, const CurrentCapture& capture_now, FrameStore& store,
                             std::uint64_t generation, const std::vector<std::uint32_t>& referenced) {
  {
    // Publishing may wait for the capture (and let the interpreter lock go): a save that took the
    // store meanwhile sends the record, and its values, to the next capture.
    const CaptureRef capture = store.capture();
    if (capture) {
      try {
        for (const auto& [id, bytes] : interning.snapshot_ids(referenced)) capture->publish(id, bytes);
      } catch (const IoError& e) {
        throw CaptureFailure(e, capture);
      }
    }
  }
  return switched_since(capture_now, generation);
}

AppendResult append_record(Recorder& recorder, ThreadContext& t, const ThreadKey& key, std::string_view record,
                           const std::vector<std::uint32_t>& referenced) {
  while (true) {
    GilLocked<FrameStore>& held = current_store(parts(recorder).capture(), parts(recorder).threads(), t, key);
    FrameStore& store = held.under_interpreter_lock();
    if (publish_or_moved(parts(recorder).interning(), parts(recorder).capture(), store, t.store_generation(), referenced)) continue;
    AppendResult appended;
    try {
      appended = store.append_serialized(record, false);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store.capture());
    }
    seal_if_due(recorder, t, held);
    return appended;
  }
}

PushedBatch push_batch(Recorder& recorder, ThreadContext& t, std::vector<PluginRecord>& batch, bool close_segment) {
  PushedBatch result;
  if (batch.empty()) return result;
  const ThreadKey& key = parts(recorder).threads().key(t);
  std::vector<std::uint32_t> referenced;
  for (const PluginRecord& r : batch) referenced.insert(referenced.end(), r.value_ids.begin(), r.value_ids.end());
  AppendResult appended;
  std::optional<std::string> closed_name;  // the stored batch closes a segment of its own
  while (true) {
    GilLocked<FrameStore>& held = current_store(parts(recorder).capture(), parts(recorder).threads(), t, key);
    FrameStore& store = held.under_interpreter_lock();
    if (publish_or_moved(parts(recorder).interning(), parts(recorder).capture(), store, t.store_generation(), referenced)) continue;
    const std::uint64_t base = store.frame_count();
    TraceNameIndex observed;
    if (!store.name_index().disabled()) add_observations(observed, batch, base);
    std::vector<std::string_view> records;
    records.reserve(batch.size());
    for (const PluginRecord& r : batch) records.emplace_back(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    try {
      appended = store.append_many(records, false);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store.capture());
    }
    store.name_index().merge(std::move(observed));
    if (close_segment && recorder.settings().flush_subtree_bytes() && appended.first < appended.end) {
      closed_name = subtree_flush::extract_co_name_range(store, appended.first, appended.end);
    }
    seal_if_due(recorder, t, held);
    break;
  }
  batch.clear();
  result.start = appended.first;
  result.end = appended.end;
  if (!recorder.settings().flush_subtree_bytes()) return result;
  auto [running, tracking_subtrees] = account_bytes(recorder.settings(), parts(recorder).capture(), t, appended.bytes);
  result.thread_bytes = running;
  result.tracking_subtrees = tracking_subtrees;
  result.segment_bytes = tracking_subtrees ? appended.bytes : 0;
  if (closed_name) {
    t.flush().close_segment(result.start, result.end, result.segment_bytes, *closed_name);
    maybe_flush(recorder, t, key);
  }
  return result;
}

}  // namespace tarn
