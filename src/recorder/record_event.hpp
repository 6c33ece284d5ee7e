// The event path: how an event becomes a frame record in the thread's store, for both front ends,
// which hand it in by one of two entry paths (their fast paths, specialised per event kind, and
// their general path) and get one answer back (`EventOutcome`). What an error does to an event is
// decided on the path, once for the template path and the frame-writer path (event_failures.hpp).
//
// The template path: the event's running interpreter frame, its frame id and call site from the
// thread's stack of running recorded frames, the record made from the code's template with the
// thread's encoder, written in place at the end of the thread's store. No lock is held while the
// record is made (the encoder runs Python code: reprs, attribute hooks, the serializer's hook; a
// signal handler or finaliser in it may even save). The re-entry rule (thread_context.hpp) keeps
// the store alive and whole meanwhile.
//
// The frame-writer path (code without a file name or a template, plugin records, frames whose
// layout cannot be read): the same bookkeeping with the frame object, the record written by the
// frame writer into a buffer of its own and then copied in (plugin_route.cpp).
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "binding/guard.hpp"
#include "frames/assignment_record.hpp"  // offered: assignment places
#include "frames/event_kinds.hpp"  // offered: the table of event kinds
#include "interp/frame_layout.hpp"  // offered: whether an unwind lies in a code object's prefix
#include "interp/object_layout.hpp"  // offered: the fast paths' test of an event's offset
#include "recorder/recorder.hpp"

namespace tarn {

// Records one event of `code`, whose metadata is recorded or names plugins, as a front end's
// general path hands it in: on the template path when the code's metadata is `on_template_path()`
// and the frame can be read, otherwise by the frame writer (plugin_route.cpp). `frame` is the
// event's frame object (a profile event's) or, when null, the calling thread's running frame, which
// must run `code` (as in a monitoring callback); an event handed to a frame on behalf of one above
// it that has not started yet is not recorded. `t` is the caller's context, fetched once per event;
// its stack guard tells whether values are left out. `value`: the returned or yielded value or the
// exception, null for a start or resume. `roomy`: see StackCheck::roomy.
EventOutcome record_event(Recorder& recorder, ThreadContext& t, PyObject* code, CodeMetadata& metadata,
                          PyObject* frame, FrameEvent event, PyObject* value, bool roomy) noexcept;
// The front ends' fast paths (`record_running_event`, `record_given_event`) are in template_path.hpp,
// made inline into their callbacks.

// Records one event of `code` without the template path: the plugin records of the processors that
// apply and match, then (for recorded code) the frame-writer record, stored as one batch. `frame`
// is the event's frame object or, when null, the calling thread's running frame, unless that runs
// other code (then nothing is recorded). `value` is the event's value or exception (null: none);
// the plugins are shown None in its place when values are left out.
EventOutcome record_without_template(Recorder& recorder, ThreadContext& t, PyObject* code, const CodeMetadata& metadata,
                                     PyObject* frame, FrameEvent event, PyObject* value, bool omit_values) noexcept;

// A record begun while another is being written on its thread (`t.written()` set): the record
// being written takes its clock reading now, before the nested record takes its own (it is stored
// first). And when that is the template path's record of an entering event, the nested event's call
// site is its frame, as the nested records are stored after it, so its entry goes on the stack now,
// with its id timed from that reading, instead of once the record is finished. Every way a record
// is made calls it first when `t.written()` is set.
[[gnu::cold]] [[gnu::noinline]] void nested_record_begins(ThreadContext& t);

struct EntryProgress;

// The frame record of an event of `frame` (a frame object running the event's code) on the
// frame-writer path, with the same bookkeeping of ids and call sites; nothing when the frame is
// not recorded (its entry was abandoned, or its exit's entry was not recorded). Values are interned
// unless `intern` is false (a test boundary's batch). Events nested in its writing are buffered
// and wait (the re-entry rule): the caller stores them once it has stored this record. Throws
// PyErrSet, with `entry` telling how far it got with the frame's entry (settle_event).
std::optional<PluginRecord> frame_writer_record(Recorder& recorder, ThreadContext& t, PyObject* frame,
                                                const CodeMetadata& metadata, FrameEvent event, PyObject* value,
                                                bool intern, EntryProgress& entry);

// The frame writer's record of an event of `frame` (a frame object) with the given id and call site
// into `out`, values interned through `interning` (null: none), paths kept in `paths`, its
// timestamp `stamp`'s reading (null: one taken as it is written). The template path writes the
// same bytes. Throws PyErrSet.
void write_frame_writer_record(const RecorderSettings& settings, FramePathCache& paths, ByteBuf& out, PyObject* frame,
                               const CodeMetadata& metadata, FrameEvent event, PyObject* value, const FrameId& id,
                               const CallSite* site, ValueInterningContext* interning, RecordStamp* stamp = nullptr);

// Stores a record built in a buffer of its own, with its bookkeeping; while the thread writes
// another record it waits instead (the re-entry rule), at `defer_at`, and is stored once that one
// is whole. Throws PyErrSet or CaptureFailure.
void store_buffered(Recorder& recorder, ThreadContext& t, BufferedRecord record, std::size_t defer_at = ThreadContext::kLast);

// Stores the records deferred while another was being written, now that it is whole. Throws
// PyErrSet or CaptureFailure; the records after the one that failed stay deferred for the next time.
void store_deferred(Recorder& recorder, ThreadContext& t);

// Assignment records, for the monitor's assignment tracking: where and when an assignment was made,
// read at its store instruction, and its record (frames/assignment_record.hpp) made and stored
// among the thread's frame records. The monitor passes in what changes per assignment: the frame,
// the stored name and its value.

// The place of the assignment `frame` (a frame object) is about to make, read now for an event of
// `code`, whose metadata is `fields`: its frame's id as the thread's stack or its frame ids know it,
// then its line and qualified name (or, when the frame runs other code, the frame's own path and
// qualified name), then the time. Throws PyErrSet.
AssignmentPlace read_assignment_place(Recorder& recorder, ThreadContext& t, PyObject* frame, PyObject* code,
                                      const CodeMetadata& fields);

// Makes the record of `name` holding `value`, assigned at `place` in the code of `fields`, in
// `scratch` (the caller's buffer for one record, emptied by it) and stores it: it waits while the
// thread writes another record in place (the re-entry rule). Throws PyErrSet or CaptureFailure.
void store_assignment(Recorder& recorder, ThreadContext& t, ByteBuf& scratch, const AssignmentPlace& place,
                      const CodeMetadata& fields, std::string_view name, PyObject* value);

}  // namespace tarn
