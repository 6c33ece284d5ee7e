// Saving and building traces: the cut a save takes of the running capture (recording goes on at
// once in a fresh one), thread tokens, the trace name, and writing the container.
#include <limits>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"
#include "trace_container/os_error.hpp"
#include "utils/trace_name/trace_name.hpp"
#include "utils/trace_persistence/metadata.hpp"
#include "utils/trace_persistence/store_db.hpp"

namespace tarn {
namespace {

std::vector<ThreadEntry> thread_entries(const TraceInputs& inputs) {
  std::vector<ThreadEntry> out;
  out.reserve(inputs.threads.size());
  for (const auto& [key, thread] : inputs.threads) out.push_back(ThreadEntry{key, thread.get()});
  return out;
}

std::vector<StoreEntry> store_entries(TraceInputs& inputs) {
  std::vector<StoreEntry> out;
  out.reserve(inputs.stores.size());
  for (auto& [key, store] : inputs.stores) out.push_back(StoreEntry{key, &store});
  return out;
}

bool nothing_recorded(const TraceInputs& inputs) {
  for (const auto& [key, store] : inputs.stores) {
    if (store.frame_count() > 0) return false;
  }
  return true;
}

// "<qualified type name>: <text>", or the placeholder when str() fails.
std::string display_error(PyObject* exc) {
  std::string out;
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exc)));
  const char* name = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    name = Py_TYPE(exc)->tp_name;
  }
  out = name;
  out += ": ";
  Ref text = Ref::steal(PyObject_Str(exc));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out += utf8;
  }
  return out;
}

}  // namespace

// Thread tokens, metadata and thread records of a cut.
struct Prepared {
  ThreadTokens tokens;
  PreparedTrace records;
};

struct PendingSave {
  TraceInputs inputs;
  Prepared prepared;
};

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
  ThreadTokens tokens;
  for (const auto& [key, store] : inputs.stores) tokens.emplace(key, store.token());
  for (const auto& [key, thread] : inputs.threads) {
    if (tokens.contains(key)) continue;
    const std::uint64_t token = next_thread_token.fetch_add(1, std::memory_order_relaxed);
    if (token > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_RuntimeError, "Tarn exhausted its per-capture thread token space");
      throw_py_error();
    }
    tokens.emplace(key, static_cast<std::uint32_t>(token));
  }
  return tokens;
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

// Everything after the cut that save and build share: the empty-trace warning, name, tokens and
// the metadata and thread records.
Prepared prepare(TarnMonitor& m, TraceInputs& inputs) {
  m.stack_skips.warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
  std::optional<std::string> name = m.trace_name_for_full_capture(inputs.stores);
  Prepared out;
  out.tokens = m.snapshot_thread_tokens(inputs);
  std::optional<std::string_view> name_view;
  if (name) name_view = *name;
  out.records = prepare_v3_trace_from_parts(thread_entries(inputs), out.tokens, inputs.trace_id, name_view, m.source,
                                            m.creating_thread_key.text, m.config, true,
                                            inputs.root_trace_id, inputs.timestamp);
  return out;
}

ByteBuf build_in_memory(TraceInputs& inputs, const Prepared& prepared) {
  try {
    return build_container_bytes(inputs.trace_id, inputs.timestamp, store_entries(inputs), prepared.tokens,
                                 prepared.records.thread_records, prepared.records.metadata.view(),
                                 inputs.value_snapshot);
  } catch (const IoError& e) {
    set_plain_os_error(e);
    throw_py_error();
  }
}

// Writes the trace; throws PyErrSet.
void persist(TarnMonitor& m, TraceInputs& inputs, Prepared prepared) {
  if (!inputs.capture->in_memory()) {
    std::optional<IoError> failure;
    {
      GilReleased unlocked;
      try {
        std::vector<ThreadLayout> layouts;
        layouts.reserve(inputs.stores.size());
        for (auto& [key, store] : inputs.stores) layouts.push_back(store.layout());
        inputs.capture->finish(std::move(prepared.records.thread_records), std::move(prepared.records.metadata),
                               std::move(layouts));
      } catch (const IoError& e) {
        failure = e;
      }
    }
    if (failure) {
      // A capture's storage failure is told once: recording may have told it already.
      if (!inputs.capture->claim_failure_report()) return;
      set_plain_os_error(inputs.capture->failure_cause(*failure));
      throw_py_error();
    }
    save_trace_metadata(inputs.trace_id, m.db_path, m.sqlite_busy_timeout, true);
    return;
  }
  ByteBuf container = build_in_memory(inputs, prepared);
  save_v3_container_bytes(inputs.trace_id, container.view(), m.db_path, m.sqlite_busy_timeout);
}

// The error in flight, or nothing when it is an OSError, which is logged instead: a failing save
// never changes the program's output.
PendingError unless_logged_os_error(const std::string& trace_id) {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return PendingError::fetch();
  PendingError error = PendingError::fetch();
  log_warning_text("Failed to save trace " + trace_id + " to file: " + display_error(error.get()), nullptr);
  return {};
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
    persist(m, save.inputs, std::move(save.prepared));
  } catch (const PyErrSet&) {
    return unless_logged_os_error(save.inputs.trace_id);
  }
  return {};
}

}  // namespace

void TarnMonitor::save() {
  if (panicked.load(std::memory_order_acquire)) return;
  if (save_lock.held_by_this_thread()) {
    // A signal handler or finaliser saving while this thread is inside a save: waiting for the
    // save lock would never end. Cut now; the save under way stores this one after its own.
    if (std::shared_ptr<PendingSave> cut = cut_for_save(*this)) nested_saves.push_back(std::move(cut));
    return;
  }
  auto saving = save_lock.lock();
  PendingError failed;
  try {
    if (std::shared_ptr<PendingSave> cut = cut_for_save(*this)) failed = write_and_store(*this, *cut);
  } catch (const PyErrSet&) {
    failed = PendingError::fetch();
  }
  // The saves made inside this one, in the order they cut. Their callers have returned: an error
  // is logged, unless it is one that must reach the program (and this save has none of its own).
  while (!nested_saves.empty()) {
    std::shared_ptr<PendingSave> next = std::move(nested_saves.front());
    nested_saves.erase(nested_saves.begin());
    PendingError error = write_and_store(*this, *next);
    if (!error) continue;
    if (!failed && reaches_program(error.get())) {
      failed = std::move(error);
    } else {
      log_warning_text("Failed to save trace " + next->inputs.trace_id + ": " + display_error(error.get()),
                       error.get());
    }
  }
  if (failed) {
    failed.restore();
    throw_py_error();
  }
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
