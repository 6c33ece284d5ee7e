// Assignment records, for the monitor's assignment tracking: where and when an assignment was made,
// read at its store instruction, and its record (frames/assignment_record.hpp) made and stored
// among the thread's frame records. The monitor passes in what changes per assignment: the frame,
// the stored name and its value.
#pragma once

#include <Python.h>

#include <string_view>

#include "frames/assignment_record.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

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
