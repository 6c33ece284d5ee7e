// How the monitoring backend turns an event into a frame record in the thread's store.
//
// The direct road: the event's running interpreter frame, its frame id and call site from the
// thread's stack of running frames, the record made from the code's template with the thread's
// encoder into the thread's record buffer, then copied into the thread's store. No lock is held
// while the record is made (the encoder runs Python code: reprs, attribute hooks, the serializer's
// hook; a signal handler or finaliser in it may even save).
//
// The frame-writer road (code without a file name, plugin records): the same bookkeeping with the
// frame object, the record written by the frame writer.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"

namespace tarn {

struct DirectRecord {
  EventValueKind kind;
  PyObject* arg;  // borrowed; the value or exception (kinds 1 and 2)
  std::optional<CallSite> call_site;
  const CodeEventMetadata* metadata;  // borrowed; null for code without a file name
  PyObject* frame;                    // borrowed
  FrameEvent event;
  std::string_view co_name;
  const FrameId* frame_id;
};

// How the direct road ended.
enum class RoadStatus : std::uint8_t {
  Recorded,
  NotRecorded,  // the running frame is not the event's, or the exit's entry was not recorded
  Raised,       // a Python error is set
  Faulted,      // `fault` holds a CaptureFailure or an internal panic
  Elsewhere,    // the interpreter's frames cannot be read: the frame-object road takes the event
};

// Records one event of `code`, whose metadata is cached and included and whose co_name names no
// plugin, on the direct road: frame, ids, call site, record, store, subtree accounting. The frame
// is the calling thread's running interpreter frame, which must run `code` (as it does in a
// monitoring callback and in a profile hook); `thread` is the caller's context for the monitor,
// fetched once per event. `value`: the returned or yielded value or the exception, null for
// entering events. `omit_values`: the stack guard leaves the values of leaving events out.
// `roomy`: see StackCheck::roomy (false when unknown). Any backend takes this road.
RoadStatus record_event(TarnMonitor& monitor, RecordingThread& thread, PyObject* code, CodeEventMetadata& metadata,
                        FrameEvent event, PyObject* value, bool omit_values, bool roomy,
                        std::exception_ptr& fault) noexcept;

// The event's record where the road cannot read the interpreter's frames: the frame writer's, from
// the frame object. Throws PyErrSet or CaptureFailure.
Ref record_elsewhere(TarnMonitor& monitor, RecordingThread& thread, PyObject* code, CodeEventMetadata& metadata,
                     FrameEvent event, PyObject* value);

// The recording callbacks' one way to record an event of cached, included code whose co_name names
// no plugin: the road, or the frame writer's record where the road cannot read the frame. Throws
// PyErrSet (the event's error), CaptureFailure or Panic.
[[gnu::always_inline]] inline Ref record_included(TarnMonitor& monitor, RecordingThread& thread, PyObject* code,
                                                 CodeEventMetadata& metadata, FrameEvent event, PyObject* value,
                                                 bool omit_values, bool roomy) {
  std::exception_ptr fault;
  switch (record_event(monitor, thread, code, metadata, event, value, omit_values, roomy, fault)) {
    case RoadStatus::Recorded:
    case RoadStatus::NotRecorded:
      return Ref();
    case RoadStatus::Raised:
      throw_py_error();
    case RoadStatus::Faulted:
      std::rethrow_exception(fault);
    case RoadStatus::Elsewhere:
      break;
  }
  return record_elsewhere(monitor, thread, code, metadata, event, value);
}

// The frame-writer record of an event into a buffer of its own. Throws PyErrSet. Answers the ids
// of the value references it wrote.
std::vector<std::uint32_t> write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& record);

}  // namespace tarn
