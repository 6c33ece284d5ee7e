#include "recorder/record_event.hpp"

#include <iterator>
#include <utility>

#include "binding/guard.hpp"
#include "recorder/event_failures.hpp"
#include "recorder/flush.hpp"
#include "recorder/plugin_route.hpp"
#include "recorder/stores.hpp"
#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_writer.hpp"

namespace tarn {
namespace {

// The rare ways out of the template path take few enough arguments to pass them all in registers:
// with one passed on the stack, GCC 12 made the template path keep a frame pointer on every event,
// and with that register free it spills less (measured in instructions per call).
[[gnu::cold]] void show_witness(Recorder& r, const CodeMetadata& metadata, const RecordEvent& e,
                                std::string_view bytes) noexcept {
  r.status().witness()(r, WitnessedRecord{&metadata, e.event, e.value, &e.id, e.site ? &*e.site : nullptr}, bytes);
}

// A record a save took the store from while it was made, written in place from `start`: cut off
// there and stored in the thread's next store.
[[gnu::cold]] [[gnu::noinline]] AppendResult store_moved_record(Recorder& r, ThreadContext& t, FrameStore& store,
                                                                std::size_t start,
                                                                const std::vector<std::uint32_t>& referenced) {
  const std::string record_bytes = store.take_in_place(start);
  return append_record(r, t, r.threads().key(t), record_bytes, referenced);
}

// Marks the thread as writing a record for the scope (the re-entry rule): events nested in it
// are buffered and wait; `e`, when given, is the template path's record being written.
class Writing {
 public:
  explicit Writing(ThreadContext& t, RecordEvent* e = nullptr) noexcept
      : t_(t), was_writing_(t.writing), was_written_(t.written) {
    t_.writing = true;
    if (e != nullptr) t_.written = e;
  }
  ~Writing() {
    t_.writing = was_writing_;
    t_.written = was_written_;
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  ThreadContext& t_;
  bool was_writing_;
  RecordEvent* was_written_;
};

// `Writing` for a record written in place, which only a thread writing no other record does: the
// thread is known to write nothing before it and after it, so nothing is kept to restore.
class WritingInPlace {
 public:
  WritingInPlace(ThreadContext& t, RecordEvent& e) noexcept : t_(t) {
    t_.writing = true;
    t_.written = &e;
  }
  ~WritingInPlace() {
    t_.writing = false;
    t_.written = nullptr;
  }
  WritingInPlace(const WritingInPlace&) = delete;
  WritingInPlace& operator=(const WritingInPlace&) = delete;

 private:
  ThreadContext& t_;
};

// A record of an entering event being written when a nested event comes: the nested event's call
// site is that frame, as the nested records are stored after the record, so its entry goes on the
// stack now, with its id timed now, instead of once the record is finished.
[[gnu::cold]] [[gnu::noinline]] void open_written_entry(ThreadContext& t) {
  RecordEvent& w = *t.written;
  if (!is_entering(w.event) || w.opened) return;
  timespec now;
  read_wall_clock(now);
  w.id.set_time(w.generator->time_text(wall_millis(now)));
  t.calls.push(w.frame, w.code, w.id, w.lines, w.site);
  w.opened = true;
}

// Where a frame record's timestamp (its eight bytes) is: after the last timestamp key, which only
// the record's fixed tail follows. Nothing for any other record.
std::optional<std::size_t> timestamp_at(std::string_view record) noexcept {
  using namespace record_bytes;
  static constexpr std::string_view kKey(kTimestampKey, sizeof kTimestampKey - 1);
  static constexpr std::string_view kAfter("\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site");
  const std::size_t at = record.rfind(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t stamp = at + kKey.size();
  if (record.substr(stamp + 8, kAfter.size()) != kAfter) return std::nullopt;
  return stamp;
}

double read_stamp(const char* p) noexcept {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  return std::bit_cast<double>(bits);
}

// A record stored before the records buffered while it was written (deferred from `from` on),
// which read the clock before it did: it takes the earliest of their timestamps when that is
// earlier than its own, so that the thread's timestamps never go back in its store. Theirs stay.
[[gnu::cold]] [[gnu::noinline]] void stamp_no_later_than_nested(std::uint8_t* record, std::size_t size,
                                                                const std::vector<BufferedRecord>& deferred,
                                                                std::size_t from) noexcept {
  char* text = reinterpret_cast<char*>(record);
  const std::optional<std::size_t> own = timestamp_at(std::string_view(text, size));
  if (!own) return;
  double earliest = read_stamp(text + *own);
  bool earlier = false;
  for (std::size_t i = from; i < deferred.size(); ++i) {
    if (!deferred[i].frame_record) continue;
    const std::optional<std::size_t> at = timestamp_at(deferred[i].bytes);
    if (!at) continue;
    const double stamp = read_stamp(deferred[i].bytes.data() + *at);
    if (stamp < earliest) {
      earliest = stamp;
      earlier = true;
    }
  }
  if (earlier) mp::put_be64(record + *own, std::bit_cast<std::uint64_t>(earliest));
}

}  // namespace

void store_deferred(Recorder& r, ThreadContext& t) {
  // Taken out first: storing may flush a subtree, which runs Python code that may defer more.
  std::vector<BufferedRecord> deferred = std::exchange(t.deferred, {});
  std::size_t i = 0;
  try {
    for (; i < deferred.size(); ++i) store_buffered(r, t, std::move(deferred[i]));
  } catch (...) {
    t.deferred.insert(t.deferred.begin(), std::make_move_iterator(deferred.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                      std::make_move_iterator(deferred.end()));
    throw;
  }
}

namespace {

// The key a frame object's frame is known by: its interpreter frame while it runs.
std::uint64_t key_of(PyObject* frame) noexcept {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  return running != nullptr ? frame_key(running) : frame_key(frame);
}

}  // namespace

void store_buffered(Recorder& r, ThreadContext& t, BufferedRecord record, std::size_t defer_at) {
  if (t.writing) {
    defer_record(t, std::move(record), defer_at);
    return;
  }
  const ThreadKey& key = r.threads().key(t);
  const AppendResult appended = append_record(r, t, key, record.bytes, record.referenced);
  if (record.frame_record) {
    after_record_stored(r, t, key, record.event, record.co_name, record.trace_point, appended);
  } else if (r.settings().flush_subtree_bytes()) {
    // Once the thread tracks subtrees, such a record is a closed segment of the subtree open around it.
    const auto [running, tracking_subtrees] = account_bytes(r.settings(), r.capture(), t, appended.bytes);
    if (tracking_subtrees) {
      record_closed_segment(t, appended.first, appended.end, appended.bytes, record.co_name);
      maybe_flush(r, t, key);
    }
  }
  if (!t.deferred.empty()) [[unlikely]] store_deferred(r, t);
}

namespace {

// How far the template path got with an event: what its failure does to the frame's entry.
enum class TemplatePathStage : std::uint8_t {
  Begun,
  SitePlaced,  // the stack has taken the event's call site (and a leaving event's exit)
  OnStack,     // an entering event's frame is on the stack
  Stored,      // the record is stored: an error of what follows it ends the event, not the entry
};

// The template path's failure, for the exception being handled.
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

// An event whose frame the template path cannot read (the interpreter's frames unknown) goes to
// the frame-writer path.
[[gnu::cold]] [[gnu::noinline]] EventOutcome to_frame_writer_path(Recorder& r, ThreadContext& t, const RecordEvent& e,
                                                                  CodeMetadata& metadata) noexcept {
  return record_without_template(r, t, e.code, metadata, nullptr, e.event, e.value, e.omit_values);
}

// Made once per event kind and per entry path (each front end's fast path and the general path
// below, into each of which it is made inline), so that what the kind and the entry path's fixed
// arguments decide is decided there. The fast paths come only while they are open, so the frame
// layout is known; their events (`fast`: values kept, a roomy stack) have a record writer of their
// own.
template <FrameEvent event, bool fast>
[[gnu::always_inline]] inline EventOutcome template_path(Recorder& r, ThreadContext& t, PyObject* code,
                                                         CodeMetadata& metadata, InterpreterFrame* given,
                                                         PyObject* value, bool omit_values, bool roomy,
                                                         bool layout_known) noexcept {
  if (t.written != nullptr) [[unlikely]] open_written_entry(t);
  RecordEvent e(code, event, value, t.generator, r.settings().omit_return_locals(), omit_values, roomy);
  const bool entering = is_entering(event);
  InterpreterFrame* const frame = e.frame = read_event_frame(given, e.facts, entering, layout_known);
  if (frame == nullptr) [[unlikely]] return to_frame_writer_path(r, t, e, metadata);
  // A frame that has not reached its first instruction yet (a generator expression whose argument
  // fails to iterate) is not the running frame: neither its caller nor the frame below it must take
  // its event.
  if (e.facts.executable != code) return EventOutcome::NotRecorded;
  const std::uint64_t key = frame_key(frame);
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  if (entering) {
    t.ids.take_abandoned(key);
    e.id.draw_untimed(*t.generator);
  } else {
    if (t.ids.take_abandoned(key)) return EventOutcome::NotRecorded;
    if (leaving_frame_id(t.ids, t.calls, frame, code, key, is_final_exit(event), entry, e.id)) {
      e.untimed = false;  // the id's time came with its entry
    } else if (event == FrameEvent::Return && r.settings().rules().record_unseen_returns) {
      e.id.draw_untimed(*t.generator);  // its frame was running when recording began
    } else {
      return EventOutcome::NotRecorded;
    }
  }
  e.lines = metadata.lines.get();
  TemplatePathStage stage = TemplatePathStage::Begun;
  try {
    if (entry) {
      t.calls.leaving_call_site(frame, e.facts, *entry, e.site);
    } else {
      t.calls.entering_call_site(frame, e.facts, e.site);
    }
    stage = TemplatePathStage::SitePlaced;
    // Finding the thread's key or its store anew may run Python code, which may give the frame
    // locals of its own: they are then read again where they are written.
    const bool settled = t.key && store_is_current(r.capture(), t);
    if (!settled) [[unlikely]] e.facts.locals = nullptr;
    // Settled, the key is known: read as it is, not tested again after the store check (a call
    // that makes the thread's key be loaded and tested anew; 8 instructions a call).
    const ThreadKey& thread_key = settled ? *t.key : r.threads().key(t);
    LentRecordParts parts(r, t.recording);
    bool unsupported_leaf;
    if (!t.writing) [[likely]] {
      // Written in place at the end of the thread's store, which only this thread appends to.
      GilLocked<FrameStore>& held = settled ? *t.store : current_store(r.capture(), r.threads(), t, thread_key);
      FrameStore& store = held.under_interpreter_lock();
      const std::uint64_t generation = t.store_generation;
      ByteBuf* arena;
      try {
        arena = &store.begin_in_place();
      } catch (const IoError& error) {
        throw CaptureFailure(error, store.capture());
      }
      const std::size_t start = arena->size();
      try {
        WritingInPlace writing(t, e);
        unsupported_leaf =
            write_template_record<event, fast>(*metadata.template_path, e, parts->encoder, parts->scratch, *arena);
      } catch (...) {
        store.drop_in_place(start);
        throw;
      }
      if (!t.deferred.empty()) [[unlikely]] {
        stamp_no_later_than_nested(arena->data() + start, arena->size() - start, t.deferred, 0);
      }
      AppendResult appended;
      bool moved;
      try {
        // Every way out before the record is ended cuts it off: the store is never left writing.
        if (r.status().witness() != nullptr) [[unlikely]] {
          show_witness(r, metadata, e, arena->view().substr(start));
        }
        if (entering) {
          if (!e.opened) [[likely]] t.calls.push(frame, code, e.id, e.lines, e.site);
          stage = TemplatePathStage::OnStack;
        }
        moved = publish_or_moved(r.interning(), r.capture(), store, generation, parts->values.referenced);
      } catch (...) {
        store.drop_in_place(start);
        throw;
      }
      if (moved) [[unlikely]] {
        // A save took the store while the record was made: it goes to the thread's next store.
        appended = store_moved_record(r, t, store, start, parts->values.referenced);
      } else {
        appended = store.end_in_place(start);
        seal_if_due(held);
      }
      if (unsupported_leaf) metadata.native_eligible.store(0, std::memory_order_release);
      stage = TemplatePathStage::Stored;
      after_record_stored(r, t, thread_key, event, metadata.co_name, metadata.trace_point, appended);
      if (!t.deferred.empty()) [[unlikely]] store_deferred(r, t);
      return EventOutcome::Recorded;
    }
    // Entered again while this thread writes another record in place: buffered, stored once
    // that one is whole, before what is made while it is written.
    const std::size_t slot = t.deferred.size();
    {
      Writing writing(t, &e);
      unsupported_leaf =
          write_template_record<event, fast>(*metadata.template_path, e, parts->encoder, parts->scratch, parts->record);
    }
    if (t.deferred.size() > slot) {
      stamp_no_later_than_nested(parts->record.data(), parts->record.size(), t.deferred, slot);
    }
    if (r.status().witness() != nullptr) [[unlikely]] {
      show_witness(r, metadata, e, parts->record.view());
    }
    if (entering) {
      if (!e.opened) t.calls.push(frame, code, e.id, e.lines, e.site);
      stage = TemplatePathStage::OnStack;
    }
    if (unsupported_leaf) metadata.native_eligible.store(0, std::memory_order_release);
    defer_record(t,
                 BufferedRecord{std::string(parts->record.view()), parts->values.referenced, event, true,
                                metadata.trace_point, metadata.co_name},
                 slot);
    return EventOutcome::Recorded;
  } catch (...) {
    return template_path_failed(r, t, e, metadata, stage);
  }
}

template <FrameEvent event>
EventOutcome general_path(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                          InterpreterFrame* given, PyObject* value, bool omit_values, bool roomy) noexcept {
  return template_path<event, false>(r, t, code, metadata, given, value, omit_values, roomy, false);
}

// Every event kind, each made once per entry path from this one list.
#define TARN_EACH_EVENT(X) X(Call) X(Return) X(Unwind) X(Resume) X(Yield) X(Throw)

// The general path into the template path, for each event kind, by FrameEvent's values.
using GeneralPath = EventOutcome (*)(Recorder&, ThreadContext&, PyObject*, CodeMetadata&, InterpreterFrame*, PyObject*,
                                     bool, bool) noexcept;
constexpr auto kGeneralPaths = [] {
  std::array<GeneralPath, 6> paths{};
#define TARN_GENERAL_PATH(E) paths[static_cast<std::size_t>(FrameEvent::E)] = &general_path<FrameEvent::E>;
  TARN_EACH_EVENT(TARN_GENERAL_PATH)
#undef TARN_GENERAL_PATH
  return paths;
}();

}  // namespace

template <FrameEvent event>
EventOutcome record_running_event(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                                  PyObject* value) noexcept {
  return template_path<event, true>(r, t, code, metadata, nullptr, value, false, true, true);
}
template <FrameEvent event>
EventOutcome record_given_event(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                                InterpreterFrame* given, PyObject* value) noexcept {
  return template_path<event, true>(r, t, code, metadata, given, value, false, true, true);
}

#define TARN_FAST_PATHS(E)                                                                                       \
  template EventOutcome record_running_event<FrameEvent::E>(Recorder&, ThreadContext&, PyObject*, CodeMetadata&, \
                                                            PyObject*) noexcept;                                 \
  template EventOutcome record_given_event<FrameEvent::E>(Recorder&, ThreadContext&, PyObject*, CodeMetadata&,   \
                                                          InterpreterFrame*, PyObject*) noexcept;
TARN_EACH_EVENT(TARN_FAST_PATHS)
#undef TARN_FAST_PATHS
#undef TARN_EACH_EVENT

EventOutcome record_event(Recorder& r, ThreadContext& t, PyObject* code, CodeMetadata& metadata, PyObject* frame,
                          FrameEvent event, PyObject* value, bool roomy) noexcept {
  const bool omit_values = t.guard->omit_values;
  const GeneralPath general_path_of = kGeneralPaths[static_cast<std::size_t>(event)];
  if (frame == nullptr) {
    if (metadata.on_template_path()) return general_path_of(r, t, code, metadata, nullptr, value, omit_values, roomy);
    return record_without_template(r, t, code, metadata, nullptr, event, value, omit_values);
  }
  if (InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame))) {
    if (metadata.on_template_path()) return general_path_of(r, t, code, metadata, running, value, omit_values, roomy);
    // An event the interpreter hands to a frame on behalf of one above it that has not started yet
    // (a generator expression whose argument failed to iterate) is not this frame's.
    if (unstarted_frame_above(running)) return EventOutcome::NotRecorded;
  }
  return record_without_template(r, t, code, metadata, frame, event, value, omit_values);
}

std::optional<PluginRecord> frame_writer_record(Recorder& r, ThreadContext& t, PyObject* frame,
                                                const CodeMetadata& metadata, FrameEvent event, PyObject* value,
                                                bool intern, EntryProgress& progress) {
  InterpreterFrame* running = interpreter_frame(reinterpret_cast<PyFrameObject*>(frame));
  PyObject* code = running != nullptr ? frame_executable(running) : nullptr;
  const std::uint64_t key = key_of(frame);
  std::optional<FrameId> id;
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  if (running == nullptr) {
    // Frames the interpreter's layout does not let us name: ids by frame object, kept per frame.
    if (is_entering(event)) {
      id = t.ids.get_or_set(event, key);
    } else {
      if (t.ids.take_abandoned(key)) return std::nullopt;
      id = t.ids.get_option(key);
      if (!id && event == FrameEvent::Return && r.settings().rules().record_unseen_returns) id = FrameId::make();
    }
  } else if (is_entering(event)) {
    t.ids.take_abandoned(key);
    id = FrameId::make();
  } else {
    if (t.ids.take_abandoned(key)) return std::nullopt;
    id = leaving_frame_id(t.ids, t.calls, running, code, key, is_final_exit(event), entry);
    if (!id && event == FrameEvent::Return && r.settings().rules().record_unseen_returns) id = FrameId::make();
  }
  if (!id) return std::nullopt;
  if (running == nullptr && !is_entering(event) && is_final_exit(event)) t.ids.forget(key);
  if (t.written != nullptr) [[unlikely]] open_written_entry(t);
  progress.at_stake = true;
  progress.key = key;
  progress.id = *id;
  std::optional<CallSite> site;
  if (running == nullptr) {
    site = t.calls.get_user_code_call_site(frame, event, *id, metadata.lines);
  } else {
    RunningFrameFacts facts;
    read_running_frame(running, facts);
    if (entry) {
      t.calls.leaving_call_site(running, facts, *entry, site);
    } else {
      t.calls.entering_call_site(running, facts, site);
    }
    if (is_entering(event)) t.calls.push(running, code, *id, metadata.kept_lines(), site);
  }
  progress.on_stack = true;
  // New values go to whichever capture is current when they are first referenced; the store the
  // record lands in gets them too (publish_referenced_values).
  std::optional<ValueInterningContext> interning;
  if (intern) interning.emplace(r.interning(), r.capture().slot());
  PluginRecord out{"frame", ByteBuf(), {}};
  const std::size_t nested_from = t.deferred.size();
  {
    Writing writing(t);
    write_frame_writer_record(r.settings(), r.code_metadata().paths(), out.bytes, frame, metadata, event, value, *id,
                              site ? &*site : nullptr, interning ? &*interning : nullptr);
  }
  if (t.deferred.size() > nested_from) {
    stamp_no_later_than_nested(out.bytes.data(), out.bytes.size(), t.deferred, nested_from);
  }
  if (interning) out.value_ids = std::move(interning->referenced);
  return out;
}

void write_frame_writer_record(const RecorderSettings& settings, FramePathCache& paths, ByteBuf& out, PyObject* frame,
                               const CodeMetadata& metadata, FrameEvent event, PyObject* value, const FrameId& id,
                               const CallSite* site, ValueInterningContext* interning) {
  RecordOptions options;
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
  const EventValue event_value = kind == EventValueKind::Exception ? EventValue::exception(value)
                                 : kind == EventValueKind::Value   ? EventValue::arg(value)
                                                                   : EventValue::none();
  write_frame_with_cached_code_metadata(out, frame, settings.serializer(), paths, site_view, event_value, event,
                                        metadata.co_name, id, options, &view,
                                        values_omitted() ? StackValues::Omit : StackValues::Record);
}

void store_frame_record(Recorder& r, ThreadContext& t, FrameEvent event, const CodeMetadata& metadata,
                        PluginRecord& record, std::size_t defer_at) {
  store_buffered(r, t,
                 BufferedRecord{std::string(record.bytes.view()), std::move(record.value_ids), event, true,
                                metadata.trace_point, metadata.co_name},
                 defer_at);
}

}  // namespace tarn
