// The recording callbacks of `TarnMonitor`: answer as cheaply as possible whether an event is to be
// recorded and, when it is, hand it to the core. Nothing on the way to an excluded code's DISABLE
// answer takes a lock or allocates.
#include <array>
#include <optional>
#include <utility>

#include "binding/guard.hpp"
#include "binding/hash.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/event_args.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/near_end.hpp"
#include "recorder/python_class.hpp"
#include "recorder/failures.hpp"
#include "recorder/template_path.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {
namespace {

// The monitor's answer to what the event path answered: None (null), DISABLE, or thrown: the error
// for the program (PyErrSet), or the panic for the callback's panic arm.
Ref answer_of(TarnMonitor& m, ThreadContext& t, const CodeMetadata& metadata, FrameEvent event,
              EventOutcome outcome) {
  switch (outcome) {
    case EventOutcome::Recorded:
    case EventOutcome::NotRecorded:
    case EventOutcome::CaptureFailed:
      return Ref();
    case EventOutcome::CodeNotRecorded:
      // The idle filter tells code with a file name apart by its name; code without one it cannot.
      return m.answers().switch_off(event, metadata.filename.empty());
    case EventOutcome::PluginsStoredNothing:
      return m.answers().switch_off(event, true);
    case EventOutcome::ErrorLogged:
      if (writer_circuit_flag()) m.disable_events();
      return Ref();
    case EventOutcome::ErrorToProgram:
      throw_py_error();
    case EventOutcome::Panicked:
      std::rethrow_exception(t.take_event_fault());
  }
  return Ref();
}

// The callback's answer once its recording step has ended: None, DISABLE, or null with the error
// to raise set. `answer` null means None.
PyObject* answer_event(TarnMonitor& m, ThreadContext& thread, FrameEvent event, PyObject* code,
                       MonitoringKeySource& source, std::uint64_t token, StepOutcome done) {
  if (done.stopped) return none().release();
  if (done.to_raise) {
    done.to_raise.restore();
    return nullptr;
  }
  Ref answer_object = std::move(done.answer);
  if (!answer_object) answer_object = none();
  // A call that will not be recorded leaves no guard entry behind (the guard holds entries only
  // near the end of the native stack).
  const bool forget = (m.answers().is_disable(answer_object.get()) && is_entering(event)) ||
                      (event == FrameEvent::Throw && m.code_answer(code) == &kExcludedCodeAnswer);
  if (forget && !thread.guard().entries.empty()) forget_entry(source.near_end_key().value_or(address(code)));
  return m.owned_result(std::move(answer_object), token).release();
}

// Events of a kind that may answer DISABLE are counted in flight, answered by the idle filter
// while the callbacks change hands, and answered DISABLE after a panic.
PyObject* on_event(FrameEvent event, PyObject* self, const EventArgs& a) {
  if (monitor_of(self) == nullptr) return none().release();  // cleared by the garbage collector
  // Python code this event runs (a repr, a signal handler) may stop the recording and drop the last
  // reference to the monitor: the callback keeps it alive until it has answered.
  const Ref keep = Ref::incref(self);
  TarnMonitor& m = *monitor_of(self);
  // The tool's callbacks are changing hands: answer as the idle callbacks do.
  if (m.status().session_switching()) {
    return (disableable(event) ? m.sessions().idle_filter().idle_event(a.code) : none()).release();
  }
  MonitorSessions::InFlight in_flight(m.sessions(), disableable(event));
  const std::uint64_t token = m.answers().entry_token();
  ThreadContext& thread = m.thread_context();
  const std::uint8_t hooks = thread.hook_bits();
  if (hooks & (HOOK_WORKER | HOOK_SAVING)) {
    return m.owned_result(m.hooks_off_result(event, a.code), token).release();
  }
  if (m.status().panicked()) return m.owned_result(m.answers().switch_off(event, true), token).release();
  // Assignments waiting on this thread (assignment tracking) are written by the begin step below.
  const std::uint8_t waiting = (hooks & HOOK_ASSIGNED) ? waiting_bits(m, hooks) : 0;
  void* answer = m.code_answer(a.code, thread);
  // Excluded code still has the thread's waiting assignments written.
  if (answer == &kExcludedCodeAnswer && waiting == 0) {
    return m.owned_result(m.answers().switch_off(event, false), token).release();
  }
  const std::uint64_t default_key = reinterpret_cast<std::uintptr_t>(a.code);
  MonitoringKeySource source(a.code, event == FrameEvent::Unwind, static_cast<std::int64_t>(a.offset));
  const StackEvent stack_event = is_entering(event) ? StackEvent::Push : StackEvent::Pop;
  StackCheck stack = check_stack_with(thread.guard(), stack_event, default_key, &source);
  if (stack.decision == StackDecision::Skip) {
    m.note_stack_skip();
    return none().release();
  }
  // The begin step (assignments.cpp) runs before the record is begun, so nothing it stores lands
  // in the middle of it. Its answer ends the callback; an error of it that must reach the program
  // keeps a return or yield from being recorded, and after any other event is raised unless the
  // record raises one of its own.
  PendingError begin_error;
  StepOutcome done = run_recording_step(m, stack.token, [&]() -> Ref {
    if (waiting != 0) [[unlikely]] {
      BeginOutcome begun = begin_callback(m, thread, event, waiting);
      if (begun.answer) return std::move(begun.answer);
      if (begun.error && (event == FrameEvent::Return || event == FrameEvent::Yield)) {
        begun.error.restore();
        throw_py_error();
      }
      begin_error = std::move(begun.error);
    }
    PyObject* value = value_kind_of(event) == EventValueKind::None ? nullptr : a.value;
    CodeMetadata* metadata = answer != nullptr ? recorded_metadata(answer) : nullptr;
    std::shared_ptr<CodeMetadata> owned;  // metadata the cache could not keep, held for the event
    if (answer == nullptr) metadata = m.resolve_code(a.code, owned);
    if (metadata == nullptr) return m.answers().switch_off(event, false);
    return answer_of(m, thread, *metadata, event,
                     record_event(m, thread, a.code, *metadata, nullptr, event, value, stack.roomy));
  });
  if (!done.stopped && begin_error && !done.to_raise) done.to_raise = std::move(begin_error);
  return answer_event(m, thread, event, a.code, source, token, std::move(done));
}

// Whether an event's offset is a compact non-negative int, as the interpreter gives it; its value
// is read only where it is used (`compact_offset`).
inline bool offset_is_compact(PyObject* offset) noexcept {
  return Py_TYPE(offset) == &PyLong_Type && compact_non_negative(offset);
}
inline std::int64_t compact_offset(PyObject* offset) noexcept {
  return static_cast<std::int64_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(offset)));
}

// The rest of an event the fast path handed to the event path, once it answered otherwise than
// recorded or not: as the recording step of `on_event` would have ended it. What the fast path had
// at hand is read again here from the callback's arguments (the interpreter's, alive until it
// answers), so that the fast path keeps few values alive across the event path (fewer registers to
// save on every event, in GCC 12's code).
[[gnu::cold]] [[gnu::noinline]] PyObject* after_fast_path(FrameEvent event, PyObject* self, PyObject* const* args,
                                                          CodeMetadata& metadata, std::uint64_t token,
                                                          EventOutcome outcome) noexcept {
  TarnMonitor& m = *monitor_of(self);  // kept alive by `self`, which the fast path holds
  PyObject* const code = args[0];
  const std::int64_t offset = compact_offset(args[1]);
  return guard([&]() -> PyObject* {
    ThreadContext& t = m.thread_context();  // the one the event path had: this thread's, made
    MonitoringKeySource source(code, event == FrameEvent::Unwind, offset);
    std::optional<OmittingValues> no_token;
    StepOutcome done =
        run_recording_step(m, no_token, [&]() -> Ref { return answer_of(m, t, metadata, event, outcome); });
    return answer_event(m, t, event, code, source, token, std::move(done));
  });
}

template <std::size_t N>
[[gnu::noinline]] PyObject* entry(const char* fname, const std::array<const char*, N>& names, FrameEvent event,
                                  PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* { return on_event(event, self, take_event_args(fname, names, args, nargs, kwnames)); });
}

// An event as the interpreter delivers it (arguments by position, a code object, a compact offset)
// of recorded code on the template path, on a thread with its context at hand, no hook bit, roomy
// stack: handed straight to the template path. Anything else takes `entry`, the general path.
template <FrameEvent E, std::size_t N>
[[gnu::always_inline]] inline PyObject* fast_event(const char* fname, const std::array<const char*, N>& names,
                                                   PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) noexcept {
  TarnMonitor* m = monitor_of(self);
  // No keywords and exactly N arguments, in one test.
  if ((reinterpret_cast<std::uintptr_t>(kwnames) | static_cast<std::uintptr_t>(nargs ^ static_cast<Py_ssize_t>(N))) !=
          0 ||
      m == nullptr) [[unlikely]] {
    return entry(fname, names, E, self, args, nargs, kwnames);
  }
  PyObject* const code = args[0];
  ThreadContext* t = m->fast_thread_context();
  // The recorder's closing word and the thread's hook byte in one test: a panic, a session
  // switch, an unknown frame layout or any hook bit takes the general path.
  if (Py_TYPE(code) != &PyCode_Type || !offset_is_compact(args[1]) || t == nullptr ||
      (m->status().fast_paths_closed() | t->hook_bits()) != 0 || !stack_is_roomy(t->guard(), stack_here())) [[unlikely]] {
    return entry(fname, names, E, self, args, nargs, kwnames);
  }
  void* const answer = m->code_answer(code, *t);
  if (answer == nullptr || answer == &kExcludedCodeAnswer || !static_cast<CodeMetadata*>(answer)->on_template_path())
      [[unlikely]] {
    return entry(fname, names, E, self, args, nargs, kwnames);
  }
  CodeMetadata& metadata = *static_cast<CodeMetadata*>(answer);
  PyObject* const value = N == 3 ? args[2] : nullptr;
  // Python code the record runs (a repr, a signal handler) may stop the recording and drop the
  // last reference to the monitor: kept alive until the callback has answered.
  Py_INCREF(self);
  const std::uint64_t token = m->answers().entry_token();
  PyObject* out;
  {
    MonitorSessions::InFlight in_flight(m->sessions(), disableable(E));
    const EventOutcome outcome = record_running_event<E>(*m, *t, code, metadata, value);
    if (outcome <= EventOutcome::NotRecorded) [[likely]] {
      out = Py_None;  // immortal: the reference the caller drops was never counted
    } else {
      out = after_fast_path(E, self, args, metadata, token, outcome);
    }
  }
  Py_DECREF(self);
  return out;
}

// The recording callback of kind `E`.
template <FrameEvent E>
PyObject* monitor_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fast_event<E>(event_kind(E).callback, kCallbackArgNames<E, false>, self, args, nargs, kwnames);
}

}  // namespace

constinit const std::array<EventCallbackMethod, kFrameEventKinds> kEventCallbackMethods =
    []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<EventCallbackMethod, kFrameEventKinds>{
          {{&monitor_event<frame_event(I)>, &call_direct<monitor_event<frame_event(I)>>}...}};
    }(std::make_index_sequence<kFrameEventKinds>{});

}  // namespace tarn
