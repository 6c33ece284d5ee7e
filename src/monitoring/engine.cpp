/*
 * Records one sys.monitoring event for a code object on one of two routes. `monitor` takes the
 * cached lookup or resolves it now, and answers DISABLE for excluded code. Included code that no
 * plugin names takes the direct route: one frame record from `record_included`, or from `process`
 * and `append_record` when the code has no metadata. Other code takes the plugin route: each
 * matching processor's record plus the frame record go into one batch for `store_event_batch`.
 * Across events, `t.ids` keeps frame ids and abandoned keys, and `t.calls` keeps the call stack;
 * an entry abandoned on failure makes its leaving event go unrecorded.
 */
#include "monitoring/engine.hpp"

#include <algorithm>
#include <tuple>

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/record_encoder.hpp"
#include "monitoring/test_boundaries.hpp"
#include "monitoring/thread_buffers.hpp"
#include "subtree_flush/monitor_flush.hpp"
#include "thread_hooks.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/frame_locals/interp_internals.hpp"

namespace tarn {
namespace {

}  // namespace

// Answers the current Python frame only when it runs `code`, and null when another code runs
// there. Throws when there is no frame or the frame is not exactly a frame object.
PyObject* running_frame(PyObject* code) {
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no current frame");
    throw_py_error();
  }
  // Rejects subclasses of the frame type as well as non-frames.
  if (!PyFrame_Check(frame) || Py_TYPE(frame) != &PyFrame_Type) {
    PyErr_Format(PyExc_TypeError, "expected a frame, got '%.200s'", Py_TYPE(frame)->tp_name);
    throw_py_error();
  }
  PyCodeObject* running = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(running);  // the frame keeps it
  return reinterpret_cast<PyObject*>(running) == code ? frame : nullptr;
}

namespace {

// What the engine needs of the code, wherever the answer came from.
struct CodeFacts {
  CodeEventMetadata* metadata = nullptr;  // null for code without a file name
  bool included = false;
  bool plugin_named = false;
  std::string_view co_name;
  std::string_view filename;
};

// Excluded lookups never reach this. When a lookup is neither Full nor carries uncacheable facts,
// every fact keeps its default: not included, not plugin-named, empty names.
CodeFacts facts_of(const CodeLookup& lookup) {
  CodeFacts f;
  if (lookup.kind == CodeLookup::Kind::Full) {
    f.metadata = lookup.metadata;
    f.included = f.metadata->included;
    f.plugin_named = f.metadata->plugin_named;
    f.co_name = f.metadata->co_name;
    f.filename = f.metadata->filename;
  } else if (lookup.uncacheable) {
    f.included = lookup.uncacheable->included;
    f.plugin_named = lookup.uncacheable->plugin_named;
    f.co_name = lookup.uncacheable->co_name;
    f.filename = lookup.uncacheable->filename;
  }
  return f;
}

// The key a frame object's frame is known by: its interpreter frame while it runs.
std::uint64_t key_of(PyObject* frame) noexcept {
  // Same choice of key as `process` makes, so an abandoned mark set under this key is found there.
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  return running != nullptr ? frame_key(running) : frame_key(frame);
}

}  // namespace

// Caches this thread's hook cell, stack guard and id generator in `t`, so later events read them
// through `t`.
void TarnMonitor::find_thread_state(RecordingThread& t) {
  t.hooks = hook_state_cell();
  t.guard = &stack_guard();
  t.generator = &thread_id_generator();
}

void TarnMonitor::abandon_entry(RecordingThread& t, FrameEvent event, std::uint64_t key, const FrameId* frame_id,
                                PyObject* error) noexcept {
  // Only an entry whose error reaches the program is abandoned. Its key is marked so the frame's
  // later leaving events return early in `process` and `monitor`.
  if (!is_entering(event) || !reaches_program(error)) return;
  t.ids.abandon(key);
  if (frame_id != nullptr) t.calls.abandon(*frame_id);
}

void TarnMonitor::exit_recorded(RecordingThread& t, FrameEvent event) noexcept {
  // Marks the returning frame's key abandoned. It finds the frame by its interpreter frame when
  // there is one, else by frame object.
  if (event != FrameEvent::Return) return;
  if (InterpreterFrame* running = current_interpreter_frame()) {
    t.ids.abandon(frame_key(running));
    return;
  }
  // The pending error is set aside so `PyEval_GetFrame` runs with none set; any error left by a
  // failed lookup is cleared before the outer one is restored.
  PendingError outer = PendingError::fetch();
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (frame == nullptr) {
    PyErr_Clear();
  } else {
    t.ids.abandon(frame_key(frame));
  }
  if (outer) outer.restore();
}

std::optional<PluginRecord> TarnMonitor::process(RecordingThread& t, PyObject* frame, std::string_view co_name,
                                                 FrameEvent event, EventValueKind kind, PyObject* arg,
                                                 const CodeEventMetadata* metadata) {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  PyObject* code = running != nullptr ? frame_executable(running) : nullptr;
  const std::uint64_t key = running != nullptr ? frame_key(running) : frame_key(frame);
  std::optional<FrameId> id;
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  // Without an interpreter frame, ids live in `t.ids` under the frame object's key. Entering gets
  // or makes one, and leaving reads it unless the key was abandoned.
  if (running == nullptr) {
    // Frames the interpreter's layout does not let us name: ids by frame object, kept per frame.
    if (is_entering(event)) {
      id = t.ids.get_or_set(event, key);
    } else {
      if (t.ids.take_abandoned(key)) return std::nullopt;
      id = t.ids.get_option(key);
    }
  } else if (is_entering(event)) {
    // A fresh entry clears any stale abandoned mark under a reused key.
    t.ids.take_abandoned(key);
    id = FrameId::make();
  } else {
    if (t.ids.take_abandoned(key)) return std::nullopt;
    // Also sets `entry` to the stack position of the frame that is leaving.
    id = leaving_frame_id(t.ids, t.calls, running, code, key, is_final_exit(event), entry);
  }
  // No known id (for example, a leaving event never entered) means nothing is recorded.
  if (!id) return std::nullopt;
  // After the final exit the frame-object key's id is dropped, so a new frame at that key starts
  // afresh.
  if (running == nullptr && !is_entering(event) && is_final_exit(event)) t.ids.forget(key);
  bool placed = false;
  try {
    std::optional<CallSite> site;
    if (running == nullptr) {
      site = t.calls.get_user_code_call_site(frame, event, *id, metadata != nullptr ? metadata->lines : nullptr);
    } else {
      RunningFrameFacts facts;
      read_running_frame(running, facts);
      site = entry ? t.calls.leaving_call_site(running, facts, *entry) : t.calls.entering_call_site(running, facts);
      if (is_entering(event)) t.calls.push(running, code, *id, metadata != nullptr ? metadata->lines.get() : nullptr);
    }
    // From here the call site is computed and an entering frame is on `t.calls`; a failure before
    // this left the stack untouched.
    placed = true;
    DirectRecord record{kind, arg, std::move(site), metadata, frame, event, co_name, &*id};
    PluginRecord out{"frame", ByteBuf(), {}};
    out.value_ids = write_frame_record(*this, out.bytes, record);
    return out;
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    abandon_entry(t, event, key, &*id, error.get());
    // An entry the stack did not take keeps its id, so that the frame's exit is recorded.
    if (!placed && is_entering(event) && !reaches_program(error.get())) t.ids.set(key, *id);
    error.restore();
    throw;
  }
}

Ref TarnMonitor::monitor(RecordingThread& t, PyObject* code, EventValueKind kind, PyObject* arg, FrameEvent event,
                         const CodeLookup* cached, bool omit_values) {
  CodeLookup resolved;
  const CodeLookup* lookup = cached;
  // A missing or NotCached lookup is resolved now, into `resolved`, which outlives every use of
  // `lookup`.
  if (lookup == nullptr || lookup->kind == CodeLookup::Kind::NotCached) {
    resolved = resolve_code_metadata(code);
    lookup = &resolved;
  }
  if (lookup->kind == CodeLookup::Kind::Excluded) {
    // Unwind and throw cannot be disabled, so they get the empty answer instead.
    return disableable(event) ? Ref::incref(disable.get()) : Ref();
  }
  const CodeFacts facts = facts_of(*lookup);

  if (facts.included && !facts.plugin_named) {
    if (facts.metadata != nullptr) return record_included(*this, t, code, *facts.metadata, event, arg, omit_values, false);
    // Code without a file name: the frame writer's record, with the same bookkeeping.
    PyObject* frame = running_frame(code);
    // The running frame belongs to other code, so this event is not recorded.
    if (frame == nullptr) return Ref();
    std::optional<PluginRecord> record = process(t, frame, facts.co_name, event, kind, arg, facts.metadata);
    if (!record) return Ref();
    const ThreadKey& thread_key = *resolve_thread_key(t);  // the slot's, kept for the thread's life
    const AppendResult appended = append_record(*this, t.flush, thread_key, record->bytes.view(), record->value_ids);
    after_record_stored(*this, t.flush, thread_key, event, facts.co_name, appended);
    return Ref();
  }

  // Plugin route.
  std::vector<PluginRecord> batch;
  // The first error from a return or unwind that reaches the program. It is raised only after the
  // batch is stored, so the event is still recorded.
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
    // Neither the frame writer nor any processor wants this code. Without metadata the location is
    // disabled uncached, which `location_disabled` records.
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
    const std::uint64_t fkey = key_of(frame);
    const bool was_abandoned = t.ids.take_abandoned(fkey);
    // An abandoned entry's leaving events are dropped; an entering event goes on, its mark already
    // taken.
    if (was_abandoned && !is_entering(event)) return Ref();
    if (any_applies) {
      // Processors see None instead of the value when values are omitted or the kind carries none.
      PyObject* processor_arg = (omit_values || kind == EventValueKind::None) ? Py_None : arg;
      for (const auto& processor : *processors) {
        if (!processor->applies_to(facts.filename)) continue;
        try {
          if (!processor->matches_event(frame, event, processor_arg)) continue;
          InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
          CallSiteFrames site = running != nullptr ? t.calls.snapshot_call_site_frames(running)
                                                   : t.calls.snapshot_call_site_frames();
          auto produced = processor->process(frame, event, processor_arg, std::move(site), lightweight_repr);
          if (produced) batch.push_back(std::move(*produced));
        } catch (const PyErrSet&) {
          PendingError error = PendingError::fetch();
          const bool reaches = reaches_program(error.get());
          // Errors at return or unwind that reach the program are kept and the other processors
          // still run. Errors that do not reach the program are only logged when values are
          // omitted. Any other error abandons the entry and ends the loop.
          if ((event == FrameEvent::Return || event == FrameEvent::Unwind) && reaches) {
            if (!remembered) remembered = std::move(error);
          } else if (omit_values && !reaches) {
            log_error(error.get());
          } else {
            abandon_entry(t, event, fkey, nullptr, error.get());
            failed = std::move(error);
            break;
          }
        }
      }
    }
  }
  // Raised after the block, so the forget hook has already run.
  if (failed) {
    failed.restore();
    throw_py_error();
  }
  bool has_frame_record = false;
  if (facts.included) {
    std::optional<PluginRecord> record = process(t, frame, facts.co_name, event, kind, arg, facts.metadata);
    if (record) {
      batch.push_back(std::move(*record));
      has_frame_record = true;
    }
  }
  // Plugin-named code that nothing recorded: a remembered error still propagates, otherwise the
  // location is switched off like unmatched code.
  if (batch.empty() && !facts.included) {
    if (remembered) {
      remembered.restore();
      throw_py_error();
    }
    if (!disableable(event)) return Ref();
    location_disabled.store(true, std::memory_order_release);
    return Ref::incref(disable.get());
  }
  // Leaving events store in reverse, so the frame record comes before the plugin records. For
  // example, entering stores [p1, p2, frame] and leaving stores [frame, p2, p1].
  if (!is_entering(event)) std::reverse(batch.begin(), batch.end());
  // Test boundaries cut the batch; subtree flushing and trace points follow what was stored.
  PushFrameDataResult pushed = store_event_batch(*this, t, batch, event);
  // Only a stored batch holding the frame record goes on to subtree flushing and trace points, and
  // only when latched or when trace points exist.
  if (!pushed.empty && has_frame_record && (pushed.latched || !trace_points.empty())) {
    after_event_stored(*this, StoredEvent{*pushed.thread_key, event, facts.co_name, pushed.start, pushed.end,
                                          pushed.segment_bytes, pushed.thread_bytes, pushed.latched});
  }
  if (remembered) {
    // Marks the returning frame abandoned before its error is raised.
    exit_recorded(t, event);
    remembered.restore();
    throw_py_error();
  }
  return Ref();
}

}  // namespace tarn
