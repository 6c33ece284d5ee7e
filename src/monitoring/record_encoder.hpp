// The frame record of an event written in place at the end of the thread's frame store: no
// scratch buffer, no copy. The bytes are those of the frame writer for the same event.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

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

// Appends one frame record to the (locked) store; throws PyErrSet, or CaptureFailure when the
// store cannot take it, with the store unchanged. Answers the append's index range and byte length.
AppendResult append_frame_record(TarnMonitor& monitor, FrameStore& store, const DirectRecord& record);

// The same record into a buffer of its own (the frame-writer path). Throws PyErrSet.
void write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& record, TraceCapture* capture);

}  // namespace tarn
