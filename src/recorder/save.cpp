// Saving and building traces: the cut a save takes of the running capture (recording goes on at
// once in a fresh one), thread tokens, the trace name, and writing the container.
#include <limits>

#include "binding/guard.hpp"
#include "recorder/recorder.hpp"
#include "utils/trace_name/trace_name.hpp"

namespace tarn {

TraceInputs Recorder::take_trace_inputs() {
  TraceInputs inputs;
  (void)own_trace_ids();  // a forked child's trace is a trace of its own
  std::vector<SeenThread> left;  // released once no lock is held
  auto switching = capture_switch_lock.lock();
  CaptureSwitch cut;
  {
    auto id = trace_id.lock();
    auto root = root_trace_id.lock();
    inputs.timestamp = *timestamp.lock();
    cut = switch_capture([&](bool) { return *id; }, inputs.timestamp, true);
    inputs.trace_id = *id;
    inputs.root_trace_id = *root;
  }
  left = std::move(cut.left);
  inputs.cut_order = ++cuts_taken;
  inputs.capture = std::move(cut.old);
  inputs.stores = empty_taken_stores(cut.taken);
  if (one_trace_per_test) (void)take_flushed_traces();  // the cut names them
  inputs.threads = std::move(cut.threads);
  switching.unlock();

  left.clear();
  inputs.value_snapshot = value_snapshot(inputs.capture);
  release_ended_threads();
  // Frames that ended without a recorded exit (events switched off, an exit skipped) are let go;
  // while recording goes on, those still running stay, so their exits are still recorded.
  forget_open_frames(active.load(std::memory_order_acquire));
  return inputs;
}

CaptureSwitch Recorder::switch_capture(const std::function<std::string(bool forked)>& next_trace_id,
                                       double timestamp, bool for_save) {
  CaptureSwitch out;
  auto registry = lock_registry();
  registry_generation.fetch_add(1, std::memory_order_acq_rel);
  // With the stores, what each thread tracked of its open subtrees goes: their places are in the
  // taken stores. Moved on together, so no record of the next capture is tracked as of the last.
  reset_subtree_tracking();
  std::swap(out.taken, *registry);
  if (for_save) {
    // Threads that had ended by the cut record nothing after it (and, where threads do not span
    // saves, every thread): this save writes their records for the last time.
    auto seen = threads.lock();
    for (auto it = seen->begin(); it != seen->end();) {
      out.threads.emplace(it->first, ThreadOfCut{Ref::incref(it->second.thread.get()), it->second.ended_record});
      if (rules.live_threads_span_saves && !it->second.has_ended()) {
        ++it;
        continue;
      }
      out.left.push_back(std::move(it->second));
      it = seen->erase(it);
    }
  }
  auto slot = trace_capture.lock();
  out.forked = (*slot)->enter_post_fork_mode();
  CaptureRef next = TraceCapture::for_trace(db_path, next_trace_id(out.forked), timestamp);
  if (out.forked || (*slot)->in_memory()) next->keep_in_memory();
  out.old = std::exchange(*slot, std::move(next));
  return out;
}

std::map<ThreadKey, FrameStore> Recorder::empty_taken_stores(FramesRegistry& taken) {
  std::map<ThreadKey, FrameStore> out;
  // A thread still holding one of these stores sees the new generation and makes a new one; the
  // emptying takes each store's own lock, so an append under way completes into this cut.
  for (auto& [key, store] : taken.live) {
    if (store->mutex().held_at_fork()) {
      new StoreRef(std::move(store));  // left alone, as forget_store_held_at_fork says
      continue;
    }
    {
      auto locked = store->lock();
      out.emplace(key, locked->take_and_retire());
    }
    store.reset();
  }
  taken.live.clear();
  for (auto& [key, sealed] : taken.ended) out.emplace(key, FrameStore(std::move(sealed)));
  taken.ended.clear();
  return out;
}

std::optional<std::string> Recorder::trace_name_for(std::map<ThreadKey, FrameStore>& stores, const ThreadKey& key) {
  auto cached = cached_trace_name.lock();
  std::optional<std::string>& slot = *cached;
  if (slot) return slot;
  auto it = stores.find(key);
  if (it == stores.end()) return std::nullopt;  // no observations: the cached name stays empty
  FrameStore& store = it->second;
  if (store.name_index().disabled()) return resolve_trace_name_in(slot, &store, key == creating_thread_key);
  std::optional<std::string> name = store.name_index().name(store.frame_count());
  if (key == creating_thread_key) slot = name;
  return name;
}

std::optional<std::string> Recorder::trace_name_for(FrameStore& store, const ThreadKey& key) {
  auto cached = cached_trace_name.lock();
  return resolve_trace_name_in(*cached, &store, key == creating_thread_key);
}

std::vector<std::pair<std::uint32_t, SharedBytes>> Recorder::value_snapshot(const CaptureRef& capture) {
  return interning.snapshot_ids(capture->published_value_ids());
}

SaveIdentity Recorder::identity() const {
  return SaveIdentity{source, creating_thread_key.text, config, rules.use_monitoring, db_path, sqlite_busy_timeout};
}

namespace {

// Everything after the cut that save and build share: the empty-trace warning, name, tokens and
// the metadata and thread records.
Prepared prepare(Recorder& r, TraceInputs& inputs) {
  r.stack_skips.warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
  std::optional<std::string> name = r.trace_name_for(inputs.stores, r.creating_thread_key);
  ThreadTokens tokens = snapshot_thread_tokens(inputs, r.next_thread_token);
  return prepare_cut(inputs, std::move(tokens), std::move(name), r.identity());
}

// Cuts the running capture and prepares its records; nothing when the preparation failed with an
// OSError (logged). Throws PyErrSet.
std::shared_ptr<PendingSave> cut_for_save(Recorder& r) {
  auto save = std::make_shared<PendingSave>();
  save->inputs = r.take_trace_inputs();
  try {
    save->prepared = prepare(r, save->inputs);
  } catch (const PyErrSet&) {
    if (PendingError error = unless_logged_os_error(save->inputs.trace_id)) {
      error.restore();
      throw;
    }
    return nullptr;
  }
  return save;
}

}  // namespace

PendingError Recorder::write_cut(PendingSave& save) {
  try {
    persist(save.inputs, std::move(save.prepared), identity());
  } catch (const PyErrSet&) {
    return unless_logged_os_error(save.inputs.trace_id);
  }
  return {};
}

void Recorder::save() {
  if (panicked()) return;
  saves.save([&] { return cut_for_save(*this); }, [&](PendingSave& cut) { return write_cut(cut); });
}

Ref Recorder::build_trace() {
  if (panicked()) {
    set_stopped_after_panic_error();
    throw_py_error();
  }
  TraceInputs inputs = take_trace_inputs();
  Prepared prepared = prepare(*this, inputs);
  ByteBuf container = build_in_memory(inputs, prepared);
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(container.data()),
                                         static_cast<Py_ssize_t>(container.size())));
}

}  // namespace tarn
