#include "monitoring/engine.hpp"

#include <algorithm>
#include <tuple>

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/record_encoder.hpp"
#include "monitoring/test_boundaries.hpp"
#include "monitoring/thread_buffers.hpp"
#include "subtree_flush/monitor_flush.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/error_reporting/stack_guard.hpp"

namespace tarn {
namespace {

// The frame running the event's code (borrowed from the thread state; the code runs, so it lives),
// or null when the current frame runs other code: a frame that has not reached its first
// instruction yet (a generator expression whose argument fails to iterate) is not the current
// frame, and its caller's must not take its event.
PyObject* running_frame(PyObject* code) {
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no current frame");
    throw_py_error();
  }
  if (!PyFrame_Check(frame) || Py_TYPE(frame) != &PyFrame_Type) {
    PyErr_Format(PyExc_TypeError, "expected a frame, got '%.200s'", Py_TYPE(frame)->tp_name);
    throw_py_error();
  }
  PyCodeObject* running = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(running);  // the frame keeps it
  return reinterpret_cast<PyObject*>(running) == code ? frame : nullptr;
}

// What the engine needs of the code, wherever the answer came from.
struct CodeFacts {
  const CodeEventMetadata* metadata = nullptr;  // null for code without a file name
  bool included = false;
  bool plugin_named = false;
  std::string_view co_name;
  std::string_view filename;
};

CodeFacts facts_of(const CodeLookup& lookup) {
  CodeFacts f;
  if (lookup.kind == CodeLookup::Kind::Full) {
    f.metadata = lookup.metadata.get();
    f.included = f.metadata->included;
    f.plugin_named = f.metadata->plugin_named;
    f.co_name = f.metadata->co_name;
    f.filename = f.metadata->filename;
  } else {
    f.included = lookup.included;
    f.plugin_named = lookup.plugin_named;
    f.co_name = lookup.co_name;
    f.filename = lookup.filename;
  }
  return f;
}

// Runs `body`; on an interpreter error calls `on_error(exception)` with the error fetched, then
// sets it again and rethrows.
template <class Body, class OnError>
auto with_error_hook(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    on_error(error.get());
    error.restore();
    throw;
  }
}

}  // namespace

std::optional<FrameId> TarnMonitor::frame_id_step(PyObject* frame, FrameEvent event) {
  const std::uint64_t key = frame_key(frame);
  return frame_ids.with([&](FrameIds& ids) -> std::optional<FrameId> {
    if (is_entering(event)) return ids.get_or_set(event, key);
    if (ids.take_abandoned(key)) return std::nullopt;
    std::optional<FrameId> stored = ids.get_option(key);
    // The frame never runs again: a later frame object at its address starts afresh.
    if (stored && is_final_exit(event)) ids.forget(key);
    return stored;
  });
}

void TarnMonitor::abandon_entry(FrameEvent event, PyObject* frame, const FrameId* frame_id, PyObject* error) noexcept {
  if (!is_entering(event) || !reaches_program(error)) return;
  try {
    frame_ids.with([&](FrameIds& ids) { ids.abandon(frame_key(frame)); });
    if (frame_id != nullptr) call_frames.with([&](CallFrames& frames) { frames.abandon(*frame_id); });
  } catch (...) {
    // A nested use of the slots: the error in flight matters more than this bookkeeping.
  }
}

void TarnMonitor::exit_recorded(FrameEvent event) noexcept {
  if (event != FrameEvent::Return) return;
  PendingError outer = PendingError::fetch();
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    PyErr_Clear();
  } else {
    try {
      frame_ids.with([&](FrameIds& ids) { ids.abandon(frame_key(frame)); });
    } catch (...) {
    }
  }
  if (outer) outer.restore();
}

std::optional<PluginRecord> TarnMonitor::process(PyObject* frame, std::string_view co_name, FrameEvent event,
                                                 EventValueKind kind, PyObject* arg,
                                                 const CodeEventMetadata* metadata) {
  std::optional<FrameId> id = frame_id_step(frame, event);
  if (!id) return std::nullopt;
  return with_error_hook(
      [&] {
        std::shared_ptr<CodeLines> lines = metadata != nullptr ? metadata->lines : nullptr;
        DirectRecord record{kind, arg, std::nullopt, metadata, frame, event, co_name, &*id};
        record.call_site = call_frames.with(
            [&](CallFrames& frames) { return frames.get_user_code_call_site(frame, event, *id, lines); });
        PluginRecord out{"frame", ByteBuf(), {}};
        out.value_ids = write_frame_record(*this, out.bytes, record);
        return std::optional<PluginRecord>(std::move(out));
      },
      [&](PyObject* error) { abandon_entry(event, frame, &*id, error); });
}

Ref TarnMonitor::monitor(PyObject* code, EventValueKind kind, PyObject* arg, FrameEvent event,
                         const CodeLookup* cached) {
  CodeLookup resolved;
  const CodeLookup* lookup = cached;
  if (lookup == nullptr || lookup->kind == CodeLookup::Kind::NotCached) {
    resolved = resolve_code_metadata(code);
    lookup = &resolved;
  }
  if (lookup->kind == CodeLookup::Kind::Excluded) {
    return disableable(event) ? Ref::incref(disable.get()) : Ref();
  }
  const CodeFacts facts = facts_of(*lookup);

  if (facts.included && !facts.plugin_named) {
    // Direct route: one record encoded in place.
    PyObject* frame = running_frame(code);
    if (frame == nullptr) return Ref();
    std::optional<FrameId> id = frame_id_step(frame, event);
    if (!id) return Ref();
    DirectRecord record{kind, arg, std::nullopt, facts.metadata, frame, event, facts.co_name, &*id};
    const ThreadKey* thread_key = nullptr;  // the slot's, kept for the thread's life
    FlushThreadState& flush = flush_state.get();
    AppendResult appended = with_error_hook(
        [&] {
          static const std::shared_ptr<CodeLines> kNoLines;
          const std::shared_ptr<CodeLines>& lines = facts.metadata != nullptr ? facts.metadata->lines : kNoLines;
          record.call_site = call_frames.with(
              [&](CallFrames& frames) { return frames.get_user_code_call_site(frame, event, *id, lines); });
          if (!flush.thread_key) resolve_thread_key();
          thread_key = flush.thread_key.get();
          return append_frame_record(*this, flush, *thread_key, record);
        },
        [&](PyObject* error) { abandon_entry(event, frame, &*id, error); });
    // Subtree flushing and trace points follow the stored record.
    std::uint64_t running = 0;
    bool latched = false;
    if (flush_subtree_bytes) std::tie(running, latched) = account_bytes(*this, flush, appended.bytes);
    if (latched || !trace_points.empty()) [[unlikely]] {
      after_event_stored(*this, StoredEvent{*thread_key, event, facts.co_name, appended.first, appended.end,
                                            appended.bytes, running, latched});
    }
    return Ref();
  }

  // Plugin route.
  std::vector<PluginRecord> batch;
  PendingError remembered;
  PendingError failed;  // ends the event once the plugin map is let go
  PyObject* frame = running_frame(code);
  {
    // The map is only looked up under its lock: the processors call into Python, and the map never
    // changes once the monitor is built, so the list found stays valid without it.
    const std::vector<std::unique_ptr<PluginProcessor>>* processors = nullptr;
    {
      auto plugin_map = plugins.lock();
      auto found = plugin_map->find(std::string(facts.co_name));
      if (found != plugin_map->end()) processors = &found->second;
    }
    bool any_applies = false;
    if (processors != nullptr) {
      for (const auto& processor : *processors) {
        if (processor->applies_to(facts.filename)) {
          any_applies = true;
          break;
        }
      }
    }
    if (!any_applies && !facts.included) {
      if (!disableable(event)) return Ref();
      if (facts.metadata == nullptr) location_disabled.store(true, std::memory_order_release);
      return Ref::incref(disable.get());
    }
    if (frame == nullptr) return Ref();
    // After a frame's final exit no processor is asked about it again: their ids for it go.
    struct ForgetAtFinalExit {
      const std::vector<std::unique_ptr<PluginProcessor>>* processors;
      PyObject* frame;
      ~ForgetAtFinalExit() {
        if (processors == nullptr) return;
        for (const auto& processor : *processors) processor->forget_frame(frame);
      }
    } forget{any_applies && is_final_exit(event) ? processors : nullptr, frame};
    const std::uint64_t fkey = frame_key(frame);
    const bool was_abandoned = frame_ids.with([&](FrameIds& ids) { return ids.take_abandoned(fkey); });
    if (was_abandoned && !is_entering(event)) return Ref();
    if (any_applies) {
      PyObject* processor_arg = (values_omitted() || kind == EventValueKind::None) ? Py_None : arg;
      for (const auto& processor : *processors) {
        if (!processor->applies_to(facts.filename)) continue;
        try {
          if (!processor->matches_event(frame, event, processor_arg)) continue;
          CallSiteFrames site = call_frames.with([](CallFrames& frames) { return frames.snapshot_call_site_frames(); });
          auto produced = processor->process(frame, event, processor_arg, std::move(site), lightweight_repr);
          if (produced) batch.push_back(std::move(*produced));
        } catch (const PyErrSet&) {
          PendingError error = PendingError::fetch();
          const bool reaches = reaches_program(error.get());
          if ((event == FrameEvent::Return || event == FrameEvent::Unwind) && reaches) {
            if (!remembered) remembered = std::move(error);
          } else if (values_omitted() && !reaches) {
            log_error(error.get());
          } else {
            abandon_entry(event, frame, nullptr, error.get());
            failed = std::move(error);
            break;
          }
        }
      }
    }
  }
  if (failed) {
    failed.restore();
    throw_py_error();
  }
  bool has_frame_record = false;
  if (facts.included) {
    std::optional<PluginRecord> record = process(frame, facts.co_name, event, kind, arg, facts.metadata);
    if (record) {
      batch.push_back(std::move(*record));
      has_frame_record = true;
    }
  }
  if (batch.empty() && !facts.included) {
    if (remembered) {
      remembered.restore();
      throw_py_error();
    }
    if (!disableable(event)) return Ref();
    location_disabled.store(true, std::memory_order_release);
    return Ref::incref(disable.get());
  }
  if (!is_entering(event)) std::reverse(batch.begin(), batch.end());
  // Test boundaries cut the batch; subtree flushing and trace points follow what was stored.
  PushFrameDataResult pushed = store_event_batch(*this, batch, event);
  if (!pushed.empty && has_frame_record && (pushed.latched || !trace_points.empty())) {
    after_event_stored(*this, StoredEvent{*pushed.thread_key, event, facts.co_name, pushed.start, pushed.end,
                                          pushed.segment_bytes, pushed.thread_bytes, pushed.latched});
  }
  if (remembered) {
    exit_recorded(event);
    remembered.restore();
    throw_py_error();
  }
  return Ref();
}

}  // namespace tarn
