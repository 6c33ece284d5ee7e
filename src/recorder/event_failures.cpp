#include "recorder/event_failures.hpp"

#include <exception>
#include <new>
#include <utility>

#include "errors/error_reporting.hpp"
#include "interp/frame_layout.hpp"
#include "storage/memory_short.hpp"

namespace tarn {
namespace {

// How an event leaves its frame, as far as the front end's events tell: for good (a return or an
// unwind), or maybe to resume it later (a yield; without yields distinguished, any return of a
// generator's or coroutine's code).
enum class Leaving : std::uint8_t { No, ForGood, MayResume };

Leaving leaving(FrameEvent event, PyObject* code, const FrontEndRules& rules) noexcept {
  if (!is_leaving(event)) return Leaving::No;
  if (rules.yields_distinguished) return is_final_exit(event) ? Leaving::ForGood : Leaving::MayResume;
  const int resumable = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;
  return (reinterpret_cast<PyCodeObject*>(code)->co_flags & resumable) != 0 ? Leaving::MayResume : Leaving::ForGood;
}

// The rule for an entering event whose recording failed with `error`.
void entry_failed(ThreadContext& t, FrameEvent event, const EntryProgress& entry, PyObject* error) noexcept {
  if (!entry.at_stake || !is_entering(event)) return;
  if (reaches_program(error)) {
    t.ids().abandon(entry.key);
    if (entry.on_stack) t.calls().abandon(*entry.id);
    return;
  }
  if (entry.on_stack || !entry.id) return;
  if (RecordEvent* e = entry.template_event) {
    timespec now;
    read_wall_clock(now);
    e->id.set_time(wall_millis(now));
    if (entry.site_placed) {
      t.calls().push(e->frame, e->code, e->id, e->lines, e->site);
    } else {
      t.ids().set(entry.key, e->id);
    }
    return;
  }
  t.ids().set(entry.key, *entry.id);
}

// A leaving event whose records are stored while an error reaches the program: the running frame's
// coming exit records nothing more.
void exit_recorded(ThreadContext& t, FrameEvent event) noexcept {
  if (event != FrameEvent::Return) return;
  if (InterpreterFrame* running = current_interpreter_frame()) {
    t.ids().abandon(frame_key(running));
    return;
  }
  ErrorSetAside aside;
  if (PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame())) t.ids().abandon(frame_key(frame));
}

void log(Recorder& r, const FailedEvent& f, PyObject* error) noexcept {
  PyObject* frame = f.frame;
  if (frame == nullptr && f.running != nullptr) frame = reinterpret_cast<PyObject*>(frame_object_of(f.running));
  r.log_event_error(error, frame, f.event, f.metadata);
}

}  // namespace

PluginErrorAction plugin_error_action(const FrontEndRules& rules, FrameEvent event, PyObject* code, PyObject* error,
                                      bool omit_values) noexcept {
  if (reaches_program(error)) {
    return leaving(event, code, rules) == Leaving::ForGood ? PluginErrorAction::Hold : PluginErrorAction::EndEvent;
  }
  return rules.plugin_errors_end_event && !omit_values ? PluginErrorAction::EndEvent : PluginErrorAction::Log;
}

EventOutcome settle_event(Recorder& r, ThreadContext& t, const FailedEvent& f, PendingError error,
                          PendingError held) noexcept {
  const FrontEndRules& rules = r.settings().rules();
  if (error) {
    if (!f.storing) {
      entry_failed(t, f.event, f.entry, error.get());
    } else if (reaches_program(error.get())) {
      if (leaving(f.event, f.code, rules) == Leaving::MayResume) {
        log(r, f, error.get());
        error = PendingError();
      } else {
        exit_recorded(t, f.event);
      }
    }
  }
  if (held && (rules.plugin_error_outranks_failure || !error)) {
    if (f.recorded) exit_recorded(t, f.event);
    if (error && !reaches_program(error.get())) log(r, f, error.get());
    held.restore();
    return EventOutcome::ErrorToProgram;
  }
  if (!error) return EventOutcome::Recorded;  // logged in the program's place at an exit its frame may resume from
  if (reaches_program(error.get())) {
    error.restore();
    return EventOutcome::ErrorToProgram;
  }
  log(r, f, error.get());
  return EventOutcome::ErrorLogged;
}

EventOutcome event_failed(Recorder& r, ThreadContext& t, const FailedEvent* f) noexcept {
  try {
    throw;
  } catch (const PyErrSet&) {
    PendingError error = PendingError::fetch();
    if (f != nullptr) return settle_event(r, t, *f, std::move(error));
    if (reaches_program(error.get())) {
      error.restore();
      return EventOutcome::ErrorToProgram;
    }
    r.log_error(error.get());
    return EventOutcome::ErrorLogged;
  } catch (const CaptureFailure& failure) {
    r.report_capture_failure(failure);
    return EventOutcome::CaptureFailed;
  } catch (const std::bad_alloc&) {
    // The system refused memory for the record: it is left out (its frame's entry with it, which
    // would take memory to keep), and that is said once.
    warn_record_left_out_once();
    return EventOutcome::ErrorLogged;
  } catch (...) {
    t.keep_event_fault(std::current_exception());
    return EventOutcome::Panicked;
  }
}

}  // namespace tarn
