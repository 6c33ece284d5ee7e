// The frame record of an event written in place at the end of the thread's frame store: no
// scratch buffer, no copy. The bytes are those of the frame writer for the same event.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Encodes the record into the thread's scratch buffer, with no lock held (the encoder runs Python
// code: reprs, attribute hooks, the serializer's hook, frame locals; a signal handler or finaliser
// in it may even save), then appends it to the thread's store in the current capture under the
// store's lock. Throws PyErrSet, or CaptureFailure when the store cannot take it, with the store
// unchanged. Answers the append's index range and byte length. `state` is the calling thread's
// slot (monitor.flush_state).
AppendResult append_frame_record(TarnMonitor& monitor, FlushThreadState& state, const ThreadKey& key,
                                 const DirectRecord& record);

// The same record into a buffer of its own (the plugin route). Throws PyErrSet. Answers the ids
// of the value references it wrote.
std::vector<std::uint32_t> write_frame_record(TarnMonitor& monitor, ByteBuf& buffer, const DirectRecord& record);

}  // namespace tarn
