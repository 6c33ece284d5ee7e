// The events the template path does not take: code that plugins name (their records, then the
// frame-writer record, stored as one batch with test boundaries cut out), and recorded code the
// template path cannot write (no file name, no template, frames whose layout cannot be read). The
// event path (record_event.hpp) routes such events here.
#include "recorder/record_event.hpp"

#include <algorithm>
#include <iterator>

#include "recorder/event_failures.hpp"
#include "recorder/flush.hpp"
#include "recorder/parts.hpp"
#include "recorder/stores.hpp"
#include "interp/frame_layout.hpp"

namespace tarn {
namespace {

// Stores an event's batch of records. With one trace per test, a "start_test" record of an entering
// event first starts a new trace (what every thread recorded since the last save or test is
// dropped, with the records of the batch before it), and the records up to each "end_test" record
// of a leaving event are stored and saved as the test's trace. The records of a leaving event are
// stored frame record first, then the plugin records in reverse order. Subtree tracking and trace
// points follow what was stored. While the thread writes another record, the records wait instead
// (the re-entry rule), each on its own, from `defer_at` on among the waiting records (or last).
// Throws PyErrSet (an error of the test's save) or CaptureFailure.
void store_event_batch(Recorder& r, ThreadContext& t, std::vector<PluginRecord>& batch, FrameEvent event,
                       const CodeMetadata& metadata, bool has_frame_record, std::size_t defer_at) {
  if (!is_entering(event)) std::reverse(batch.begin(), batch.end());
  if (t.writing()) [[unlikely]] {
    for (PluginRecord& record : batch) {
      const bool frame = has_frame_record && record.type == "frame";
      t.defer(BufferedRecord{std::string(record.bytes.view()), std::move(record.value_ids), event, frame,
                             frame && metadata.trace_point, metadata.co_name},
              defer_at);
      if (defer_at != ThreadContext::kLast) ++defer_at;
    }
    batch.clear();
    return;
  }
  if (r.settings().one_trace_per_test()) {
    std::size_t stored_from = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (is_entering(event) && batch[i].type == "start_test") {
        r.start_test();
        stored_from = i;
      } else if (!is_entering(event) && batch[i].type == "end_test") {
        std::vector<PluginRecord> test_records(std::make_move_iterator(batch.begin() + stored_from),
                                               std::make_move_iterator(batch.begin() + i + 1));
        stored_from = i + 1;
        (void)push_batch(r, t, test_records, true);
        r.save(/*test_ends=*/true);
        parts(r).capture().restart_subtree_tracking();
      }
    }
    batch.erase(batch.begin(), batch.begin() + stored_from);
  }
  const PushedBatch pushed = push_batch(r, t, batch, false);
  if (pushed.start < pushed.end && has_frame_record && (pushed.tracking_subtrees || metadata.trace_point)) {
    after_event_stored(r, t,
                       StoredEvent{parts(r).threads().key(t), event, metadata.co_name, metadata.trace_point, pushed.start,
                                   pushed.end, pushed.segment_bytes, pushed.thread_bytes, pushed.tracking_subtrees});
  }
}

// After a frame's final exit no processor is asked about it again: their ids for it go.
class ForgetAtFinalExit {
 public:
  ForgetAtFinalExit(const PluginProcessors* processors, const CodeMetadata& metadata, PyObject* frame) noexcept
      : processors_(processors), metadata_(metadata), frame_(frame) {}
  ~ForgetAtFinalExit() {
    if (processors_ == nullptr) return;
    for (const auto& processor : *processors_) {
      if (processor->applies_to(metadata_.filename)) processor->forget_frame(frame_);
    }
  }
  ForgetAtFinalExit(const ForgetAtFinalExit&) = delete;
  ForgetAtFinalExit& operator=(const ForgetAtFinalExit&) = delete;

 private:
  const PluginProcessors* processors_;
  const CodeMetadata& metadata_;
  PyObject* frame_;
};

// The frame object running the event's code (borrowed from the thread state; the code runs, so it
// lives), or null when the current frame runs other code: a frame that has not reached its first
// instruction yet (a generator expression whose argument fails to iterate) is not the current
// frame, and its caller's must not take its event. Throws PyErrSet.
PyObject* running_frame(PyObject* code) {
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no current frame");
    throw_py_error();
  }
  if (!PyFrame_Check(frame) || Py_TYPE(frame) != &PyFrame_Type) {
    throw_py_error(PyExc_TypeError, "expected a frame, got '%.200s'", Py_TYPE(frame)->tp_name);
  }
  PyCodeObject* running = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(running);  // the frame keeps it
  return reinterpret_cast<PyObject*>(running) == code ? frame : nullptr;
}

// The plugins' records, then the frame-writer record, stored as one batch: the event's outcome, or
// nothing when it met errors for `settle_event` (`error`, `held`), which the caller settles once
// the processors have forgotten the frame. Throws PyErrSet when finding the frame or the plugins
// fails (outside the event's rules), CaptureFailure, and Panic.
std::optional<EventOutcome> plugins_then_frame(Recorder& r, ThreadContext& t, FailedEvent& f, PyObject* value,
                                               bool omit_values, PendingError& error, PendingError& held) {
  const CodeMetadata& metadata = f.metadata;
  const FrameEvent event = f.event;
  PyObject* const frame = f.frame = f.frame != nullptr ? f.frame : running_frame(f.code);
  const PluginProcessors* processors =
      metadata.plugin_named ? parts(r).plugins().processors_of(metadata.co_name) : nullptr;
  const bool any_applies = processors != nullptr && std::ranges::any_of(*processors, [&](const auto& processor) {
    return processor->applies_to(metadata.filename);
  });
  if (!any_applies && !metadata.recorded()) return EventOutcome::CodeNotRecorded;
  if (frame == nullptr) return EventOutcome::NotRecorded;
  // Recorded code answers that nothing was recorded; code only its plugins apply to, that they
  // stored nothing.
  const EventOutcome nothing_stored =
      metadata.recorded() ? EventOutcome::NotRecorded : EventOutcome::PluginsStoredNothing;
  ForgetAtFinalExit forget(any_applies && is_final_exit(event) ? processors : nullptr, metadata, frame);
  // Once an error was passed on at an entry or a recorded exit, that frame's next exit records
  // nothing.
  const std::uint64_t fkey = frame_object_key(frame);
  if (t.ids().take_abandoned(fkey) && !is_entering(event)) return nothing_stored;

  PyObject* const plugin_value = (omit_values || value == nullptr) ? Py_None : value;
  std::vector<PluginRecord> batch;
  if (any_applies) {
    if (t.written() != nullptr) [[unlikely]] nested_record_begins(t);
    for (const auto& processor : *processors) {
      if (!processor->applies_to(metadata.filename)) continue;
      try {
        if (!processor->matches_event(frame, event, plugin_value)) continue;
        InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
        CallSiteFrames site = running != nullptr ? t.calls().snapshot_call_site_frames(running)
                                                 : t.calls().snapshot_call_site_frames();
        auto produced =
            processor->process(frame, event, plugin_value, std::move(site), r.settings().lightweight_repr());
        if (produced) batch.push_back(std::move(*produced));
      } catch (const PyErrSet&) {
        PendingError plugin_error = PendingError::fetch();
        switch (plugin_error_action(r.settings().rules(), event, f.code, plugin_error.get(), omit_values)) {
          case PluginErrorAction::Log:
            r.log_event_error(plugin_error.get(), frame, event, metadata);
            break;
          case PluginErrorAction::Hold:
            if (!held) held = std::move(plugin_error);
            break;
          case PluginErrorAction::EndEvent:
            f.entry.at_stake = true;
            f.entry.key = fkey;
            error = std::move(plugin_error);
            return std::nullopt;
        }
      }
    }
  }

  bool has_frame_record = false;
  // Where the batch waits when this event is nested in another record's writing: before what its
  // own frame record's writing makes apart.
  const std::size_t slot = t.deferred_count();
  try {
    bool record_frame = metadata.recorded();
    if (record_frame && metadata.caller_decides()) record_frame = !made_by_attrs(frame);
    if (record_frame) {
      // Values that repeat are interned into the current capture, except in the records of a test
      // boundary, which opens or closes a trace of its own.
      const bool boundary = std::ranges::any_of(
          batch, [](const PluginRecord& record) { return record.type == "start_test" || record.type == "end_test"; });
      std::optional<PluginRecord> record =
          frame_writer_record(r, t, frame, metadata, event, value, !boundary, f.entry);
      if (record) {
        batch.push_back(std::move(*record));
        has_frame_record = true;
      }
    }
  } catch (const PyErrSet&) {
    error = PendingError::fetch();
    return std::nullopt;
  }
  if (!batch.empty()) {
    f.storing = true;
    try {
      if (batch.size() == 1 && has_frame_record) {
        PluginRecord& record = batch.front();
        store_buffered(r, t,
                       BufferedRecord{std::string(record.bytes.view()), std::move(record.value_ids), event, true,
                                      metadata.trace_point, metadata.co_name},
                       slot);
      } else {
        store_event_batch(r, t, batch, event, metadata, has_frame_record, slot);
        if (!t.writing() && t.has_deferred()) store_deferred(r, t);
      }
    } catch (const PyErrSet&) {
      error = PendingError::fetch();
      return std::nullopt;
    }
    f.recorded = true;
  }
  if (held) return std::nullopt;
  return f.recorded ? EventOutcome::Recorded : nothing_stored;
}

}  // namespace

EventOutcome record_without_template(Recorder& r, ThreadContext& t, PyObject* code, const CodeMetadata& metadata,
                                     PyObject* frame, FrameEvent event, PyObject* value, bool omit_values) noexcept {
  FailedEvent f{event, code, metadata};
  f.frame = frame;
  PendingError error;
  PendingError held;  // a plugin's error passed on once the event is recorded
  std::optional<EventOutcome> outcome;
  try {
    outcome = plugins_then_frame(r, t, f, value, omit_values, error, held);
  } catch (...) {
    return event_failed(r, t, nullptr);
  }
  if (outcome) return *outcome;
  return settle_event(r, t, f, std::move(error), std::move(held));
}

}  // namespace tarn
