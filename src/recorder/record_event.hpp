// How an event becomes a frame record in the thread's store, for both front ends.
//
// The event road: the event's running interpreter frame, its frame id and call site from the
// thread's stack of running recorded frames, the record made from the code's template with the
// thread's encoder, written in place at the end of the thread's store. No lock is held while the
// record is made (the encoder runs Python code: reprs, attribute hooks, the serializer's hook; a
// signal handler or finaliser in it may even save). The re-entry rule (thread_context.hpp) keeps
// the store alive and whole meanwhile.
//
// The frame-writer road (code without a file name or a template, plugin records, frames whose
// layout cannot be read): the same bookkeeping with the frame object, the record written by the
// frame writer into a buffer of its own and then copied in.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/guard.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

// How the event road ended.
enum class RoadStatus : std::uint8_t {
  Recorded,
  NotRecorded,  // the running frame is not the event's, or the exit's entry was not recorded
  Raised,       // a Python error is set; the event was not recorded
  // The record is stored, and what followed it (a flush, a trace point) raised an error that must
  // reach the program (set): the front end decides what the event answers.
  RaisedAfterStore,
  Faulted,      // `fault` holds a CaptureFailure or an internal panic
  FrameWriter,  // the interpreter's frames cannot be read: the frame-writer road takes the event
};

// Records one event of `code` (whose metadata is `on_the_road()`) on the event road: frame, ids,
// call site, record, store, subtree accounting, trace points. The frame is `given` (a profile
// event's interpreter frame, which runs `code`) or, when that is null, the calling thread's running
// interpreter frame, which must run `code` (as it does in a monitoring callback); an event handed
// to a frame on behalf of one above it that has not started yet is not recorded. `t` is the
// caller's context, fetched once per event. `value`: the returned or
// yielded value or the exception, null for entering events. `omit_values`: the stack guard leaves
// the values of leaving events out. `roomy`: see StackCheck::roomy (false when unknown).
RoadStatus record_event(Recorder& recorder, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                        InterpreterFrame* given, FrameEvent event, PyObject* value, bool omit_values, bool roomy,
                        std::exception_ptr& fault) noexcept;
// The front ends' fast ways, for an event of kind `event` known where it is called, its values kept,
// on a roomy stack, with the road open (`road_closed()` is 0, so the frame layout is known): of the
// running frame (a monitoring callback), or of a profile event's `given` frame. What is fixed is
// not handed over on every event; on `Faulted`, `t.road_fault` holds the fault, which the front end
// takes out at once.
template <FrameEvent event>
RoadStatus record_running_event(Recorder& recorder, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                                PyObject* value) noexcept;
template <FrameEvent event>
RoadStatus record_given_event(Recorder& recorder, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                              InterpreterFrame* given, PyObject* value) noexcept;

// The frame record of an event of `frame` (a frame object running the event's code) on the
// frame-writer road, with the same bookkeeping of ids and call sites; nothing when the frame is
// not recorded (its entry was abandoned, or its exit's entry was not recorded). `metadata` may be
// null (code the cache could not keep). Values are interned unless `intern` is false (a test
// boundary's batch). Events nested in its writing are made apart and wait (the re-entry rule):
// the caller stores them once it has stored this record. Throws PyErrSet.
std::optional<PluginRecord> frame_writer_record(Recorder& recorder, ThreadContext& t, PyObject* frame,
                                                const CodeMetadata& metadata, FrameEvent event, PyObject* value,
                                                bool intern = true);

// The frame writer's record of an event of `frame` (a frame object) with the given id and call site
// into `out`, values interned through `interning` (null: none), paths kept in `paths`. The event
// road writes the same bytes. Throws PyErrSet.
void write_frame_writer_record(const RecorderSettings& settings, FramePathCache& paths, ByteBuf& out, PyObject* frame,
                               const CodeMetadata& metadata, FrameEvent event, PyObject* value, const FrameId& id,
                               const CallSite* site, ValueInterningContext* interning);

// Where a record made apart while the thread writes another waits: at `at` among the deferred
// records (before those made while it was itself written, which came after its event), or last.
inline constexpr std::size_t kDeferLast = static_cast<std::size_t>(-1);
inline void defer_record(ThreadContext& t, RecordMadeApart record, std::size_t at = kDeferLast) {
  if (at >= t.deferred.size()) {
    t.deferred.push_back(std::move(record));
  } else {
    t.deferred.insert(t.deferred.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
  }
}

// Stores a record made apart from the store, with its bookkeeping; while the thread writes another
// record it waits instead (the re-entry rule), at `defer_at`, and is stored once that one is whole.
// Throws PyErrSet or CaptureFailure.
void store_apart(Recorder& recorder, ThreadContext& t, RecordMadeApart record, std::size_t defer_at = kDeferLast);

// Stores the records deferred while another was being written, now that it is whole. Throws
// PyErrSet or CaptureFailure; the records after the one that failed stay deferred for the next time.
void store_deferred(Recorder& recorder, ThreadContext& t);

// Stores a record made on the frame-writer road (or defers it at `defer_at`: the re-entry rule),
// with the bookkeeping of a stored frame record. Throws PyErrSet or CaptureFailure.
void store_frame_record(Recorder& recorder, ThreadContext& t, FrameEvent event, const CodeMetadata& metadata,
                        PluginRecord& record, std::size_t defer_at = kDeferLast);

// The frame object running the event's code (borrowed from the thread state; the code runs, so it
// lives), or null when the current frame runs other code: a frame that has not reached its first
// instruction yet (a generator expression whose argument fails to iterate) is not the current
// frame, and its caller's must not take its event. Throws PyErrSet.
PyObject* running_frame(PyObject* code);

// For an entering event whose error reaches the program: the frame's exit records nothing.
void abandon_entry(ThreadContext& t, FrameEvent event, std::uint64_t frame_key, const FrameId* frame_id,
                   PyObject* error) noexcept;
// A leaving event whose record was stored while an error reached the program: the running frame's
// coming exit records nothing more.
void exit_recorded(ThreadContext& t, FrameEvent event) noexcept;

// The value an event of this kind carries.
enum class EventValueKind : std::uint8_t { None = 0, Value = 1, Exception = 2 };
inline EventValueKind value_kind_of(FrameEvent event) noexcept {
  switch (event) {
    case FrameEvent::Return:
    case FrameEvent::Yield:
      return EventValueKind::Value;
    case FrameEvent::Unwind:
    case FrameEvent::Throw:
      return EventValueKind::Exception;
    default:
      return EventValueKind::None;
  }
}

}  // namespace tarn
