/*
 * Turns interpreter events into stored records. An event goes either to the template path or to
 * the frame-writer path, or is skipped. Records built in their own buffers (frame-writer records
 * and assignment records) go through store_buffered. While the thread is writing another record,
 * store_buffered parks them on the thread's deferred list, which store_deferred drains afterwards.
 * The frame-writer path and the assignment reader share the thread's frame ids and its stack of
 * running frames. Both call nested_record_begins before anything else when a record is already
 * being written.
 */
#include "recorder/record_event.hpp"
#include "recorder/parts.hpp"
#include "recorder/template_path.hpp"

#include <array>
#include <utility>

#include "binding/guard.hpp"
#include "recorder/event_failures.hpp"
#include "recorder/flush.hpp"
#include "recorder/stores.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"
#include "frames/frame_writer.hpp"
#include "frames/qualname.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace event_path {

// Packs the event, its value, id and metadata into a WitnessedRecord and hands it with the
// record's bytes to the status part's witness callable. An absent call site is passed as a null
// pointer.
[[gnu::cold]] void show_witness(Recorder& r, const CodeMetadata& metadata, const RecordEvent& e,
                                std::string_view bytes) noexcept {
  parts(r).status().witness()(r, WitnessedRecord{&metadata, e.event, e.value, &e.id, e.site ? &*e.site : nullptr}, bytes);
}

const ThreadKey& thread_key_anew(Recorder& r, ThreadContext& t) { return parts(r).threads().key(t); }

// Resolves the thread's current store from the capture and thread registry, for the given key.
GilLocked<FrameStore>& thread_store_anew(Recorder& r, ThreadContext& t, const ThreadKey& key) {
  return current_store(parts(r).capture(), parts(r).threads(), t, key);
}

// Forwards to publish_or_moved_slowly with the recorder's value interning and capture, passing the
// store's generation and the record's referenced value ids through unchanged.
bool published_and_moved(Recorder& r, FrameStore& store, std::uint64_t generation,
                         const std::vector<std::uint32_t>& referenced) {
  return publish_or_moved_slowly(parts(r).interning(), r.capture(), store, generation, referenced);
}

// The bytes from `start` are taken out of the store first, then appended again through
// append_record under the thread's key, together with the record's referenced ids.
[[gnu::cold]] [[gnu::noinline]] AppendResult store_moved_record(Recorder& r, ThreadContext& t, FrameStore& store,
                                                                std::size_t start,
                                                                const std::vector<std::uint32_t>& referenced) {
  const std::string record_bytes = store.take_in_place(start);
  return append_record(r, t, parts(r).threads().key(t), record_bytes, referenced);
}

// A Stored stage sets both storing and recorded and leaves the entry untouched. Any earlier stage
// marks the entry at stake and fills in its key and id. It counts as on the stack if the stage is
// OnStack or nested_record_begins already pushed it. It counts as site-placed for stages ordered
// at or past SitePlaced, so that comparison depends on the enumerators' order.
[[gnu::cold]] [[gnu::noinline]] EventOutcome template_path_failed(Recorder& r, ThreadContext& t, RecordEvent& e,
                                                                  const CodeMetadata& metadata,
                                                                  TemplatePathStage stage) noexcept {
  FailedEvent f{e.event, e.code, metadata};
  f.running = e.frame;
  f.storing = f.recorded = stage == TemplatePathStage::Stored;
  if (!f.storing) {
    f.entry.at_stake = true;
    f.entry.key = frame_key(e.frame);
    f.entry.id = e.id;
    f.entry.on_stack = stage == TemplatePathStage::OnStack || e.opened;
    f.entry.template_event = &e;
    f.entry.site_placed = stage >= TemplatePathStage::SitePlaced;
  }
  return event_failed(r, t, &f);
}

// Passes a null frame, so record_without_template uses the calling thread's running frame.
[[gnu::cold]] [[gnu::noinline]] EventOutcome to_frame_writer_path(Recorder& r, ThreadContext& t, const RecordEvent& e,
                                                                  CodeMetadata& metadata) noexcept {
  return record_without_template(r, t, e.code, metadata, nullptr, e.event, e.value, e.omit_values);
}

}  // namespace event_path

// The outer record's clock reading is taken here if it was not taken yet, so it comes before the
// nested record's own reading. The `opened` flag keeps the entry from being pushed twice, once
// here and once when its record is finished.
void nested_record_begins(ThreadContext& t) {
  RecordStamp& stamp = *t.written();
  if (!stamp.taken()) stamp.take();
  RecordEvent* w = stamp.event();
  if (w == nullptr || !is_entering(w->event) || w->opened) return;
  w->id.set_time(w->generator->time_text(stamp.reading()));
  t.calls().push(w->frame, w->code, w->id, w->lines, w->site);
  w->opened = true;
}

void store_deferred(Recorder& r, ThreadContext& t) {
  // Taken out first: storing may flush a subtree, which runs Python code that may defer more.
  std::vector<BufferedRecord> deferred = t.take_deferred();
  // Declared outside the try so the handler knows which record failed.
  std::size_t i = 0;
  try {
    for (; i < deferred.size(); ++i) store_buffered(r, t, std::move(deferred[i]));
  } catch (...) {
    // The failing record is dropped and only the ones after it go back. For example, with five
    // deferred and a throw at index 2, records 3 and 4 stay deferred.
    t.defer_again(deferred, i + 1);
    throw;
  }
}

// Frame records get the full post-store bookkeeping. Other records only count toward subtree
// flushing, and only when a flush threshold is configured.
void store_buffered(Recorder& r, ThreadContext& t, BufferedRecord record, std::size_t defer_at) {
  if (t.writing()) {
    t.defer(std::move(record), defer_at);
    return;
  }
  const ThreadKey& key = parts(r).threads().key(t);
  const AppendResult appended = append_record(r, t, key, record.bytes, record.referenced);
  if (record.frame_record) {
    after_record_stored(r, t, key, record.event, record.co_name, record.trace_point, appended.bytes,
                        [&] { return appended; });
  } else if (r.settings().flush_subtree_bytes()) {
    // Once the thread tracks subtrees, such a record is a closed segment of the subtree open around it.
    const auto [running, tracking_subtrees] = account_bytes(r.settings(), parts(r).capture(), t, appended.bytes);
    if (tracking_subtrees) {
      t.flush().close_segment(appended.first, appended.end, appended.bytes, record.co_name);
      maybe_flush(r, t, key);
    }
  }
  // Storing may have run Python code that deferred further records, and those are drained before
  // returning.
  if (t.has_deferred()) [[unlikely]] store_deferred(r, t);
}

namespace {

// One instantiation per event kind, each entering the template path with both boolean switches
// false.
template <FrameEvent event>
EventOutcome general_path(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                          InterpreterFrame* given, PyObject* value, bool omit_values, bool roomy) noexcept {
  return event_path::template_path<event, false>(r, t, code, metadata, given, value, omit_values, roomy, false);
}

// The general path into the template path, for each event kind, by FrameEvent's values.
using GeneralPath = decltype(&general_path<FrameEvent::Call>);
constexpr auto kGeneralPaths = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<GeneralPath, kFrameEventKinds>{&general_path<frame_event(I)>...};
}(std::make_index_sequence<kFrameEventKinds>{});

}  // namespace

// Without a frame, the metadata alone picks the template or frame-writer path. With a frame whose
// interpreter frame can be read, template-path code takes the template path. Otherwise an
// unstarted frame above it means the event is not recorded. Everything else, including an
// unreadable layout, goes to the frame writer with the frame object.
EventOutcome record_event(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata, PyObject* frame,
                          FrameEvent event, PyObject* value, bool roomy) noexcept {
  const bool omit_values = t.guard().omit_values;
  const GeneralPath general_path_of = kGeneralPaths[static_cast<std::size_t>(event)];
  if (frame == nullptr) {
    if (metadata.on_template_path()) return general_path_of(r, t, code, metadata, nullptr, value, omit_values, roomy);
    return record_without_template(r, t, code, metadata, nullptr, event, value, omit_values);
  }
  if (InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame))) {
    if (metadata.on_template_path()) return general_path_of(r, t, code, metadata, running, value, omit_values, roomy);
    // An event the interpreter hands to a frame on behalf of one above it that has not started yet
    // (a generator expression whose argument failed to iterate) is not this frame's.
    if (unstarted_frame_above(known_thread_state(), running)) return EventOutcome::NotRecorded;
  }
  return record_without_template(r, t, code, metadata, frame, event, value, omit_values);
}

std::optional<PluginRecord> frame_writer_record(Recorder& r, ThreadContext& t, PyObject* frame,
                                                const CodeMetadata& metadata, FrameEvent event, PyObject* value,
                                                bool intern, EntryProgress& progress) {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  PyObject* code = running != nullptr ? frame_executable(running) : nullptr;
  const std::uint64_t key = frame_object_key(frame);
  std::optional<FrameId> id;
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  // For unreadable frames, ids live in the per-thread table keyed by frame object. An entering
  // event gets or sets its id, and a leaving event whose entry was abandoned yields nothing.
  if (running == nullptr) {
    // Frames the interpreter's layout does not let us name: ids by frame object, kept per frame.
    if (is_entering(event)) {
      id = t.ids().get_or_set(event, key);
    } else {
      if (t.ids().take_abandoned(key)) return std::nullopt;
      id = t.ids().get_option(key);
    }
  } else if (is_entering(event)) {
    t.ids().take_abandoned(key);
    id = FrameId::make();
  } else {
    if (t.ids().take_abandoned(key)) return std::nullopt;
    FrameId found = FrameId::unwritten();
    // The stack lookup fills `entry` with the frame's stack position when it finds it, which later
    // selects the leaving call-site logic.
    if (leaving_frame_id(t.ids(), t.calls(), running, code, key, is_final_exit(event), entry, found)) id = found;
  }
  // A return whose entry was never seen gets a fresh id only when the rule `record_unseen_returns`
  // is enabled. Any other unmatched event yields nothing.
  if (!id && event == FrameEvent::Return && r.settings().rules().record_unseen_returns) id = FrameId::make();
  if (!id) return std::nullopt;
  // After an unreadable frame's final exit, its key keeps no id in the table.
  if (running == nullptr && !is_entering(event) && is_final_exit(event)) t.ids().forget(key);
  if (t.written() != nullptr) [[unlikely]] nested_record_begins(t);
  // `progress` is filled in step by step (key and id here, on_stack once any push is done), so a
  // later throw reports how far the entry got.
  progress.at_stake = true;
  progress.key = key;
  progress.id = *id;
  std::optional<CallSite> site;
  if (running == nullptr) {
    site = t.calls().get_user_code_call_site(frame, event, *id, metadata.lines);
  } else {
    RunningFrameFacts facts;
    read_running_frame(running, facts);
    if (entry) {
      t.calls().leaving_call_site(running, facts, *entry, site);
    } else {
      t.calls().entering_call_site(running, facts, site);
    }
    // Only entering events push, and the push uses the call site just computed.
    if (is_entering(event)) t.calls().push(running, code, *id, metadata.kept_lines(), site);
  }
  progress.on_stack = true;
  // New values go to whichever capture is current when they are first referenced; the store the
  // record lands in gets them too (publish_or_moved, stores.hpp).
  std::optional<ValueInterningContext> interning;
  if (intern) interning.emplace(parts(r).capture().interning_context(parts(r).interning()));
  PluginRecord out{"frame", ByteBuf(), {}};
  {
    // The Writing guard covers only the write, so records nested in it are buffered and the guard
    // ends before the referenced ids are moved out.
    RecordStamp stamp;
    event_path::Writing<false> writing(t, stamp);
    write_frame_writer_record(r.settings(), parts(r).code_metadata().paths(), out.bytes, frame, metadata, event, value, *id,
                              site ? &*site : nullptr, interning ? &*interning : nullptr, &stamp);
  }
  if (interning) out.value_ids = std::move(interning->referenced);
  return out;
}

void write_frame_writer_record(const RecorderSettings& settings, FramePathCache& paths, ByteBuf& out, PyObject* frame,
                               const CodeMetadata& metadata, FrameEvent event, PyObject* value, const FrameId& id,
                               const CallSite* site, ValueInterningContext* interning, RecordStamp* stamp) {
  RecordOptions options;
  options.stamp = stamp;
  options.lightweight_repr = settings.lightweight_repr();
  options.omit_return_locals = settings.omit_return_locals();
  options.max_value_bytes = settings.max_value_bytes();
  options.interning = interning;
  std::optional<UserCodeCallSite> site_view;
  if (site != nullptr) site_view = site->view();
  CodeMetadataView view;
  view.path = metadata.relative_path;
  if (metadata.qualname) view.code_qualname = *metadata.qualname;
  // The one field of shared metadata that changes: cleared when a value needed the default hook.
  view.native_eligible = const_cast<std::atomic<std::uint8_t>*>(&metadata.native_eligible);
  view.lines = metadata.lines.get();
  const EventValueKind kind = value_kind_of(event);
  // The event kind decides whether `value` is passed as an exception, as an argument value, or
  // ignored.
  const EventValue event_value = kind == EventValueKind::Exception ? EventValue::exception(value)
                                 : kind == EventValueKind::Value   ? EventValue::arg(value)
                                                                   : EventValue::none();
  write_frame_with_cached_code_metadata(out, frame, settings.serializer(), paths, site_view, event_value, event,
                                        metadata.co_name, id, options, &view,
                                        values_omitted() ? StackValues::Omit : StackValues::Record);
}

AssignmentPlace read_assignment_place(Recorder& r, ThreadContext& t, PyObject* frame, PyObject* code,
                                      const CodeMetadata& fields) {
  if (t.written() != nullptr) [[unlikely]] nested_record_begins(t);  // its timestamp is read below
  AssignmentPlace place;
  // PyFrame_GetCode returns a new reference. It is released at once, and the pointer stays usable
  // only because the frame still holds the code.
  PyCodeObject* running = PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame));
  Py_DECREF(running);  // the frame keeps it
  // Only looked up: the frame's id is made by its start event. The thread's stack of running frames
  // knows it; the ids kept apart from the stack are the fallback.
  InterpreterFrame* interpreter = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  // The stack of running frames is tried first, matching on interpreter frame and code. The
  // separately kept ids are the fallback, keyed by the interpreter frame when one exists and
  // otherwise by the frame object.
  if (interpreter != nullptr) {
    if (auto at = t.calls().running_index(interpreter, reinterpret_cast<PyObject*>(running))) {
      place.frame_id = t.calls().id_at(*at);
    }
  }
  if (!place.frame_id) {
    place.frame_id = t.ids().get_option(interpreter != nullptr ? frame_key(interpreter) : frame_key(frame));
  }
  if (reinterpret_cast<PyObject*>(running) == code) {
    const std::optional<std::int32_t> line = frame_line_number_with(frame, fields.lines.get());
    // A negative line raises OverflowError before the cast to unsigned could wrap it.
    if (line && *line < 0) throw_py_error(PyExc_OverflowError, "can't convert negative int to unsigned");
    if (line) place.line = static_cast<std::uint32_t>(*line);
    if (fields.qualname) {
      Ref module = get_qualname_module(frame);
      // An exact str module is kept as is. Any other value is rendered as printable text and
      // joined to the cached qualname with a dot.
      if (PyUnicode_CheckExact(module.get())) {
        place.module = std::move(module);
      } else {
        place.qualname = printable_text(module.get()) + "." + *fields.qualname;
      }
    } else {
      place.qualname = get_qualname(frame);
    }
  } else {
    // An event for code the frame does not run (a caller's own call): the frame's place instead.
    place.frame_path = parts(r).code_metadata().paths().frame_path_and_native_eligibility(frame).path_with_line;
    place.qualname = get_qualname(frame);
  }
  // Read last, after any outer record took its reading above, so the assignment's time follows it.
  place.timestamp = timestamp();
  return place;
}

void store_assignment(Recorder& r, ThreadContext& t, ByteBuf& scratch, const AssignmentPlace& place,
                      const CodeMetadata& fields, std::string_view name, PyObject* value) {
  const RecorderSettings& settings = r.settings();
  AssignmentCode code{fields.relative_path, fields.co_name, std::nullopt};
  if (fields.qualname) code.qualname = *fields.qualname;
  // The lightweight-repr setting becomes the kLightweightRepr flag or 0.
  write_assignment_record(scratch, place, code, name, value, settings.serializer(),
                          settings.lightweight_repr() ? kLightweightRepr : 0, settings.max_value_bytes());
  // A closed segment of its own for subtree flushing, not a frame record.
  store_buffered(r, t, BufferedRecord{std::string(scratch.view()), {}, FrameEvent::Call, false, false, fields.co_name});
}

}  // namespace tarn
