// Saving and building traces: the cut a save takes of the running capture (recording goes on at
// once in a fresh one), thread tokens, the trace name, and writing the container.
#include <limits>

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"
#include "utils/trace_name/trace_name.hpp"

namespace tarn {

TraceInputs TarnMonitor::take_trace_inputs() {
  TraceInputs inputs;
  // Threads that had ended before the cut recorded nothing after it: this save writes their
  // records for the last time, so they leave the threads map below.
  std::vector<ThreadKey> ended;
  {
    auto seen = threads.lock();
    for (const auto& [key, thread] : *seen) {
      if (thread.life->has_exited()) ended.push_back(key);
    }
  }
  auto switching = capture_switch_lock.lock();
  CaptureSwitch cut;
  {
    auto id = trace_id.lock();
    auto root = root_trace_id.lock();
    inputs.timestamp = *timestamp.lock();
    cut = switch_capture(
        [&](bool forked) {
          // A forked child's trace is a trace of its own.
          if (forked) {
            std::string fresh = tarn::trace_id();
            *id = fresh;
            *root = std::move(fresh);
          }
          return *id;
        },
        inputs.timestamp);
    inputs.trace_id = *id;
    inputs.root_trace_id = *root;
  }
  inputs.capture = std::move(cut.old);
  inputs.stores = empty_taken_stores(cut.taken);
  reset_subtree_tracking();
  switching.unlock();

  inputs.value_snapshot = snapshot_value_table_for_capture(inputs.capture);
  std::vector<SeenThread> dropped;  // released after the lock
  {
    auto seen = threads.lock();
    for (const auto& [key, thread] : *seen) inputs.threads.emplace(key, Ref::incref(thread.thread.get()));
    for (const ThreadKey& key : ended) {
      auto it = seen->find(key);
      if (it == seen->end()) continue;  // a save or build running at the same time took it
      dropped.push_back(std::move(it->second));
      seen->erase(it);
    }
  }
  dropped.clear();
  sweep_thread_slots();
  // Frames that ended without a recorded exit (events switched off, an exit skipped) are let go;
  // while recording goes on, those still running stay, so their exits are still recorded.
  forget_open_frames(active.load(std::memory_order_acquire));
  return inputs;
}

CaptureSwitch TarnMonitor::switch_capture(const std::function<std::string(bool forked)>& next_trace_id,
                                          double timestamp) {
  CaptureSwitch out;
  auto registry = frames_registry.lock();
  registry_generation.fetch_add(1, std::memory_order_acq_rel);
  out.taken.swap(*registry);
  auto slot = trace_capture.lock();
  out.forked = (*slot)->enter_post_fork_mode();
  CaptureRef next = TraceCapture::for_trace(db_path, next_trace_id(out.forked), timestamp);
  if (out.forked || (*slot)->in_memory()) next->keep_in_memory();
  out.old = std::exchange(*slot, std::move(next));
  return out;
}

std::map<ThreadKey, FrameStore> TarnMonitor::empty_taken_stores(FramesRegistry& taken) {
  std::map<ThreadKey, FrameStore> out;
  // A thread still holding one of these stores sees the new generation and re-registers; the
  // emptying takes each store's own lock, so an append under way completes into this cut.
  for (auto& [key, store] : taken) {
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
  taken.clear();
  return out;
}

ThreadTokens TarnMonitor::snapshot_thread_tokens(const TraceInputs& inputs) {
  return tarn::snapshot_thread_tokens(inputs, next_thread_token);
}

std::optional<std::string> TarnMonitor::trace_name_for_full_capture(std::map<ThreadKey, FrameStore>& stores) {
  auto cached = cached_trace_name.lock();
  std::optional<std::string>& slot = *cached;
  if (slot) return slot;
  auto it = stores.find(creating_thread_key);
  if (it == stores.end()) return std::nullopt;  // no observations: the cached name stays empty
  FrameStore& store = it->second;
  if (store.name_index().disabled()) {
    return resolve_trace_name_in(slot, &store, true);
  }
  slot = store.name_index().name(store.frame_count());
  return slot;
}

std::vector<std::pair<std::uint32_t, SharedBytes>> TarnMonitor::snapshot_value_table_for_capture(
    const CaptureRef& capture) {
  return interning.snapshot_ids(capture->published_value_ids());
}

namespace {

SaveIdentity identity(const TarnMonitor& m) {
  return SaveIdentity{m.source, m.creating_thread_key.text, m.config, true, m.db_path, m.sqlite_busy_timeout};
}

// Everything after the cut that save and build share: the empty-trace warning, name, tokens and
// the metadata and thread records.
Prepared prepare(TarnMonitor& m, TraceInputs& inputs) {
  m.stack_skips.warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
  std::optional<std::string> name = m.trace_name_for_full_capture(inputs.stores);
  ThreadTokens tokens = m.snapshot_thread_tokens(inputs);
  return prepare_cut(inputs, std::move(tokens), std::move(name), identity(m));
}

// Cuts the running capture and prepares its records; nothing when the preparation failed with an
// OSError (logged). Throws PyErrSet.
std::shared_ptr<PendingSave> cut_for_save(TarnMonitor& m) {
  auto save = std::make_shared<PendingSave>();
  save->inputs = m.take_trace_inputs();
  try {
    save->prepared = prepare(m, save->inputs);
  } catch (const PyErrSet&) {
    if (PendingError error = unless_logged_os_error(save->inputs.trace_id)) {
      error.restore();
      throw;
    }
    return nullptr;
  }
  return save;
}

// Writes and stores a cut; answers its error, unless that was an OSError (logged).
PendingError write_and_store(TarnMonitor& m, PendingSave& save) {
  try {
    persist(save.inputs, std::move(save.prepared), identity(m));
  } catch (const PyErrSet&) {
    return unless_logged_os_error(save.inputs.trace_id);
  }
  return {};
}

}  // namespace

void TarnMonitor::save() {
  if (panicked.load(std::memory_order_acquire)) return;
  saves.save([&] { return cut_for_save(*this); }, [&](PendingSave& cut) { return write_and_store(*this, cut); });
}

Ref TarnMonitor::build_trace() {
  if (panicked.load(std::memory_order_acquire)) {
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
