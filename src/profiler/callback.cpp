// The profile function: the interpreter calls it for every profile event of a thread it is
// installed on. Calls and returns of the program's own code become frame records; plugins turn
// matching calls into records of their own; every error is either logged (the program goes on
// undisturbed) or passed on to the program as if the function had raised it.
//
// Excluded code (the library, most events) is dismissed by one lookup in its code object's slot,
// before any lock: the profile hook cannot switch an event off where it happens.
#include <exception>
#include <utility>

#include "binding/guard.hpp"
#include "profiler/profiler.hpp"
#include "recorder/failures.hpp"
#include "recorder/template_path.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {
namespace {

// The one-line warning of an error that must not reach the program, then the event it met.
constexpr const char* kEventWarning =
    "Tarn hit an unexpected exception in its native code.\n"
    "    co_filename: %s\n"
    "    co_name: %s\n"
    "    event: %s\n"
    "    frame locals: %s\n";

// dict(frame.f_locals), or "<unavailable: <error>>" when that fails.
Ref frame_locals_for_warning(PyObject* frame) noexcept {
  Ref locals = Ref::steal(PyObject_GetAttrString(frame, "f_locals"));
  Ref copy = locals ? Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), locals.get())) : Ref();
  if (copy) return copy;
  PendingError failure = PendingError::fetch();
  const std::string text = "<unavailable: " + (failure ? display_error(failure.get()) : std::string("unknown")) + ">";
  Ref out = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!out) PyErr_Clear();
  return out;
}

// The profile function's answer to what the event path answered: 0, or -1 with the error set for
// the program. A panic is thrown on to the callback's panic arm.
int answer(ThreadContext& t, EventOutcome outcome) {
  if (outcome == EventOutcome::ErrorToProgram) return -1;
  if (outcome == EventOutcome::Panicked) std::rethrow_exception(t.take_event_fault());
  return 0;
}

}  // namespace

void TarnProfiler::log_event_error(PyObject* error, PyObject* frame, FrameEvent event,
                                   const CodeMetadata& metadata) noexcept {
  ErrorSetAside aside;
  Ref locals = frame != nullptr ? frame_locals_for_warning(frame) : Ref();
  const std::string_view co_filename = metadata.filename;
  const std::string_view co_name = metadata.co_name;
  const std::string_view word = event_name(event);
  Ref args = Ref::steal(Py_BuildValue("(ss#s#s#O)", kEventWarning, co_filename.data(),
                                      static_cast<Py_ssize_t>(co_filename.size()), co_name.data(),
                                      static_cast<Py_ssize_t>(co_name.size()), word.data(),
                                      static_cast<Py_ssize_t>(word.size()),
                                      locals ? locals.get() : Py_None));
  if (args) {
    log_warning(args.get(), error);
  } else {
    PyErr_Clear();
    log_warning_text(kEventWarning, error);
  }
}

void stop_profiling_current_thread(PyObject* obj) noexcept {
  Ref keep = Ref::incref(obj);  // the hook's reference may be the last one
  ErrorSetAside aside;
  PyEval_SetProfile(nullptr, nullptr);
}

int noop_profile(PyObject*, PyFrameObject*, int, PyObject*) noexcept { return 0; }

namespace {

// Runs an event's `body` (answering 0, or -1 with the error set for the program) with the callback's
// error arms: the omit-values flag put back from `token`, an error outside the event's own rules
// logged (or passed on when it must reach the program), the first panic reported and tracing
// stopped.
template <class Body>
int guarded(TarnProfiler& p, PyObject* obj, std::optional<OmittingValues>& token, Body&& body) noexcept {
  std::exception_ptr panic_payload;
  int result = 0;
  {
    RestoreOmitting restore(token);
    try {
      result = body();
    } catch (const PyErrSet&) {
      // Only a lock re-entered from a signal handler or finaliser raises outside the event's own
      // rules; it is logged like any error that must not reach the program.
      PendingError error = PendingError::fetch();
      if (reaches_program(error.get())) {
        error.restore();
        return -1;
      }
      p.log_error(error.get());
      return 0;
    } catch (const std::bad_alloc&) {
      warn_record_left_out_once();  // no memory for what recording needed: not an internal fault
      return 0;
    } catch (...) {
      panic_payload = std::current_exception();
    }
  }
  if (panic_payload) {
    // The first panic is reported; tracing stops on this thread now and on every other thread at
    // its next event.
    PyErr_Clear();
    if (!p.mark_panicked()) report_panic(std::move(panic_payload));
    stop_profiling_current_thread(obj);
    return 0;
  }
  return result;
}

// Everything past the fast exits of `profile_callback`: kept out of line, so that the exits (most
// events) pay for no more than they use. `t` is the calling thread's context and `answer` what the
// code object's slot holds, when the fast exits found them.
[[gnu::noinline]] int profile_event(PyObject* obj, PyObject* frame, TarnProfiler* p, ThreadContext* t, PyObject* code,
                                    void* cached, FrameEvent event, PyObject* arg) noexcept {
  if (obj == nullptr || Py_TYPE(obj) != tarn_profiler_type()) {
    PyErr_Format(PyExc_TypeError, "the profile function's object must be a TarnProfiler, not %.200s",
                 obj == nullptr ? "NULL" : Py_TYPE(obj)->tp_name);
    return -1;
  }
  if (p == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "TarnProfiler was released by the garbage collector");
    return -1;
  }
  if (frame == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the profile function was called without a frame");
    return -1;
  }
  if (arg == nullptr) arg = Py_None;
  if (p->status().panicked()) {
    stop_profiling_current_thread(obj);
    return 0;
  }
  // Python code this event runs (a repr, a signal handler) may remove the profile function and drop
  // the last reference to the profiler: the callback keeps it alive until it has answered.
  const Ref keep = Ref::incref(obj);
  std::optional<OmittingValues> token;
  return guarded(*p, obj, token, [&]() -> int {
    if (t == nullptr) t = &p->thread_context();
    const std::uint64_t fkey = frame_key(frame);  // the stack guard's
    StackCheck stack = check_stack_with(t->guard(), event == FrameEvent::Call ? StackEvent::Push : StackEvent::Pop,
                                        fkey, nullptr);
    token = std::move(stack.token);
    if (stack.decision == StackDecision::Skip) {
      p->note_stack_skip();
      return 0;
    }
    if (stack.decision == StackDecision::RecordWithoutValues) arg = Py_None;
    std::shared_ptr<CodeMetadata> owned;  // metadata the cache could not keep, held for the event
    CodeMetadata* metadata = cached != nullptr ? recorded_metadata(cached) : p->resolve_code(code, owned);
    if (metadata == nullptr) {
      // A call that will not be recorded leaves no stack-guard entry behind.
      if (event == FrameEvent::Call && !t->guard().entries.empty()) forget_entry(fkey);
      return 0;
    }
    PyObject* const value = event == FrameEvent::Call ? nullptr : arg;
    return answer(*t, record_event(*p, *t, code, *metadata, frame, event, value, stack.roomy));
  });
}

// The rest of an event the fast path handed to the event path, once it answered otherwise than
// recorded or not: as `profile_event` would have ended it.
[[gnu::cold]] [[gnu::noinline]] int after_fast_path(PyObject* obj, TarnProfiler& p, ThreadContext& t,
                                                    EventOutcome outcome) noexcept {
  std::optional<OmittingValues> no_token;
  return guarded(p, obj, no_token, [&]() -> int { return answer(t, outcome); });
}

// Every event the fast path below does not take: the profiler unusable or panicked, no frame, the
// thread's context not at hand, a hook bit or the writer's circuit set.
[[gnu::noinline]] int general_event(PyObject* obj, PyFrameObject* frame_object, FrameEvent event,
                                    PyObject* arg) noexcept {
  PyObject* frame = reinterpret_cast<PyObject*>(frame_object);
  TarnProfiler* p = profiler_of(obj);  // checks the object's type before anything is read through it
  PyObject* code = nullptr;
  if (p != nullptr && frame != nullptr && !p->status().panicked()) {
    ThreadContext* t = p->cached_thread_context();
    if (t == nullptr) [[unlikely]] {
      try {
        t = &p->thread_context();
      } catch (...) {
        // Handled by profile_event.
      }
    }
    if (t != nullptr && ((t->hook_bits() & (HOOK_WORKER | HOOK_SAVING)) != 0 || writer_circuit_flag())) return 0;
    InterpreterFrame* running;
    code = frame_code(frame_object, running);
    if (t != nullptr) {
      void* cached = p->code_answer(code, *t);
      if (cached == &kExcludedCodeAnswer) return 0;
      return profile_event(obj, frame, p, t, code, cached, event, arg);
    }
  }
  if ((hook_state() & (HOOK_WORKER | HOOK_SAVING)) != 0 || writer_circuit_flag()) return 0;
  return profile_event(obj, frame, p, nullptr, code, nullptr, event, arg);
}

// One event kind's fast path: each kind's value is known where it is handed on.
template <FrameEvent E>
[[gnu::noinline]] int profile_event_of(PyObject* obj, PyFrameObject* frame_object, PyObject* arg) noexcept {
  TarnProfiler* p = profiler_of(obj);  // checks the object's type before anything is read through it
  // The one context fetch of the event: the thread's context, which also holds where its hook
  // state is. The profiler's closing word and the thread's hook bits in one test.
  ThreadContext* t = p != nullptr ? p->fast_thread_context() : nullptr;
  if (t == nullptr || frame_object == nullptr ||
      (p->status().fast_paths_closed() | (t->hook_bits() & (HOOK_WORKER | HOOK_SAVING))) != 0 || writer_circuit_flag())
      [[unlikely]] {
    return general_event(obj, frame_object, E, arg);
  }
  PyObject* frame = reinterpret_cast<PyObject*>(frame_object);
  InterpreterFrame* running;
  PyObject* const code = frame_code(frame_object, running, true);  // the fast paths are open: the layout is known
  void* const cached = p->code_answer(code, *t);
  if (cached == &kExcludedCodeAnswer) return 0;
  // Recorded code on the template path, a roomy stack: straight to it (which tells whether the
  // event is the frame's own).
  if (cached != nullptr && running != nullptr && static_cast<CodeMetadata*>(cached)->on_template_path() &&
      stack_is_roomy(t->guard(), stack_here())) [[likely]] {
    CodeMetadata& metadata = *static_cast<CodeMetadata*>(cached);
    // Python code the record runs may remove the profile function and drop the last reference to
    // the profiler: kept alive until the callback has answered.
    Py_INCREF(obj);
    PyObject* const value = E == FrameEvent::Call ? nullptr : arg != nullptr ? arg : Py_None;
    const EventOutcome outcome = record_given_event<E>(*p, *t, code, metadata, running, value);
    const int out = outcome <= EventOutcome::NotRecorded ? 0 : after_fast_path(obj, *p, *t, outcome);
    Py_DECREF(obj);
    return out;
  }
  return profile_event(obj, frame, p, t, code, cached, E, arg);
}

}  // namespace

int profile_callback(PyObject* obj, PyFrameObject* frame_object, int what, PyObject* arg) noexcept {
  if (what == PyTrace_CALL) return profile_event_of<FrameEvent::Call>(obj, frame_object, arg);
  if (what == PyTrace_RETURN) return profile_event_of<FrameEvent::Return>(obj, frame_object, arg);
  return 0;
}

}  // namespace tarn
