// The events the event road does not take: code that plugins name (their records, then the
// frame-writer record, stored as one batch with test boundaries cut out), and recorded code the
// road cannot write (no file name, no template, frames whose layout cannot be read). Both front ends
// route such events here; what each answers its interpreter on an error is its own (the rule it
// hands in).
#pragma once

#include <Python.h>

#include <vector>

#include "binding/ref.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

// What a front end does with an error of a plugin's callable.
enum class PluginErrorAction : std::uint8_t {
  Log,       // logged (by `log`); the next processor is asked
  Remember,  // the event is recorded first, then the error is passed on (the first one only)
  Fail,      // the event ends here: the entry is abandoned and the error is passed on
};
struct PluginErrorRule {
  // What to do with `error` (borrowed) met at `event` of `frame`.
  PluginErrorAction (*decide)(FrameEvent event, PyObject* frame, PyObject* error, bool omit_values);
  // Logs an error that stays inside the recorder.
  void (*log)(const CodeMetadata& metadata, PyObject* frame, FrameEvent event, PyObject* error) noexcept;
};

// How an event off the road ended.
struct OffRoadOutcome {
  bool recorded = false;        // a record of the event was stored
  bool nothing_applies = false; // unrecorded code whose plugins do not apply to its file: nothing was asked
  PendingError failed;          // a plugin's error that ends the event (Fail)
  PendingError remembered;      // a plugin's error passed on after the event was recorded (Remember)
  PendingError store_error;     // an error of storing the event's records (a test's save, a flush)
};

// Records one event of `frame` (a frame object running the event's code; null when the running
// frame runs other code, then nothing is recorded) off the road: the plugin
// records of the processors that apply and match, then (for recorded code) the frame-writer record,
// stored as one batch. `value` is the event's value or exception (null: none), `plugin_value` what
// the plugins are shown of it. Throws CaptureFailure, and Panic for broken invariants; every Python
// error is in the outcome.
OffRoadOutcome record_off_road(Recorder& recorder, ThreadContext& t, PyObject* frame, const CodeMetadata& metadata,
                               FrameEvent event, PyObject* value, PyObject* plugin_value, bool omit_values,
                               const PluginErrorRule& rule);

}  // namespace tarn
