// Saving and building the profiler's traces: the cut that takes the trace inputs (recording goes on
// at once in a fresh capture), thread tokens and the trace name; writing goes through the steps
// both backends share.
#include "binding/guard.hpp"
#include "profiler/profiler.hpp"
#include "utils/trace_name/trace_name.hpp"

namespace tarn {

TraceInputs TarnProfiler::take_trace_inputs() {
  TraceInputs inputs;
  inputs.timestamp = capture_timestamp;
  auto serial = flush_mutex.lock();
  {
    auto id = trace_id.lock();
    auto root = root_trace_id.lock();
    auto registry = lock_frames();
    inputs.stores.swap(registry->stores);
    registry->generation += 1;
    {
      auto slot = trace_capture.lock();
      // A forked child saving what its parent recorded: a trace of its own, built in memory.
      const bool forked = (*slot)->enter_post_fork_mode();
      if (forked) {
        std::string fresh = tarn::trace_id();
        *id = fresh;
        *root = std::move(fresh);
      }
      CaptureRef next = TraceCapture::for_trace(db_path, *id, capture_timestamp);
      if (forked || (*slot)->in_memory()) next->keep_in_memory();
      inputs.capture = std::exchange(*slot, std::move(next));
    }
    inputs.trace_id = *id;
    inputs.root_trace_id = *root;
    auto objects = thread_objects.lock();
    inputs.threads.swap(*objects);
    thread_object_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  reset_subtree_tracking();
  inputs.value_snapshot = interning.snapshot_ids(inputs.capture->published_value_ids());
  return inputs;
}

ThreadTokens TarnProfiler::snapshot_thread_tokens(const TraceInputs& inputs) {
  return tarn::snapshot_thread_tokens(inputs, next_thread_token);
}

std::optional<std::string> TarnProfiler::trace_name_for_thread(std::map<ThreadKey, FrameStore>& stores,
                                                               const ThreadKey& key) {
  auto slot = trace_name.lock();
  FrameSequence* store = nullptr;
  if (auto it = stores.find(key); it != stores.end()) store = &it->second;
  // The name derived for the registering thread names every later save and flush of the trace.
  return resolve_trace_name_in(*slot, store, key == registering_thread_key);
}

namespace {

SaveIdentity identity(const TarnProfiler& p) {
  return SaveIdentity{p.source, p.registering_thread_key.text, p.config, false, p.db_path, p.sqlite_busy_timeout};
}

// Everything after the cut that save and build share: the empty-trace warning, name, tokens and
// the metadata and thread records.
Prepared prepare(TarnProfiler& p, TraceInputs& inputs) {
  p.stack_skips.warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
  std::optional<std::string> name = p.trace_name_for_thread(inputs.stores, p.registering_thread_key);
  ThreadTokens tokens = p.snapshot_thread_tokens(inputs);
  return prepare_cut(inputs, std::move(tokens), std::move(name), identity(p));
}

}  // namespace

void TarnProfiler::save_in_db() {
  saves.save(
      [&]() -> std::shared_ptr<PendingSave> {
        auto save = std::make_shared<PendingSave>();
        save->inputs = take_trace_inputs();
        save->prepared = prepare(*this, save->inputs);
        return save;
      },
      [&](PendingSave& save) -> PendingError {
        try {
          persist(save.inputs, std::move(save.prepared), identity(*this));
        } catch (const PyErrSet&) {
          return unless_logged_os_error(save.inputs.trace_id);
        }
        return {};
      });
}

Ref TarnProfiler::build_trace() {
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
