/*
 * Keeps each recording thread's frame store and appends plugin record batches to it. A thread's
 * key is resolved once and cached in its flush state. Its store is registered in the frames
 * registry under a generation that every save's cut advances. `lock_thread_store` registers anew
 * whenever the generation moved, and rechecks it after taking the store's lock. `push_frame_data`
 * publishes referenced values, appends the batch, merges trace-name observations and, when subtree
 * flushing is on, accounts the appended bytes per epoch.
 */
#include "monitoring/thread_buffers.hpp"

#include <limits>

#include "binding/guard.hpp"
#include "utils/trace_name/trace_name.hpp"
#include "thread_hooks.hpp"
#include "utils/frame_types/thread_id.hpp"
#include "utils/trace_name/trace_name.hpp"

namespace tarn {
namespace {

void add_observations(TraceNameIndex& batch, const std::vector<PluginRecord>& records, std::uint64_t base) {
  // Each record is observed at the frame index it will get once appended, which is `base + i`.
  // Irrelevant records are skipped, and one unusable record disables the whole batch.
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

std::shared_ptr<const ThreadKey> TarnMonitor::resolve_thread_key() {
  // After the first call the cached key is returned, without calling `current_thread` again.
  if (const auto& cached = flush_state.get().thread_key) return cached;
  const std::shared_ptr<const ThreadLife>& life = current_thread_life();
  ThreadKey key;
  {
    SavingHook saving;
    Ref thread = check(PyObject_CallNoArgs(current_thread.get()));
    key = ThreadKey{life->serial, get_thread_id(thread.get())};
    auto seen = threads.lock();
    // An existing entry for the key is kept, so the first seen thread object stays.
    if (!seen->contains(key)) seen->emplace(key, SeenThread{std::move(thread), life});
  }
  auto shared = std::make_shared<const ThreadKey>(std::move(key));
  flush_state.with([&](FlushThreadState& s) { s.thread_key = shared; });
  return shared;
}

std::pair<std::uint64_t, StoreRef> TarnMonitor::register_thread_frame_buffer(const ThreadKey& key) {
  auto registry = frames_registry.lock();
  // The generation is read under the registry lock. A caller that later sees the same value knows
  // no cut has taken this registry since.
  const std::uint64_t generation = registry_generation.load(std::memory_order_acquire);
  if (auto it = registry->find(key); it != registry->end()) return {generation, it->second};
  CaptureRef capture = *trace_capture.lock();
  const std::uint64_t token = next_thread_token.fetch_add(1, std::memory_order_relaxed);
  // The token counter is never reset here, so a process that registers more than 2^32 stores
  // panics.
  if (token > std::numeric_limits<std::uint32_t>::max()) panic("Tarn exhausted its per-capture thread token space");
  auto store = std::make_shared<GilLocked<FrameStore>>("thread frame buffer", std::move(capture),
                                                       static_cast<std::uint32_t>(token));
  registry->emplace(key, store);
  return {generation, std::move(store)};
}

void TarnMonitor::forget_store_held_at_fork(const ThreadKey& key, StoreRef store) {
  {
    auto registry = frames_registry.lock();
    auto it = registry->find(key);
    // The entry is erased only if it still maps to this store, so a store registered after a cut
    // stays.
    if (it != registry->end() && it->second == store) registry->erase(it);
  }
  // This is a forked child, and a thread of the parent was changing the store when the process
  // forked: its records may be half-written. That thread does not exist here; nothing reads,
  // appends to or frees the store again.
  new StoreRef(std::move(store));
}

StoreRef TarnMonitor::thread_frame_buffer(const ThreadKey& key) {
  auto registry = frames_registry.lock();
  auto it = registry->find(key);
  return it == registry->end() ? StoreRef() : it->second;
}

LockedStore lock_thread_store(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key) {
  // Monitoring callbacks never nest on one thread, so the slot is read in place; it keeps the
  // cached store alive while we hold it.
  while (true) {
    std::uint64_t generation = monitor.registry_generation.load(std::memory_order_acquire);
    // A store is registered again when there is no cached store or a cut advanced the generation.
    // The previous store reference is released when the block ends.
    if (state.buffer_generation != generation || !state.buffer) {
      auto [registered_at, fresh] = monitor.register_thread_frame_buffer(key);
      generation = registered_at;
      state.buffer_generation = registered_at;
      StoreRef old = std::exchange(state.buffer, std::move(fresh));
    }
    if (state.buffer->mutex().held_at_fork()) {
      monitor.forget_store_held_at_fork(key, std::move(state.buffer));
      // `state.buffer` was moved out, so the next pass registers a fresh store.
      continue;
    }
    LockedStore locked{state.buffer.get(), std::nullopt};
    locked.access.emplace(locked.store->lock());
    // The generation is checked again only after the store lock is held, because a cut may have
    // swapped the registry while this thread waited for that lock.
    if (monitor.registry_generation.load(std::memory_order_acquire) == generation) return locked;
    // A save took the registry while we waited: this store is being emptied; register anew.
  }
}

void publish_referenced_values(TarnMonitor& monitor, TraceCapture& capture, const std::vector<std::uint32_t>& ids) {
  for (const auto& [id, bytes] : monitor.interning.snapshot_ids(ids)) capture.publish(id, bytes);
}

std::pair<std::uint64_t, bool> account_bytes(TarnMonitor& monitor, FlushThreadState& s, std::uint64_t appended) {
  // Within one epoch the bytes add up, saturating at the maximum. A new epoch restarts the count
  // and clears the latch. With `flush_precheck` 100, appends of 60 then 50 give 60 unlatched, then
  // 110 latched.
  const std::uint64_t epoch = monitor.subtree_epoch.load(std::memory_order_relaxed);
  if (s.epoch == epoch) {
    if (__builtin_add_overflow(s.running_bytes, appended, &s.running_bytes)) {
      s.running_bytes = std::numeric_limits<std::uint64_t>::max();
    }
  } else {
    s.epoch = epoch;
    s.running_bytes = appended;
    s.latched = false;
  }
  if (!s.latched && (monitor.flush_precheck == 0 || s.running_bytes >= monitor.flush_precheck)) s.latched = true;
  return {s.running_bytes, s.latched};
}

PushFrameDataResult TarnMonitor::push_frame_data(std::vector<PluginRecord>& batch, bool close_segment) {
  PushFrameDataResult result;
  if (batch.empty()) return result;
  result.empty = false;
  result.thread_key = resolve_thread_key();
  AppendResult appended;
  std::optional<std::string> closed_name;  // the stored batch closes a segment of its own
  {
    LockedStore store = lock_thread_store(*this, flush_state.get(), *result.thread_key);
    // The frame count before the append is the index the batch's first record will get.
    const std::uint64_t base = store->frame_count();
    TraceNameIndex observed;
    // Observations go into a separate index that is merged only after the append succeeds, so a
    // failed append adds none.
    if (!store->name_index().disabled()) add_observations(observed, batch, base);
    std::vector<std::string_view> records;
    records.reserve(batch.size());
    // These views point into the batch's bytes, which stay alive until `batch.clear()`.
    for (const PluginRecord& r : batch) records.emplace_back(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    try {
      for (const PluginRecord& r : batch) {
        // Referenced values are published to the capture before the records that refer to them are
        // appended.
        if (!r.value_ids.empty()) publish_referenced_values(*this, *store->capture(), r.value_ids);
      }
      appended = store->append_many(records);
    } catch (const IoError& e) {
      throw CaptureFailure(e, store->capture());
    }
    store->name_index().merge(std::move(observed));
    // A segment is closed only when the caller asks, subtree flushing is on and the append added
    // records.
    if (close_segment && flush_subtree_bytes && appended.first < appended.end) {
      closed_name = subtree_flush::extract_co_name_range(*store, appended.first, appended.end);
    }
  }
  batch.clear();
  result.start = appended.first;
  result.end = appended.end;
  // Without subtree flushing, the byte fields of the result keep their defaults.
  if (!flush_subtree_bytes) return result;
  auto [running, latched] = account_bytes(*this, flush_state.get(), appended.bytes);
  result.thread_bytes = running;
  result.latched = latched;
  // Bytes count toward the segment only once the thread's running total has latched.
  result.segment_bytes = latched ? appended.bytes : 0;
  if (closed_name) {
    record_closed_segment(*result.thread_key, result.start, result.end, result.segment_bytes, std::move(*closed_name));
    maybe_flush_segments_with_current_bytes(*result.thread_key, running);
  }
  return result;
}

}  // namespace tarn
