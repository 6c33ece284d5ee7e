// The template path (record_event.hpp), made inline into each entry path that takes it: the front
// ends' fast paths (in their callbacks, so that an event is one call deep before its record is
// written) and the general path (record_event.cpp). Only the event path and the front ends' fast
// paths include this.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "frames/record_template.hpp"
#include "interp/frame_layout.hpp"
#include "recorder/flush.hpp"
#include "recorder/record_event.hpp"
#include "recorder/stores.hpp"

namespace tarn {
namespace event_path {

// Marks the thread as writing a record for the scope (the re-entry rule): events nested in it
// are buffered and wait, and take the record's clock reading first (`stamp`, which names the
// template path's record when it is one). In place, only a thread writing no other record writes:
// nothing is kept to restore then, as the thread writes nothing before it and after it.
template <bool in_place>
class Writing {
 public:
  Writing(ThreadContext& t, RecordStamp& stamp) noexcept : t_(t), was_(t.begin_writing(stamp)) {}
  ~Writing() { t_.end_writing(in_place ? nullptr : was_); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  ThreadContext& t_;
  RecordStamp* was_;
};

// How far the template path got with an event: what its failure does to the frame's entry.
enum class TemplatePathStage : std::uint8_t {
  Begun,
  SitePlaced,  // the stack has taken the event's call site (and a leaving event's exit)
  OnStack,     // an entering event's frame is on the stack
  Stored,      // the record is stored: an error of what follows it ends the event, not the entry
};

// The rare ways out of the template path (record_event.cpp), kept out of line. They take few
// enough arguments to pass them all in registers: with one passed on the stack, GCC 12 made the
// template path keep a frame pointer on every event, and with that register free it spills less
// (measured in instructions per call).
[[gnu::cold]] void show_witness(Recorder& r, const CodeMetadata& metadata, const RecordEvent& e,
                                std::string_view bytes) noexcept;
// The thread's key and its store in the current capture, when they are not settled (the first
// record, or one after a capture switch); finding them may run Python code.
[[gnu::cold]] [[gnu::noinline]] const ThreadKey& thread_key_anew(Recorder& r, ThreadContext& t);
[[gnu::cold]] [[gnu::noinline]] GilLocked<FrameStore>& thread_store_anew(Recorder& r, ThreadContext& t,
                                                                         const ThreadKey& key);
// Publishes the values a record refers to into the store's capture; answers whether a save took
// the store meanwhile (publish_or_moved, stores.hpp).
[[gnu::noinline]] bool published_and_moved(Recorder& r, FrameStore& store, std::uint64_t generation,
                                           const std::vector<std::uint32_t>& referenced);
// A record a save took the store from while it was made, written in place from `start`: cut off
// there and stored in the thread's next store.
[[gnu::cold]] [[gnu::noinline]] AppendResult store_moved_record(Recorder& r, ThreadContext& t, FrameStore& store,
                                                                std::size_t start,
                                                                const std::vector<std::uint32_t>& referenced);
// The template path's failure, for the exception being handled.
[[gnu::cold]] [[gnu::noinline]] EventOutcome template_path_failed(Recorder& r, ThreadContext& t, RecordEvent& e,
                                                                  const CodeMetadata& metadata,
                                                                  TemplatePathStage stage) noexcept;
// An event whose frame the template path cannot read (the interpreter's frames unknown) goes to
// the frame-writer path.
[[gnu::cold]] [[gnu::noinline]] EventOutcome to_frame_writer_path(Recorder& r, ThreadContext& t, const RecordEvent& e,
                                                                  CodeMetadata& metadata) noexcept;

// Made once per event kind and per entry path (each front end's fast path and the general path,
// into each of which it is made inline), so that what the kind and the entry path's fixed
// arguments decide is decided there. The fast paths come only while they are open, so the frame
// layout is known; their events (`fast`: values kept, a roomy stack) have a record writer of their
// own.
template <FrameEvent event, bool fast>
[[gnu::always_inline]] inline EventOutcome template_path(EventView& r, ThreadContext& t, PyObject* code,
                                                         CodeMetadata& metadata, InterpreterFrame* given,
                                                         PyObject* value, bool omit_values, bool roomy,
                                                         bool layout_known) noexcept {
  if (t.written() != nullptr) [[unlikely]] nested_record_begins(t);
  // An event of a kind without a value has none, whatever its entry path was handed.
  RecordEvent e(code, event, value_kind_of(event) == EventValueKind::None ? nullptr : value, &t.generator(),
                event == FrameEvent::Return && r.settings().omit_return_locals(), omit_values, roomy);
  const bool entering = is_entering(event);
  // Only an unwind (its frame may stop before its first instruction) or a throw (delivered as its
  // generator's frame is entered) may come with a frame above it that has not started.
  constexpr bool newest_started = event != FrameEvent::Unwind && event != FrameEvent::Throw;
  InterpreterFrame* const frame = e.frame = read_event_frame(given, e.facts, entering, layout_known, newest_started);
  if (frame == nullptr) [[unlikely]] return to_frame_writer_path(rest_of(r), t, e, metadata);
  // A frame that has not reached its first instruction yet (a generator expression whose argument
  // fails to iterate) is not the running frame: neither its caller nor the frame below it must take
  // its event.
  if (e.facts.executable != code) return EventOutcome::NotRecorded;
  const std::uint64_t key = frame_key(frame);
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  if (entering) {
    t.ids().take_abandoned(key);
    e.id.draw_untimed(t.generator());
  } else {
    if (t.ids().take_abandoned(key)) return EventOutcome::NotRecorded;
    if (leaving_frame_id(t.ids(), t.calls(), frame, code, key, is_final_exit(event), entry, e.id)) {
      e.untimed = false;  // the id's time came with its entry
    } else if (event == FrameEvent::Return && r.settings().rules().record_unseen_returns) {
      e.id.draw_untimed(t.generator());  // its frame was running when recording began
    } else {
      return EventOutcome::NotRecorded;
    }
  }
  e.lines = metadata.lines.get();
  TemplatePathStage stage = TemplatePathStage::Begun;
  try {
    if (entry) {
      t.calls().leaving_call_site(frame, e.facts, *entry, e.site);
    } else {
      t.calls().entering_call_site(frame, e.facts, e.site);
    }
    stage = TemplatePathStage::SitePlaced;
    // Finding the thread's key or its store anew may run Python code, which may give the frame
    // locals of its own: they are then read again where they are written.
    const bool settled = t.key() && store_is_current(r.capture(), t);
    if (!settled) [[unlikely]] e.facts.locals = nullptr;
    // Settled, the key is known: read as it is, not tested again after the store check (a call
    // that makes the thread's key be loaded and tested anew; 8 instructions a call).
    const ThreadKey& thread_key = settled ? *t.key() : thread_key_anew(rest_of(r), t);
    LentRecordParts parts = t.lend_recording(rest_of(r));
    bool unsupported_leaf;
    if (!t.writing()) [[likely]] {
      // Written in place at the end of the thread's store, which only this thread appends to.
      GilLocked<FrameStore>& held = settled ? *t.store() : thread_store_anew(rest_of(r), t, thread_key);
      FrameStore& store = held.under_interpreter_lock();
      const std::uint64_t generation = t.store_generation();
      ByteBuf* arena = store.begin_in_place();
      if (arena == nullptr) [[unlikely]] {
        report_failed_store(rest_of(r), store);
        return EventOutcome::CaptureFailed;
      }
      const std::size_t start = arena->size();
      try {
        Writing<true> writing(t, e.stamp);
        unsupported_leaf =
            write_template_record<event, fast>(*metadata.template_path, e, parts->encoder, parts->scratch, *arena);
      } catch (...) {
        store.drop_in_place(start);
        throw;
      }
      bool moved;
      try {
        // Every way out before the record is ended cuts it off: the store is never left writing.
        if (r.status().witness() != nullptr) [[unlikely]] {
          show_witness(rest_of(r), metadata, e, arena->view().substr(start));
        }
        if (entering) {
          if (!e.opened) [[likely]] t.calls().push(frame, code, e.id, e.lines, e.site);
          stage = TemplatePathStage::OnStack;
        }
        moved = parts->values.referenced.empty() ? switched_since(r.capture(), generation)
                                                  : published_and_moved(rest_of(r), store, generation, parts->values.referenced);
      } catch (...) {
        store.drop_in_place(start);
        throw;
      }
      AppendResult moved_to;  // the record's place in the thread's next store, when moved there
      std::uint64_t bytes;
      if (moved) [[unlikely]] {
        // A save took the store while the record was made: it goes to the thread's next store.
        moved_to = store_moved_record(rest_of(r), t, store, start, parts->values.referenced);
        bytes = moved_to.bytes;
      } else {
        bytes = store.end_in_place(start);
        seal_if_due(rest_of(r), t, held);
      }
      if (unsupported_leaf) metadata.native_eligible.store(0, std::memory_order_release);
      stage = TemplatePathStage::Stored;
      // The place in the store is asked for by the steps that track subtrees, which only come
      // while the store is still current (`account_bytes`): then no save took it while it was
      // sealed, and its last record is this one. A trace point's own step does not read it.
      after_record_stored(r, t, thread_key, event, metadata.co_name, metadata.trace_point, bytes,
                          [&] { return moved ? moved_to : store.last_place(bytes); });
      if (t.has_deferred()) [[unlikely]] store_deferred(rest_of(r), t);
      return EventOutcome::Recorded;
    }
    // Entered again while this thread writes another record in place: buffered, stored once
    // that one is whole, before what is made while it is written.
    const std::size_t slot = t.deferred_count();
    {
      Writing<false> writing(t, e.stamp);
      unsupported_leaf =
          write_template_record<event, fast>(*metadata.template_path, e, parts->encoder, parts->scratch, parts->record);
    }
    if (r.status().witness() != nullptr) [[unlikely]] {
      show_witness(rest_of(r), metadata, e, parts->record.view());
    }
    if (entering) {
      if (!e.opened) t.calls().push(frame, code, e.id, e.lines, e.site);
      stage = TemplatePathStage::OnStack;
    }
    if (unsupported_leaf) metadata.native_eligible.store(0, std::memory_order_release);
    t.defer(BufferedRecord{std::string(parts->record.view()), parts->values.referenced, event, true,
                           metadata.trace_point, metadata.co_name},
            slot);
    return EventOutcome::Recorded;
  } catch (...) {
    return template_path_failed(rest_of(r), t, e, metadata, stage);
  }
}

}  // namespace event_path

// The front ends' fast paths, for an event of kind `event` known where it is called, of code on the
// template path, its values kept, on a roomy stack, with the fast paths open (`fast_paths_closed()`
// is 0, so the frame layout is known): of the running frame (a monitoring callback), or of a
// profile event's `given` interpreter frame (read from its frame object with `frame_code`,
// interp/frame_layout.hpp, offered here). What is fixed is not passed on every event.
template <FrameEvent event>
[[gnu::always_inline]] inline EventOutcome record_running_event(EventView& r, ThreadContext& t, PyObject* code,
                                                                CodeMetadata& metadata, PyObject* value) noexcept {
  return event_path::template_path<event, true>(r, t, code, metadata, nullptr, value, false, true, true);
}
template <FrameEvent event>
[[gnu::always_inline]] inline EventOutcome record_given_event(EventView& r, ThreadContext& t, PyObject* code,
                                                              CodeMetadata& metadata, InterpreterFrame* given,
                                                              PyObject* value) noexcept {
  return event_path::template_path<event, true>(r, t, code, metadata, given, value, false, true, true);
}

}  // namespace tarn
