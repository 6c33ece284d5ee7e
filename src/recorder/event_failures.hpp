// What an error does to an event: written once, for every way an event is recorded (the template
// path, the frame-writer path, the plugins) and for both front ends, whose differences are their
// rules (FrontEndRules) and their warning (Recorder::log_event_error).
//
// - An error that reaches the program (reaches_program) is passed on; any other stays inside the
//   recorder and is logged.
// - Recording an entering event failed: an error the program gets abandons the frame's entry (its id
//   goes and the stack of running frames lets go of it), so that its exit records nothing; any other
//   error keeps the entry as if recorded, so that its exit is recorded.
// - An error that reaches the program, met while or after the event's records were stored (a flush,
//   a trace point, a test's save): at an exit the frame may resume from it is logged instead, and the
//   event counts as recorded; otherwise the frame's coming exit records nothing more.
// - A plugin's error that reaches the program at an exit that ends its frame is held back until the
//   event is recorded, then passed on (the frame's coming exit records nothing more); at any other
//   event it ends the event as its recording's failure. One that stays inside is logged and the next
//   plugin asked, or ends the event (FrontEndRules::plugin_errors_end_event).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "binding/ref.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

// How far an entering event got with its frame's entry: what the rule for a failed recording
// works on.
struct EntryProgress {
  bool at_stake = false;         // the event was making the entry
  std::uint64_t key = 0;         // the frame's key
  std::optional<FrameId> id;     // the event's frame id, once drawn
  bool on_stack = false;         // the stack of running frames holds the entry
  // The template path's record: its id was drawn without its time, which the record was to give it;
  // with `site_placed` its call site is taken, and the stack takes the entry when it is kept.
  RecordEvent* template_event = nullptr;
  bool site_placed = false;
};

// An event whose recording met an error, as far as it got.
struct FailedEvent {
  FrameEvent event;
  PyObject* code;                  // borrowed: what the frame runs
  const CodeMetadata& metadata;
  PyObject* frame = nullptr;       // borrowed frame object for the warning; null: `running`'s
  InterpreterFrame* running = nullptr;
  EntryProgress entry;
  bool storing = false;            // the error came while or after its records were stored
  bool recorded = false;           // its records are stored
};

// What becomes of a plugin's error (borrowed) at `event`.
enum class PluginErrorAction : std::uint8_t {
  Log,       // logged; the next plugin is asked
  Hold,      // passed on once the event is recorded (the first one only)
  EndEvent,  // the event ends: its recording failed
};
PluginErrorAction plugin_error_action(const FrontEndRules& rules, FrameEvent event, PyObject* code, PyObject* error,
                                      bool omit_values) noexcept;

// The answer to an event whose recording met `error` (may be empty) with a plugin's error `held`
// (may be empty) back for the program: the rules above applied, what stays inside logged, and the
// error the program gets set.
EventOutcome settle_event(Recorder& recorder, ThreadContext& t, const FailedEvent& event, PendingError error,
                          PendingError held = PendingError()) noexcept;

// The answer to the exception being handled (called from a catch block): a Python error settled by
// `settle_event`, or, without `event` (met outside the event's rules: finding its frame or its
// plugins), passed on when it reaches the program and logged as the core's own otherwise; a storage
// failure reported; anything else a panic, kept in the context for the front end (`take_event_fault`).
EventOutcome event_failed(Recorder& recorder, ThreadContext& t, const FailedEvent* event) noexcept;

}  // namespace tarn
