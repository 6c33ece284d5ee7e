// Saving and building traces: the cut a save takes of the running capture (recording goes on at
// once in a fresh one), thread tokens, the trace name, and writing the container; and a test start's
// switch to a fresh capture (one trace per test).
#include "binding/guard.hpp"
#include "recorder/flush.hpp"
#include "recorder/parts.hpp"
#include "storage/memory_short.hpp"

namespace tarn {

TraceInputs Recorder::take_trace_inputs(bool test_ends) {
  TraceInputs inputs;
  (void)identity_.own_ids();  // a forked child's trace is a trace of its own
  std::vector<SeenThread> left;  // released once no lock is held
  auto switching = capture_.hold_switch();
  CaptureSwitch cut = identity_.holding([&](const TraceIdentity::Now& now) {
    inputs.timestamp = now.timestamp;
    inputs.trace_id = now.trace_id;
    inputs.root_trace_id = now.root_trace_id;
    return capture_.switch_capture(settings_.db_path(), now.trace_id, now.timestamp, &threads_,
                                   settings_.rules().live_threads_span_saves);
  });
  left = std::move(cut.threads.left);
  inputs.cut_order = capture_.next_cut_order();
  inputs.capture = std::move(cut.old);
  inputs.stores = empty_taken_stores(cut.taken);
  if (settings_.one_trace_per_test()) (void)flushing_.take(capture_.generation());  // the cut names them
  inputs.threads = std::move(cut.threads.listed);
  if (test_ends) markers_.end_test();
  switching.unlock();

  left.clear();
  inputs.value_snapshot = interning_.snapshot_ids(inputs.capture->published_value_ids());
  release_ended_threads();
  // Frames that ended without a recorded exit (events switched off, an exit skipped) are let go;
  // while recording goes on, those still running stay, so their exits are still recorded.
  forget_open_frames(status_.active());
  return inputs;
}

namespace {

// Everything after the cut that save and build share: the empty-trace warning and the one of
// memory the system refused while recording, name, tokens and the metadata and thread records.
Prepared prepare(Recorder& r, TraceInputs& inputs) {
  const RecorderSettings& settings = r.settings();
  parts(r).status().stack_skips().warn_if_nothing_recorded(inputs.trace_id, nothing_recorded(inputs));
  warn_memory_refused_once();
  std::optional<std::string> name = parts(r).trace_identity().trace_name_for(inputs.stores, settings.creating_thread_key());
  ThreadTokens tokens = parts(r).threads().tokens_of(inputs);
  return prepare_cut(inputs, std::move(tokens), std::move(name), settings.save_identity());
}

// Cuts the running capture and prepares its records; nothing when the preparation failed with an
// OSError (logged). Throws PyErrSet.
std::shared_ptr<PendingSave> cut_for_save(Recorder& r, bool test_ends) {
  auto save = std::make_shared<PendingSave>();
  save->inputs = r.take_trace_inputs(test_ends);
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
    persist(save.inputs, std::move(save.prepared), settings_.save_identity(), saves_.unstored_parts());
  } catch (const PyErrSet&) {
    return unless_logged_os_error(save.inputs.trace_id);
  }
  return {};
}

void Recorder::save(bool test_ends) {
  if (status_.panicked()) return;
  saves_.save([&] { return cut_for_save(*this, test_ends); }, [&](PendingSave& cut) { return write_cut(cut); });
}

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

Ref Recorder::build_trace() {
  if (status_.panicked()) {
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
