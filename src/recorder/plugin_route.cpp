#include "recorder/plugin_route.hpp"

#include "binding/guard.hpp"
#include "recorder/record_event.hpp"
#include "recorder/test_boundaries.hpp"
#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"

namespace tarn {
namespace {

using Processors = PluginProcessors;

// The processors the plugins keep for the code's name, or null.
const Processors* processors_of(Recorder& r, const CodeMetadata& metadata) {
  return metadata.plugin_named ? r.plugins().processors_of(metadata.co_name) : nullptr;
}

bool is_test_boundary(const PluginRecord& record) noexcept {
  return record.type == "start_test" || record.type == "end_test";
}

// After a frame's final exit no processor is asked about it again: their ids for it go.
class ForgetAtFinalExit {
 public:
  ForgetAtFinalExit(const Processors* processors, const CodeMetadata& metadata, PyObject* frame) noexcept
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
  const Processors* processors_;
  const CodeMetadata& metadata_;
  PyObject* frame_;
};

std::uint64_t key_of(PyObject* frame) noexcept {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  return running != nullptr ? frame_key(running) : frame_key(frame);
}

}  // namespace

OffRoadOutcome record_off_road(Recorder& r, ThreadContext& t, PyObject* frame, const CodeMetadata& metadata,
                               FrameEvent event, PyObject* value, PyObject* plugin_value, bool omit_values,
                               const PluginErrorRule& rule) {
  OffRoadOutcome out;
  const Processors* processors = processors_of(r, metadata);
  bool any_applies = false;
  if (processors != nullptr) {
    for (const auto& processor : *processors) {
      if (processor->applies_to(metadata.filename)) {
        any_applies = true;
        break;
      }
    }
  }
  if (!any_applies && !metadata.recorded()) {
    out.nothing_applies = true;
    return out;
  }
  if (frame == nullptr) return out;
  ForgetAtFinalExit forget(any_applies && is_final_exit(event) ? processors : nullptr, metadata, frame);
  // Once an error was passed on at an entry or a recorded exit, that frame's next exit records
  // nothing.
  const std::uint64_t fkey = key_of(frame);
  if (t.ids.take_abandoned(fkey) && !is_entering(event)) return out;

  std::vector<PluginRecord> batch;
  if (any_applies) {
    for (const auto& processor : *processors) {
      if (!processor->applies_to(metadata.filename)) continue;
      try {
        if (!processor->matches_event(frame, event, plugin_value)) continue;
        InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
        CallSiteFrames site = running != nullptr ? t.calls.snapshot_call_site_frames(running)
                                                 : t.calls.snapshot_call_site_frames();
        auto produced =
            processor->process(frame, event, plugin_value, std::move(site), r.settings().lightweight_repr());
        if (produced) batch.push_back(std::move(*produced));
      } catch (const PyErrSet&) {
        PendingError error = PendingError::fetch();
        switch (rule.decide(event, frame, error.get(), omit_values)) {
          case PluginErrorAction::Log:
            rule.log(metadata, frame, event, error.get());
            break;
          case PluginErrorAction::Remember:
            if (!out.remembered) out.remembered = std::move(error);
            break;
          case PluginErrorAction::Fail:
            abandon_entry(t, event, fkey, nullptr, error.get());
            out.failed = std::move(error);
            return out;
        }
      }
    }
  }

  bool has_frame_record = false;
  // Where the batch waits when this event is nested in another record's writing: before what its
  // own frame record's writing makes apart.
  const std::size_t slot = t.deferred.size();
  try {
    bool record_frame = metadata.recorded();
    if (record_frame && metadata.caller_decides()) record_frame = !made_by_attrs(frame);
    if (record_frame) {
      // Values that repeat are interned into the current capture, except in the records of a test
      // boundary, which opens or closes a trace of its own.
      bool boundary = false;
      for (const PluginRecord& record : batch) boundary = boundary || is_test_boundary(record);
      std::optional<PluginRecord> record = frame_writer_record(r, t, frame, metadata, event, value, !boundary);
      if (record) {
        batch.push_back(std::move(*record));
        has_frame_record = true;
      }
    }
  } catch (const PyErrSet&) {
    out.failed = PendingError::fetch();
    return out;
  }
  if (batch.empty()) return out;
  try {
    if (batch.size() == 1 && has_frame_record) {
      store_frame_record(r, t, event, metadata, batch.front(), slot);
    } else {
      store_event_batch(r, t, batch, event, metadata, has_frame_record, slot);
      if (!t.writing && !t.deferred.empty()) store_deferred(r, t);
    }
    out.recorded = true;
  } catch (const PyErrSet&) {
    out.store_error = PendingError::fetch();
  }
  return out;
}

}  // namespace tarn
