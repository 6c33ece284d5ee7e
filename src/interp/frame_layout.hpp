// Reads of the interpreter's private frame, code and thread-state layout (CPython 3.15): every
// private field the module reads is named in frame_layout.cpp, the one unit that includes the
// interpreter's internal headers, and every layout fact other units rely on is a constant here,
// pinned there by a compile-time check and checked on a live frame at import (layout_check.cpp).
// While the private layout is not read (`private_layout_readable`), every function answers
// "unknown" (or no answer), so callers take the public interfaces.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "binding/ref.hpp"
#include "interp/layout.hpp"

namespace tarn {

namespace frame_layout {
// The value of type T at `offset` bytes into `base`: the one way every reader here reads a field.
template <class T>
[[gnu::always_inline]] inline T at(const void* base, std::size_t offset) noexcept {
  T value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}
}  // namespace frame_layout

// The frame object's own stored line (set by tracers and debuggers; 0 when none).
int frame_stored_lineno(PyFrameObject* frame) noexcept;

// A new dictionary of the frame's locals read straight from its fast locals; no answer (empty
// Ref, no error set) when the frame does not qualify; throws PyErrSet on an interpreter error.
Ref fast_locals_dict(PyObject* frame);

// ---- the interpreter's own frame stack ----

// An interpreter frame (opaque outside frame_layout.cpp).
struct InterpreterFrame;

// Byte offsets of a frame object's interpreter frame and of an interpreter frame's executable
// reference (pinned in frame_layout.cpp): a profile event reads its code inline.
inline constexpr std::size_t kFrameObjectFrameOffset = 24;
inline constexpr std::size_t kFrameExecutableOffset = 0;
// Byte offsets in a thread state of its eval breaker word and of the remote debugger's pending-call
// flag, and the breaker's event bits (pinned in frame_layout.cpp): read inline before every
// native repr.
inline constexpr std::size_t kThreadEvalBreakerOffset = 24;
inline constexpr std::size_t kThreadDebuggerPendingOffset = 344;
inline constexpr std::uintptr_t kEvalEventsMask = 0xff;

// The calling thread's state, for reads through the known layout: null when the layout is not read
// or the thread has none.
[[gnu::always_inline]] inline PyThreadState* known_thread_state() noexcept {
  return private_layout_readable() ? PyThreadState_GetUnchecked() : nullptr;
}

// Whether PyErr_CheckSignals may run Python code on the thread of `tstate` (the calling thread's,
// as `known_thread_state` gives it) now: a signal, a garbage collection, a pending call or a remote
// debugger's script is due. True for null (the private layout is not read).
[[gnu::always_inline]] inline bool python_due_at_signal_check(PyThreadState* tstate) noexcept {
  if (tstate == nullptr) return true;
  const char* const base = reinterpret_cast<const char*>(tstate);
  const std::uintptr_t breaker =
      __atomic_load_n(reinterpret_cast<const std::uintptr_t*>(base + kThreadEvalBreakerOffset), __ATOMIC_RELAXED);
  const int pending = frame_layout::at<int>(base, kThreadDebuggerPendingOffset);
  return (breaker & kEvalEventsMask) != 0 || pending != 0;
}
inline bool python_due_at_signal_check() noexcept { return python_due_at_signal_check(known_thread_state()); }
// The code a frame object runs (borrowed) through the public interface.
PyObject* frame_code_slowly(PyFrameObject* frame) noexcept;
// Its first fast local, borrowed; null when unset or not an object.
PyObject* frame_first_local(InterpreterFrame* frame) noexcept;
// The frame object made for it, if any (borrowed).
PyFrameObject* frame_object_of(InterpreterFrame* frame) noexcept;

// What a frame's line is read from.
struct FrameLineFacts {
  int lasti;           // offset in bytes of its instruction; negative before it started
  int stored_lineno;   // the line its frame object holds of its own, 0 without one
};

// What the template path reads of a running interpreter frame and of the frame below it, in one
// call. What the caller runs and its line facts are read only when asked for (`caller_line`): a
// leaving event takes its call site from its entry, so it rarely needs them. The caller's line
// facts are valid only when `caller_line_read` (read when asked for and `caller_executable` is a
// code object).
struct RunningFrameFacts {
  PyObject* executable;         // what it runs (borrowed)
  PyObject* globals;            // borrowed
  InterpreterFrame* caller;     // the frame below it on the thread's chain, or null
  PyObject* caller_executable;  // what that runs (borrowed), or null; read when asked for only
  FrameLineFacts line;
  FrameLineFacts caller_line;
  bool caller_line_read;
  // Its fast locals' words as `fast_locals_words` gives them, or null: not read that way (valid
  // until Python code runs, which may give its frame object locals of its own).
  const std::uintptr_t* locals;
  // The calling thread's state as `known_thread_state` gives it: set by `read_event_frame` only.
  PyThreadState* thread;
};
void read_running_frame(InterpreterFrame* frame, RunningFrameFacts& out, bool caller_line = true) noexcept;
// The interpreter's line of the frame; negative when it has none.
int frame_interpreter_line(InterpreterFrame* frame) noexcept;
// Its frame object (a new reference), made when it has none; null with an error set on failure.
PyObject* frame_object_new_ref(InterpreterFrame* frame) noexcept;
// Copies the frame's fast locals (borrowed; null for an empty slot) into out[0..n) when its locals
// can be read straight from it: it runs `code` (which has n fast locals) and no value was written
// through f_locals under a name the code does not have. Answers how many are set, or -1 otherwise.
Py_ssize_t read_fast_locals(InterpreterFrame* frame, PyObject* code, PyObject** out, Py_ssize_t n) noexcept;

// The words of the frame's fast locals (the interpreter's stack references, each decoded by
// `fast_local`) when its locals can be read straight from it, as for `read_fast_locals`; null
// otherwise.
const std::uintptr_t* fast_locals_words(InterpreterFrame* frame, PyObject* code, Py_ssize_t n) noexcept;
// What a stack reference word holds (the layout pinned in frame_layout.cpp): its low bit marks a
// reference it does not count, the next one a tagged int or an invalid word; the empty word is 1.
inline constexpr std::uintptr_t kStackRefUncounted = 1;
inline constexpr std::uintptr_t kStackRefNotObject = 2;
// The object the word holds (borrowed); null for an empty slot or a word that holds no object.
inline PyObject* fast_local(std::uintptr_t word) noexcept {
  return (word & kStackRefNotObject) != 0 ? nullptr : reinterpret_cast<PyObject*>(word & ~kStackRefUncounted);
}

// The interpreter frame behind a frame object; null when it has none or the private layout is not read.
// `layout_known`: the caller has seen that the layout is known, which is not asked again.
inline InterpreterFrame* interpreter_frame(PyFrameObject* frame, bool layout_known = false) noexcept {
  if (!(layout_known || private_layout_readable()) || frame == nullptr) return nullptr;
  return frame_layout::at<InterpreterFrame*>(frame, kFrameObjectFrameOffset);
}
// What it runs (a code object, or None for the interpreter's own entry frames), borrowed; null
// when its reference holds no object.
inline PyObject* frame_executable(InterpreterFrame* frame) noexcept {
  return fast_local(frame_layout::at<std::uintptr_t>(frame, kFrameExecutableOffset));
}
// The code object a frame object runs (borrowed), read from its interpreter frame, which `running`
// is set to (null: none, or the private layout is not read; then the public interface answers).
// `layout_known` as for `interpreter_frame`.
inline PyObject* frame_code(PyFrameObject* frame, InterpreterFrame*& running, bool layout_known = false) noexcept {
  running = interpreter_frame(frame, layout_known);
  if (running != nullptr) {
    PyObject* code = frame_executable(running);
    if (code != nullptr && PyCode_Check(code)) return code;
  }
  return frame_code_slowly(frame);
}

// The fast-locals names (a tuple, borrowed), kinds (`n` bytes) and count of an optimised code object.
struct FastLocals {
  PyObject* names;
  const unsigned char* kinds;
  Py_ssize_t n;
};
// Nothing when the code is not optimised or the private layout is not read.
std::optional<FastLocals> code_fast_locals(PyObject* code) noexcept;
inline constexpr std::uint8_t kFastLocal = 0x20;  // a local variable's slot
inline constexpr std::uint8_t kFastCell = 0x40;   // a cell variable's slot (holds its cell)
inline constexpr std::uint8_t kFastFree = 0x80;   // a free variable's slot
// Whether a slot of that kind is a local variable's; a cell variable's; holds a cell (a cell
// variable's or a free variable's).
inline bool kind_is_local(std::uint8_t kind) noexcept { return (kind & kFastLocal) != 0; }
inline bool kind_is_cell(std::uint8_t kind) noexcept { return (kind & kFastCell) != 0; }
inline bool kind_holds_cell(std::uint8_t kind) noexcept { return kind == kFastFree || kind_is_cell(kind); }

// ---- code objects ----

// Byte offsets in a code object: file name, name, qualified name and line table in consecutive
// words from here (the locals-plus names and kinds in the two words before); the weak-reference
// list; the monitoring data; and the fixed size. Byte offsets in the code's monitoring data.
inline constexpr std::size_t kCodeFileNameOffset = 112;
inline constexpr std::size_t kCodeWeakListOffset = 144;
inline constexpr std::size_t kCodeMonitoringOffset = 176;
inline constexpr std::size_t kCodeBasicSize = 208;
inline constexpr std::size_t kMonitoringLinesOffset = 104;
inline constexpr std::size_t kMonitoringLineToolsOffset = 112;

// The line-table probe's reads of its own probe code object. False when the private layout is not
// read.
// Its file name, name, qualified name and line table are in their words.
bool code_names_in_place(PyObject* code);  // throws PyErrSet
// Its weak-reference list is in its word, and the next four words are empty, before a weak
// reference is made to it, with it, and once it is gone. Throws PyErrSet.
bool code_weak_list_in_place(PyObject* code);
// Its monitoring data is present (its local events were set), says whether per-line
// instrumentation is (`lines`), and holds these tool bytes for the two events.
bool code_monitoring_is(PyObject* code, bool lines, int start_event, std::uint8_t start_tools, int line_event,
                        std::uint8_t line_tools) noexcept;

// The construction walk's reads of code objects, by word index: the index of a code object's
// name, found in two live code objects by `code_name_word` (0: not found, or the private layout is
// not read), then its name and its locals-plus names and kinds in any code object (surely one).
std::size_t code_name_word(PyObject* code, PyObject* filename, PyObject* name, PyObject* qualname,
                           Py_ssize_t varnames, PyObject* first_varname) noexcept;
inline PyObject* code_name_at(PyObject* code, std::size_t name_word) noexcept {
  return reinterpret_cast<PyObject* const*>(code)[name_word];
}
inline PyObject* code_local_names_at(PyObject* code, std::size_t name_word) noexcept {
  return code_name_at(code, name_word - 3);
}
inline PyObject* code_local_kinds_at(PyObject* code, std::size_t name_word) noexcept {
  return code_name_at(code, name_word - 2);
}

// Whether the instruction at `offset` (bytes) lies in the prefix of `code`: no unit up to and
// including it is `RETURN_GENERATOR` or a `RESUME` whose argument is not 4. The opcodes are this
// interpreter's own: nothing is imported, and no module the program may change is asked. False when
// the bytecode cannot be read or the offset lies past it. Never fails.
bool before_first_resume(PyObject* code, std::int64_t offset) noexcept;

// ---- the template path's frame reads, inline through pinned offsets ----

// Byte offsets in a thread state, an interpreter frame, a frame object and a code object, and the
// frame owners' values (pinned in frame_layout.cpp): every event reads its frame with them,
// without a call.
namespace frame_layout {
inline constexpr std::size_t kThreadCurrentFrame = 72;
inline constexpr std::size_t kPrevious = 8;
inline constexpr std::size_t kGlobals = 24;
inline constexpr std::size_t kFrameObject = 48;
inline constexpr std::size_t kInstrPtr = 56;
inline constexpr std::size_t kOwner = 74;
inline constexpr std::size_t kLocalsPlus = 80;
inline constexpr std::size_t kFrameObjectLineno = 40;
inline constexpr std::size_t kFrameObjectExtraLocals = 48;
inline constexpr std::size_t kCodeFirstTraceable = 192;
inline constexpr std::size_t kCodeUnit = 2;  // bytes of an instruction's code unit
inline constexpr char kOwnedByGenerator = 1;
inline constexpr char kOwnedByInterpreter = 3;  // and above: the interpreter's own entry frames

// A running frame's code: its executable reference always holds the object itself.
[[gnu::always_inline]] inline const char* running_code(const void* f) noexcept {
  return reinterpret_cast<const char*>(at<std::uintptr_t>(f, kFrameExecutableOffset) & ~kStackRefUncounted);
}
[[gnu::always_inline]] inline void line_facts_of(const void* f, const char* code, FrameLineFacts& out) noexcept {
  // The instruction pointer and the code's first unit are whole code units apart: their distance
  // in bytes is the instruction's offset as it is, with no division to round it to a unit. Before
  // the first instruction it is negative (one unit before it), which every reader takes as it
  // takes -1.
  out.lasti = static_cast<int>(at<const char*>(f, kInstrPtr) - (code + kCodeBasicSize));
  const void* const frame_object = at<const void*>(f, kFrameObject);
  out.stored_lineno = frame_object != nullptr ? at<int>(frame_object, kFrameObjectLineno) : 0;
}
// The frame's fast-locals words, or null when values written through f_locals under names the
// code lacks live in its frame object's extra dict (such a frame goes through the interpreter).
[[gnu::always_inline]] inline const std::uintptr_t* locals_words_without_extras(const void* f) noexcept {
  const void* const frame_object = at<const void*>(f, kFrameObject);
  if (frame_object != nullptr && at<const void*>(frame_object, kFrameObjectExtraLocals) != nullptr) return nullptr;
  return reinterpret_cast<const std::uintptr_t*>(static_cast<const char*>(f) + kLocalsPlus);
}
// Whether the frame has not reached its first traceable instruction (or is the interpreter's own).
[[gnu::always_inline]] inline bool incomplete(const void* f) noexcept {
  const char owner = at<char>(f, kOwner);
  if (owner >= kOwnedByInterpreter) return true;
  if (owner == kOwnedByGenerator) return false;
  const char* const code = running_code(f);
  const char* const first = code + kCodeBasicSize + kCodeUnit * static_cast<std::size_t>(at<int>(code, kCodeFirstTraceable));
  return at<const char*>(f, kInstrPtr) < first;
}
// The facts of the running frame `f`.
[[gnu::always_inline]] inline void read_facts(void* f, RunningFrameFacts& out, bool caller_line) noexcept {
  const char* const code = running_code(f);
  out.executable = reinterpret_cast<PyObject*>(const_cast<char*>(code));
  out.globals = at<PyObject*>(f, kGlobals);
  line_facts_of(f, code, out.line);
  // As fast_locals_words, whose other checks the template path has made: its code is this frame's.
  out.locals = locals_words_without_extras(f);
  void* const below = at<void*>(f, kPrevious);
  out.caller = static_cast<InterpreterFrame*>(below);
  if (!caller_line) return;
  out.caller_executable = nullptr;
  out.caller_line_read = false;
  if (below != nullptr && at<char>(below, kOwner) < kOwnedByInterpreter) {
    PyObject* executable = fast_local(at<std::uintptr_t>(below, kFrameExecutableOffset));
    if (executable != nullptr && PyCode_Check(executable)) {
      out.caller_executable = executable;
      line_facts_of(below, reinterpret_cast<const char*>(executable), out.caller_line);
      out.caller_line_read = true;
    }
  }
}
// The calling thread's newest frame that has started (its thread state `tstate`), or null.
[[gnu::always_inline]] inline void* first_complete(PyThreadState* tstate) noexcept {
  void* f = at<void*>(tstate, kThreadCurrentFrame);
  while (f != nullptr && incomplete(f)) f = at<void*>(f, kPrevious);
  return f;
}
}  // namespace frame_layout

// Whether the code carries per-line monitoring instrumentation now (either line table of its
// monitoring data is present). Its monitoring data is compared on a live code object only by the
// line-table probe (frames/line_probe.hpp), which instruments one with a monitoring tool of its
// own: ask only once native line reading is allowed, which is once that probe has passed.
[[gnu::always_inline]] inline bool code_has_line_instrumentation(const void* code) noexcept {
  const void* const data = frame_layout::at<const void*>(code, kCodeMonitoringOffset);
  return data != nullptr && (frame_layout::at<const void*>(data, kMonitoringLinesOffset) != nullptr ||
                             frame_layout::at<const void*>(data, kMonitoringLineToolsOffset) != nullptr);
}

// The calling thread's running frame: its newest interpreter frame that has started (the one
// PyEval_GetFrame would give), without making a frame object for it; null when it has none or the
// private layout is not read. Needs the interpreter lock.
[[gnu::always_inline]] inline InterpreterFrame* current_interpreter_frame() noexcept {
  PyThreadState* const tstate = known_thread_state();
  if (tstate == nullptr) return nullptr;
  return static_cast<InterpreterFrame*>(frame_layout::first_complete(tstate));
}

// Whether a frame that has not started yet stands above `frame` on the calling thread's chain (a
// generator expression whose argument failed to iterate): an event handed to `frame` then belongs
// to that frame, not to `frame`. False when the private layout is not read.
// `tstate` is the calling thread's state as `known_thread_state` gives it.
[[gnu::always_inline]] inline bool unstarted_frame_above(PyThreadState* tstate, InterpreterFrame* frame) noexcept {
  if (tstate == nullptr) return false;
  for (void* f = frame_layout::at<void*>(tstate, frame_layout::kThreadCurrentFrame); f != nullptr;
       f = frame_layout::at<void*>(f, frame_layout::kPrevious)) {
    if (f == frame) return false;
    // the interpreter's own entry frames
    if (frame_layout::at<char>(f, frame_layout::kOwner) >= frame_layout::kOwnedByInterpreter) continue;
    return frame_layout::incomplete(f);
  }
  return false;
}

// The frame an event is for, with `out` read of it: `given` (a profile event's frame) unless a
// frame that has not started yet stands above it (then `out.executable` is null: the event is that
// frame's); with `given` null, the calling thread's running frame (as `current_interpreter_frame`).
// Null when the private layout is not read, the thread has no state or there is no running frame
// (`out.thread`, set in any case, is not null whenever a frame is answered).
// `layout_known`: the caller has seen that the layout is known, which is not asked again.
// `newest_started`: with `given` null, the thread's newest frame has started, which is not asked
// again: an event the interpreter delivers from an instruction its frame runs, at or after its
// first, or one Python code hands over itself (from a frame that has started).
[[gnu::always_inline]] inline InterpreterFrame* read_event_frame(InterpreterFrame* given, RunningFrameFacts& out,
                                                                 bool caller_line, bool layout_known,
                                                                 bool newest_started) noexcept {
  PyThreadState* const tstate = out.thread = layout_known ? PyThreadState_GetUnchecked() : known_thread_state();
  // A frame is answered only with the thread's state: the record writer reads it with no test.
  if (tstate == nullptr) return nullptr;
  if (given == nullptr) {
    auto* const running = static_cast<InterpreterFrame*>(
        newest_started ? frame_layout::at<void*>(tstate, frame_layout::kThreadCurrentFrame)
                       : frame_layout::first_complete(tstate));
    if (running != nullptr) frame_layout::read_facts(running, out, caller_line);
    return running;
  }
  // A given frame was read through the known layout.
  if (unstarted_frame_above(tstate, given)) {
    out.executable = nullptr;
  } else {
    frame_layout::read_facts(given, out, caller_line);
  }
  return given;
}

// What a running frame's line is read from.
[[gnu::always_inline]] inline void read_line_facts(InterpreterFrame* frame, FrameLineFacts& out) noexcept {
  frame_layout::line_facts_of(frame, frame_layout::running_code(frame), out);
}
// The frame below `frame` on the same thread; null at the bottom. Inline: the construction walk
// takes it once per frame of the chain.
[[gnu::always_inline]] inline InterpreterFrame* previous_frame(InterpreterFrame* frame) noexcept {
  return frame_layout::at<InterpreterFrame*>(frame, frame_layout::kPrevious);
}

// Whether `frame` is `from` or one of its callers on the same thread's frame chain (compared by
// address only, so `frame` may be a frame that has ended: it is never read).
[[gnu::always_inline]] inline bool frame_in_chain(InterpreterFrame* from, const InterpreterFrame* frame) noexcept {
  for (const void* f = from; f != nullptr; f = frame_layout::at<const void*>(f, frame_layout::kPrevious)) {
    if (f == frame) return true;
  }
  return false;
}

}  // namespace tarn
