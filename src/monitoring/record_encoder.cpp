#include "monitoring/record_encoder.hpp"

#include <iterator>
#include <utility>

#include "binding/guard.hpp"
#include "monitoring/engine.hpp"
#include "monitoring/thread_buffers.hpp"
#include "subtree_flush/monitor_flush.hpp"
#include "utils/error_reporting/error_reporting.hpp"
#include "utils/frame_writer/frame_writer.hpp"

namespace tarn {
namespace {

EventValue event_value(const DirectRecord& r) noexcept {
  switch (r.kind) {
    case EventValueKind::None:
      return EventValue::none();
    case EventValueKind::Value:
      return EventValue::arg(r.arg);
    case EventValueKind::Exception:
      return EventValue::exception(r.arg);
  }
  return EventValue::none();
}

// A record buffer that grew past this is let go after its record instead of kept for the next.
constexpr std::size_t kRecordKeptBytes = 1 << 20;

[[gnu::cold]] void show_witness(TarnMonitor& m, const CodeEventMetadata& metadata, FrameEvent event, PyObject* value,
                                const std::optional<CallSite>& site, const FrameId& id,
                                std::string_view bytes) noexcept {
  const DirectRecord shown{value_kind_of(event), value, site, &metadata, nullptr, event, metadata.co_name, &id};
  m.road_witness(m, shown, bytes);
}

// Stores the records held back while another was being written, now that it is whole. Throws
// PyErrSet or CaptureFailure; the records after the one that failed stay held for the next time.
void store_held_records(TarnMonitor& m, RecordingThread& t) {
  const ThreadKey& key = *t.flush.thread_key;
  // Taken out first: storing may flush a subtree, which runs Python code that may hold more back.
  std::vector<HeldFrameRecord> held = std::exchange(t.held_records, {});
  std::size_t i = 0;
  try {
    for (; i < held.size(); ++i) {
      const HeldFrameRecord& h = held[i];
      const AppendResult appended = append_record(m, t.flush, key, h.bytes, h.referenced);
      after_record_stored(m, t.flush, key, h.event, h.co_name, appended);
    }
  } catch (...) {
    t.held_records.insert(t.held_records.begin(), std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                          std::make_move_iterator(held.end()));
    throw;
  }
}

}  // namespace

RoadStatus record_event(TarnMonitor& m, RecordingThread& t, PyObject* code, CodeEventMetadata& metadata,
                        FrameEvent event, PyObject* value, bool omit_values, bool roomy,
                        std::exception_ptr& fault) noexcept {
  RunningFrameFacts facts;
  InterpreterFrame* frame = read_current_frame(facts);
  if (frame == nullptr) [[unlikely]] return RoadStatus::Elsewhere;
  // A frame that has not reached its first instruction yet (a generator expression whose argument
  // fails to iterate) is not the running frame: its caller's must not take its event.
  if (facts.executable != code) return RoadStatus::NotRecorded;
  const std::uint64_t key = frame_key(frame);
  const bool entering = is_entering(event);
  FrameId id;
  std::optional<std::size_t> entry;  // a leaving event's frame on the stack
  // Ids: an entering event mints one (its time comes from the record's clock reading); a leaving
  // event takes its frame's entry on the stack, or the id kept for it when it has none.
  if (entering) {
    t.ids.take_abandoned(key);
    id = FrameId::untimed(*t.generator);
  } else {
    if (t.ids.take_abandoned(key)) return RoadStatus::NotRecorded;
    std::optional<FrameId> found = leaving_frame_id(t.ids, t.calls, frame, code, key, is_final_exit(event), entry);
    if (!found) return RoadStatus::NotRecorded;
    id = *found;
  }
  bool placed = false;  // the stack has taken the event's call site (and a leaving event's exit)
  bool pushed = false;  // an entering event's frame is on the stack
  bool held_back = false;  // the record waits for the one being written at the store's end
  AppendResult appended;
  try {
    try {
      const std::optional<CallSite> site =
          entry ? t.calls.leaving_call_site(frame, facts, *entry) : t.calls.entering_call_site(frame, facts);
      placed = true;
      if (!t.flush.thread_key) [[unlikely]] m.resolve_thread_key(t);
      const ThreadKey& thread_key = *t.flush.thread_key;
      RecordInMaking r(m, t.recording, kRecordKeptBytes);
      const RecordEvent record{frame, &facts, code, metadata.lines.get(), event, value, &id, entering, t.generator,
                               site ? &*site : nullptr, m.omit_return_locals, omit_values, roomy};
      // The record is written in place at the end of the thread's store (which only this thread
      // appends to): see FrameStore::begin_owned. The slot keeps the store alive meanwhile: only
      // this thread replaces it.
      GilLocked<FrameStore>& held = current_store(m, t.flush, thread_key);
      FrameStore& store = held.under_interpreter_lock();
      const std::uint64_t generation = t.flush.buffer_generation;
      bool unsupported_leaf;
      if (!store.writing()) [[likely]] {
        ByteBuf* arena;
        try {
          arena = &store.begin_owned();
        } catch (const IoError& e) {
          throw CaptureFailure(e, store.capture());
        }
        const std::size_t start = arena->size();
        try {
          unsupported_leaf = write_template_record(metadata.record, record, r->encoder, r->scratch, *arena);
        } catch (...) {
          store.drop_owned(start);
          throw;
        }
        if (m.road_witness != nullptr) [[unlikely]] {
          show_witness(m, metadata, event, value, site, id, arena->view().substr(start));
        }
        if (entering) {
          t.calls.push(frame, code, id, metadata.lines.get());
          pushed = true;
        }
        if (publish_or_moved(m, store, generation, r->values.referenced)) [[unlikely]] {
          // A save took the store while the record was made: it goes to the thread's next store.
          const std::string moved(reinterpret_cast<const char*>(arena->data()) + start, arena->size() - start);
          store.drop_owned(start);
          appended = append_record(m, t.flush, thread_key, moved, r->values.referenced);
        } else {
          appended = store.end_owned(start);
          seal_if_due(held);
        }
      } else {
        // A record made while another is half-written at the store's end (Python code of that
        // record's values called a callback itself): made apart and held back until it is whole.
        unsupported_leaf = write_template_record(metadata.record, record, r->encoder, r->scratch, r->record);
        if (m.road_witness != nullptr) [[unlikely]] {
          show_witness(m, metadata, event, value, site, id, r->record.view());
        }
        if (entering) {
          t.calls.push(frame, code, id, metadata.lines.get());
          pushed = true;
        }
        t.held_records.push_back(
            HeldFrameRecord{std::string(r->record.view()), r->values.referenced, event, metadata.co_name});
        held_back = true;
      }
      if (unsupported_leaf && metadata.native_eligible.load(std::memory_order_acquire) != 0) {
        metadata.native_eligible.store(0, std::memory_order_release);
      }
    } catch (const PyErrSet&) {
      PendingError error = PendingError::fetch();
      if (entering) {
        if (reaches_program(error.get())) {
          m.abandon_entry(t, event, key, pushed ? &id : nullptr, error.get());
        } else if (!pushed) {
          // The entry stays as if recorded, so that the frame's exit is recorded.
          id.set_time(wall_time().millis);
          if (placed) {
            t.calls.push(frame, code, id, metadata.lines.get());
          } else {
            t.ids.set(key, id);
          }
        }
      }
      error.restore();
      return RoadStatus::Raised;
    }
    // The record is stored: an error of what follows it ends the event, not the frame's entry.
    try {
      if (!held_back) after_record_stored(m, t.flush, *t.flush.thread_key, event, metadata.co_name, appended);
      if (!t.held_records.empty() && !held_back) [[unlikely]] store_held_records(m, t);
    } catch (const PyErrSet&) {
      return RoadStatus::Raised;
    }
  } catch (...) {
    fault = std::current_exception();
    return RoadStatus::Faulted;
  }
  return RoadStatus::Recorded;
}

Ref record_elsewhere(TarnMonitor& m, RecordingThread& t, PyObject* code, CodeEventMetadata& metadata, FrameEvent event,
                     PyObject* arg) {
  PyObject* frame = running_frame(code);
  if (frame == nullptr) return Ref();
  std::optional<PluginRecord> record = m.process(t, frame, metadata.co_name, event, value_kind_of(event), arg, &metadata);
  if (!record) return Ref();
  const ThreadKey& thread_key = *m.resolve_thread_key(t);  // the slot's, kept for the thread's life
  if (current_store(m, t.flush, thread_key).under_interpreter_lock().writing()) {
    t.held_records.push_back(
        HeldFrameRecord{std::string(record->bytes.view()), std::move(record->value_ids), event, metadata.co_name});
    return Ref();
  }
  const AppendResult appended = append_record(m, t.flush, thread_key, record->bytes.view(), record->value_ids);
  after_record_stored(m, t.flush, thread_key, event, metadata.co_name, appended);
  return Ref();
}

std::vector<std::uint32_t> write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& r) {
  // New values go to whichever capture is current when they are first referenced; the store the
  // record lands in gets them too (publish_referenced_values).
  ValueInterningContext interning(monitor.interning, monitor.trace_capture);
  RecordOptions options;
  options.lightweight_repr = monitor.lightweight_repr;
  options.omit_return_locals = monitor.omit_return_locals;
  options.interning = &interning;
  options.max_value_bytes = monitor.max_value_bytes;
  const StackValues stack = values_omitted() ? StackValues::Omit : StackValues::Record;
  std::optional<UserCodeCallSite> site;
  if (r.call_site) site = r.call_site->view();
  if (r.metadata != nullptr) {
    CodeMetadataView view;
    view.path = r.metadata->relative_path;
    if (r.metadata->qualname) view.code_qualname = *r.metadata->qualname;
    // The one field of shared metadata that changes: cleared when a value needed the default hook.
    view.native_eligible = const_cast<std::atomic<std::uint8_t>*>(&r.metadata->native_eligible);
    view.lines = r.metadata->lines.get();
    write_frame_with_cached_code_metadata(buffer, r.frame, *monitor.serializer, monitor.path_cache, site,
                                          event_value(r), r.event, r.co_name, *r.frame_id, options, &view, stack);
  } else {
    write_frame_with_serializer_inner(buffer, r.frame, *monitor.serializer, monitor.path_cache, site, event_value(r),
                                      r.event, r.co_name, *r.frame_id, options, stack);
  }
  return std::move(interning.referenced);
}

}  // namespace tarn
