// The events the template path does not take: code that plugins name (their records, then the
// frame-writer record, stored as one batch with test boundaries cut out), and recorded code the
// template path cannot write (no file name, no template, frames whose layout cannot be read). The
// event path (record_event.hpp) routes such events here.
#pragma once

#include <Python.h>

#include "recorder/recorder.hpp"

namespace tarn {

// Records one event of `code` without the template path: the plugin records of the processors that
// apply and match, then (for recorded code) the frame-writer record, stored as one batch. `frame`
// is the event's frame object or, when null, the calling thread's running frame, unless that runs
// other code (then nothing is recorded). `value` is the event's value or exception (null: none);
// the plugins are shown None in its place when values are left out.
EventOutcome record_without_template(Recorder& recorder, ThreadContext& t, PyObject* code, const CodeMetadata& metadata,
                                     PyObject* frame, FrameEvent event, PyObject* value, bool omit_values) noexcept;

}  // namespace tarn
