#include "recorder/stores.hpp"

#include <limits>

#include "binding/guard.hpp"
#include "recorder/flush.hpp"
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

void restart_subtree_tracking(ThreadFlushState& s, std::uint64_t epoch) noexcept {
  s.epoch = epoch;
  s.running_bytes = 0;
  s.tracking_subtrees = false;
  s.open.clear();
  s.names.clear();
}

GilLocked<FramesRegistry>::Access Recorder::lock_registry() {
  auto registry = frames_registry.lock();
  if (frames_registry.mutex().held_at_fork()) [[unlikely]] {
    const ProcessForkGeneration here = ProcessForkGeneration::capture();
    if (!registry_left_at_fork || !registry_left_at_fork->same_process(here)) {
      new FramesRegistry(std::move(*registry));
      registry->live.clear();
      registry->ended.clear();
      registry_generation.fetch_add(1, std::memory_order_acq_rel);
      registry_left_at_fork = here;
      // What was tracked of open calls and closed runs points into those stores.
      reset_subtree_tracking();
    }
  }
  return registry;
}

StoreRef Recorder::register_store(const ThreadKey& key, std::uint64_t& generation, ThreadContext* recording) {
  auto registry = lock_registry();
  generation = registry_generation.load(std::memory_order_acquire);
  if (recording != nullptr) note_thread(*recording);
  if (auto it = registry->live.find(key); it != registry->live.end()) return it->second;
  CaptureRef capture = *trace_capture.lock();
  const std::uint64_t token = next_thread_token.fetch_add(1, std::memory_order_relaxed);
  if (token > std::numeric_limits<std::uint32_t>::max()) panic("Tarn exhausted its per-capture thread token space");
  auto store = std::make_shared<GilLocked<FrameStore>>("thread frame store mutex", std::move(capture),
                                                       static_cast<std::uint32_t>(token));
  registry->live.emplace(key, store);
  return store;
}

StoreRef Recorder::store_of(const ThreadKey& key) {
  auto registry = lock_registry();
  auto it = registry->live.find(key);
  return it == registry->live.end() ? StoreRef() : it->second;
}

void Recorder::forget_store_held_at_fork(const ThreadKey& key, StoreRef store) {
  {
    auto registry = lock_registry();
    auto it = registry->live.find(key);
    if (it != registry->live.end() && it->second == store) registry->live.erase(it);
  }
  // This is a forked child, and a thread of the parent was changing the store when the process
  // forked: its records may be half-written. That thread does not exist here; nothing reads,
  // appends to or frees the store again.
  new StoreRef(std::move(store));
}

GilLocked<FrameStore>& current_store_anew(Recorder& recorder, ThreadContext& t, const ThreadKey& key) {
  if (t.writing) panic("a thread's store is replaced while it writes a record in place");
  if (t.store_process != process_generation()) {
    // The first record in a forked child: the registry is looked at once (it may have been left
    // behind at the fork), and the store's own lock.
    (void)recorder.lock_registry();
    t.store_process = process_generation();
  }
  while (true) {
    const std::uint64_t generation = recorder.registry_generation.load(std::memory_order_acquire);
    if (t.store_generation != generation || !t.store) [[unlikely]] {
      // Registering takes locks, which may let the interpreter lock go: checked again after.
      std::uint64_t registered_at = 0;
      StoreRef fresh = recorder.register_store(key, registered_at, &t);
      t.store_generation = registered_at;
      StoreRef old = std::exchange(t.store, std::move(fresh));
      continue;
    }
    if (t.store->mutex().held_at_fork()) [[unlikely]] {
      t.store_generation = 0;  // no store: never current
      recorder.forget_store_held_at_fork(key, std::move(t.store));
      continue;
    }
    return *t.store;
  }
}

void seal_now(GilLocked<FrameStore>& held) {
  // Sealing may wait for resident budget, without the interpreter lock: under the store's lock,
  // which a save takes before it takes the store. The record is in already; a save that took the
  // store meanwhile took it along.
  auto locked = held.lock();
  if (locked->is_open() && locked->seal_due()) {
    try {
      locked->seal();
    } catch (const IoError& e) {
      throw CaptureFailure(e, locked->capture());
    }
  }
}

bool publish_or_moved_slowly(Recorder& recorder, FrameStore& store, std::uint64_t generation,
                             const std::vector<std::uint32_t>& referenced) {
  {
    // Publishing may wait for the capture (and let the interpreter lock go): a save that took the
    // store meanwhile sends the record, and its values, to the next capture.
    const CaptureRef capture = store.capture();
    if (capture) {
      try {
        publish_referenced_values(recorder, *capture, referenced);
      } catch (const IoError& e) {
        throw CaptureFailure(e, capture);
      }
    }
  }
  return switched_since(recorder, generation);
}

AppendResult append_record(Recorder& recorder, ThreadContext& t, const ThreadKey& key, std::string_view record,
                           const std::vector<std::uint32_t>& referenced) {
  while (true) {
    GilLocked<FrameStore>& held = current_store(recorder, t, key);
    FrameStore& store = held.under_interpreter_lock();
    if (publish_or_moved(recorder, store, t.store_generation, referenced)) continue;
    AppendResult appended;
    try {
      appended = store.append_unsealed(record);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store.capture());
    }
    seal_if_due(held);
    return appended;
  }
}

void publish_referenced_values(Recorder& recorder, TraceCapture& capture, const std::vector<std::uint32_t>& ids) {
  for (const auto& [id, bytes] : recorder.interning.snapshot_ids(ids)) capture.publish(id, bytes);
}

PushedBatch push_batch(Recorder& recorder, ThreadContext& t, std::vector<PluginRecord>& batch, bool close_segment) {
  PushedBatch result;
  if (batch.empty()) return result;
  result.empty = false;
  const ThreadKey& key = recorder.thread_key(t);
  std::vector<std::uint32_t> referenced;
  for (const PluginRecord& r : batch) referenced.insert(referenced.end(), r.value_ids.begin(), r.value_ids.end());
  AppendResult appended;
  std::optional<std::string> closed_name;  // the stored batch closes a segment of its own
  while (true) {
    GilLocked<FrameStore>& held = current_store(recorder, t, key);
    FrameStore& store = held.under_interpreter_lock();
    if (publish_or_moved(recorder, store, t.store_generation, referenced)) continue;
    const std::uint64_t base = store.frame_count();
    TraceNameIndex observed;
    if (!store.name_index().disabled()) add_observations(observed, batch, base);
    std::vector<std::string_view> records;
    records.reserve(batch.size());
    for (const PluginRecord& r : batch) records.emplace_back(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    try {
      appended = store.append_many_unsealed(records);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store.capture());
    }
    store.name_index().merge(std::move(observed));
    if (close_segment && recorder.flush_subtree_bytes && appended.first < appended.end) {
      closed_name = subtree_flush::extract_co_name_range(store, appended.first, appended.end);
    }
    seal_if_due(held);
    break;
  }
  batch.clear();
  result.start = appended.first;
  result.end = appended.end;
  if (!recorder.flush_subtree_bytes) return result;
  auto [running, tracking_subtrees] = account_bytes(recorder, t, appended.bytes);
  result.thread_bytes = running;
  result.tracking_subtrees = tracking_subtrees;
  result.segment_bytes = tracking_subtrees ? appended.bytes : 0;
  if (closed_name) {
    record_closed_segment(t, result.start, result.end, result.segment_bytes, *closed_name);
    recorder.maybe_flush(t, key);
  }
  return result;
}

}  // namespace tarn
