// Object, dict, type and thread-state layouts that repr reuse and the value encoder read directly,
// an int's tag that the monitor's fast path tests, and the interpreter's functions without a public
// equivalent (CPython 3.15).
//
// Repr reuse runs only while the private layout is read (`private_layout_readable`: its snapshot is
// not taken otherwise), so its readers below have no public way of their own. The facts they rely
// on are pinned here, each checked on live objects by the import check (layout_check.cpp). The
// readers that a cache hit uses are inline below; the rest live in object_layout.cpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "binding/ref.hpp"
#include "interp/frame_layout.hpp"

namespace tarn {

// The word, or the 32-bit int, at `offset` bytes into `object` (the caller has checked that the
// object is that big).
inline std::uintptr_t word_at(const void* object, std::size_t offset) noexcept {
  return frame_layout::at<std::uintptr_t>(object, offset);
}
inline std::int32_t int32_at(const void* object, std::size_t offset) noexcept {
  return frame_layout::at<std::int32_t>(object, offset);
}

// ---- thread state ----

// Thread-state fields of the recursion bookkeeping (`PyThreadState`).
inline constexpr std::size_t kTstateHoldsGilOffset = 0x24;
inline constexpr std::size_t kTstateRecursionRemainingOffset = 0x34;
inline constexpr std::size_t kTstateRecursionLimitOffset = 0x38;
inline constexpr std::size_t kTstateRecursionHeadroomOffset = 0x3c;

// What is left of the thread's Python recursion budget.
inline std::int32_t recursion_remaining(PyThreadState* tstate) noexcept {
  return int32_at(tstate, kTstateRecursionRemainingOffset);
}

// The thread's own dict (borrowed), or null while it has none (the public interface would make it).
PyObject* thread_dict(PyThreadState* tstate) noexcept;

// Whether `tstate` has used its native stack up to within `margin` units of the limit.
bool reached_recursion_limit_with_margin(PyThreadState* tstate, int margin) noexcept;

// The calling thread's recursion fields hold what the interpreter says, and follow a limit change
// (the limit is always put back).
bool thread_state_recursion_fields_ok() noexcept;

// ---- objects ----

// The first word after a tuple getter's object header: the index of the item it reads.
inline Py_ssize_t tuplegetter_index(const void* getter) noexcept {
  return static_cast<Py_ssize_t>(word_at(getter, sizeof(PyObject)));
}

// The address of a Python function's vectorcall entry (a guard watches the word there).
inline const void* function_vectorcall_slot(PyObject* function) noexcept {
  return &reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
}
// The entry itself.
inline vectorcallfunc function_vectorcall(PyObject* function) noexcept {
  return reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
}

// The instance-dict slot of an object whose type has a dict offset (not a managed dict), or null.
PyObject** object_dict_slot(PyObject* object) noexcept;

// The frame-evaluation function a watch installs (`CallWatch`): it counts, and evaluates with the
// interpreter's own (frame_layout.cpp).
extern const _PyFrameEvalFunction counting_evaluator;

// Whether the interpreter evaluates frames with its own default evaluator (no other installed but
// a watch's, which only counts).
inline bool frames_evaluated_by_default() noexcept {
  const _PyFrameEvalFunction evaluator = _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get());
  return evaluator == _PyEval_EvalFrameDefault || evaluator == counting_evaluator;
}

// ---- types and ints (also on the public interfaces) ----

// What an attribute lookup on `type` finds along its method resolution order (borrowed, kept by a
// class dict), without running Python code or raising; null when nothing.
PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept;

// The bit length of an exact int's absolute value, or -1 when the interpreter raised (set).
std::int64_t int_bit_length(PyObject* value) noexcept;

// Whether an exact int is compact (at most one digit) and not negative, as the interpreter gives an
// instruction offset: one test of its tag (the public header's own reading of it), whose size bits
// count its digits and whose sign bits hold 1 - sign, 2 for a negative number.
inline bool compact_non_negative(PyObject* exact_int) noexcept {
  constexpr std::uintptr_t kCompact = (std::uintptr_t{2} << _PyLong_NON_SIZE_BITS) - 1;
  constexpr std::uintptr_t kNegative = 2;
  static_assert(_PyLong_SIGN_MASK == 3 && (kCompact & kNegative) == kNegative);
  return (reinterpret_cast<const PyLongObject*>(exact_int)->long_value.lv_tag & ~(kCompact & ~kNegative)) == 0;
}

// The value of an int of one positive digit below 128, or -1: read from its tag (ignoring the
// flag bit the interpreter's cached small ints carry) and its digit, the words the unstable
// interface's compact-value reader reads, with no sign arithmetic: the commonest ints cost two
// loads.
[[gnu::always_inline]] inline int small_positive_int(const PyLongObject* number) noexcept {
  static_assert(_PyLong_NON_SIZE_BITS == 3 && _PyLong_SIGN_MASK == 3, "an int's tag: sign, a flag bit, then size");
  constexpr std::uintptr_t kFlagBit = 4;
  constexpr std::uintptr_t kOnePositiveDigit = std::uintptr_t{1} << _PyLong_NON_SIZE_BITS;
  if ((number->long_value.lv_tag & ~kFlagBit) != kOnePositiveDigit) return -1;
  const auto digit = number->long_value.ob_digit[0];
  return digit < 128 ? static_cast<int>(digit) : -1;
}

// ---- dicts ----

// Kinds of a dict's key table.
inline constexpr std::uint8_t kDictKeysGeneral = 0;
inline constexpr std::uint8_t kDictKeysUnicode = 1;
inline constexpr std::uint8_t kDictKeysSplit = 2;

// The kind byte of an exact dict's key table.
std::uint8_t dict_keys_kind(PyObject* dict) noexcept;

// A dict whose values are split from its key table, or whose key table holds only str keys:
// looking a str up in it runs no Python code. `dict` must be a dict (or subclass) instance.
bool dict_keys_str_only(PyObject* dict) noexcept;

// The managed instance-dict slot of an object whose type has Py_TPFLAGS_MANAGED_DICT: the dict,
// or NULL while the interpreter keeps the attributes inline (borrowed).
PyObject* managed_dict(PyObject* object) noexcept;

// Inline instance values (classes flagged Py_TPFLAGS_INLINE_VALUES) follow the object's basic
// size: a capacity byte, a size byte, an embedded byte, a valid byte (cleared once a dict of other
// shape took the attributes over), then one value slot per entry of the class's shared key table
// (`ht_cached_keys`), NULL where the object has no such attribute. That table keeps its str keys
// in entries of {key, value} after its header and its index table, and only ever appends to them.
inline constexpr std::size_t kValuesCapacityOffset = 0;
inline constexpr std::size_t kValuesValidOffset = 3;
inline constexpr std::size_t kValuesSlotsOffset = 8;
inline constexpr std::size_t kKeysKindOffset = sizeof(Py_ssize_t) + 2;
inline constexpr std::size_t kKeysLog2IndexBytesOffset = sizeof(Py_ssize_t) + 1;
inline constexpr std::size_t kKeysEntriesCountOffset = 3 * sizeof(Py_ssize_t);
inline constexpr std::size_t kKeysIndicesOffset = 4 * sizeof(Py_ssize_t);
inline constexpr std::size_t kKeysEntrySize = 2 * sizeof(PyObject*);

// An object's inline values (its class has Py_TPFLAGS_INLINE_VALUES).
inline const unsigned char* inline_values(PyObject* object) noexcept {
  return reinterpret_cast<const unsigned char*>(object) + Py_TYPE(object)->tp_basicsize;
}
// Whether the values are in use (no dict of another shape took the attributes over).
inline bool values_valid(const unsigned char* values) noexcept { return values[kValuesValidOffset] != 0; }
// How many slots they have.
inline std::size_t values_capacity(const unsigned char* values) noexcept { return values[kValuesCapacityOffset]; }
// The word in slot `index` (the caller knows the values have that slot).
inline std::uintptr_t values_slot_word(const unsigned char* values, std::size_t index) noexcept {
  return word_at(values, kValuesSlotsOffset + index * sizeof(PyObject*));
}

// Slot `index` of inline values; NULL when they are not in use, have no such slot, or the slot is
// empty.
inline PyObject* values_slot(const unsigned char* values, std::size_t index) noexcept {
  if (!values_valid(values) || index >= values_capacity(values)) return nullptr;
  return reinterpret_cast<PyObject*>(values_slot_word(values, index));
}

// The value the object keeps in inline slot `index` (its class has Py_TPFLAGS_INLINE_VALUES).
inline PyObject* inline_value(PyObject* object, std::size_t index) noexcept {
  return values_slot(inline_values(object), index);
}

// Where a shared key table keeps the key of entry `index` (the caller knows it has that entry).
inline const void* shared_key_at(const void* keys, std::size_t index) noexcept {
  const std::size_t indices = std::size_t{1} << static_cast<const unsigned char*>(keys)[kKeysLog2IndexBytesOffset];
  return static_cast<const char*>(keys) + kKeysIndicesOffset + indices + index * kKeysEntrySize;
}

// The entry of `name` (by identity) in a class's shared key table, or -1.
std::ptrdiff_t shared_key_index(const void* keys, PyObject* name) noexcept;

// ---- what else the interpreter did ----

// What else the interpreter did while a call ran on the calling thread, as the interpreter itself
// shows it. `CallWatch` counts every Python frame the interpreter starts or resumes meanwhile, with
// a frame-evaluation function of this module's own installed for the call (the interpreter then
// evaluates every frame, calls between Python functions included, through it); the caller compares
// the count with the frames the call's own code starts. Beside Python code, the interpreter runs C
// code of its own accord: other threads (each switch of the interpreter lock between threads moves
// the lock's switch count), collections (each moves the collector's statistics sequence; they run
// finalisers, weak-reference callbacks and the collector's callbacks), and pending calls, which a
// watch holds off: it marks the interpreter's queue as being handled by the calling thread, so no
// thread takes a pending call up until the watch ends, and then signals the threads that will.
inline constexpr std::size_t kInterpGilOffset = 16;               // PyInterpreterState.ceval.gil
inline constexpr std::size_t kGilLastHolderOffset = 8;            // the lock's last holder
inline constexpr std::size_t kGilLockedOffset = 16;               // int, 1 while held
inline constexpr std::size_t kGilSwitchNumberOffset = 24;         // unsigned long
inline constexpr std::size_t kInterpGcStatsOffset = 7504;         // PyInterpreterState.gc.generation_stats
inline constexpr std::size_t kGcStatsUpdateSeqOffset = 1112;      // uint32, even between updates

// The interpreter lock's state and the collector's statistics of `tstate`'s interpreter.
inline const void* interpreter_gil(PyThreadState* tstate) noexcept {
  return reinterpret_cast<const void*>(word_at(tstate->interp, kInterpGilOffset));
}
inline const void* interpreter_gc_stats(PyThreadState* tstate) noexcept {
  return reinterpret_cast<const void*>(word_at(tstate->interp, kInterpGcStatsOffset));
}

// The positions of the interpreter's two pending-call queues (its own, which any of its threads
// runs, and the runtime's for the main thread): the layout check compares them as calls are queued.
struct PendingCalls {
  std::int32_t first[2] = {0, 0};
  std::int32_t next[2] = {0, 0};
  std::int32_t count[2] = {0, 0};
};

// Defined with the interpreter's private layout (frame_layout.cpp).
PendingCalls pending_calls_now(PyThreadState* tstate) noexcept;
// Queues `call` on the calling thread's interpreter's own queue (any of its threads runs it; the one
// holding the interpreter lock is signalled); false when the queue is full.
bool queue_interpreter_call(int (*call)(void*)) noexcept;

// Whether a watch on the calling thread would see everything that can run during a call started
// now, but for the call's own code (defined in frame_layout.cpp):
// - the thread is inside a tool's callback (the interpreter calls no monitoring, trace or profile
//   callback then; a recording's reprs run inside the recorder's own);
// - no C audit hook is installed, and each hook `sys.addaudithook` added is Python code as below
//   (its runs start frames);
// - no frame-evaluation function but the interpreter's own (or a watch's) is installed;
// - on the main thread, which runs Python-level signal handlers, each installed handler is a Python
//   function, a method of one or a `partial` (of type `partial`, asyncio's runner installs one) of
//   either, whose runs start frames, or `harmless` (the default SIGINT handler's C function, which
//   only raises KeyboardInterrupt: a repr it interrupts fails).
bool watchable(PyThreadState* tstate, PyCFunction harmless, PyTypeObject* partial) noexcept;

// The audit hooks installed now, as one count: those `sys.addaudithook` added to the calling
// thread's interpreter, or UINT64_MAX once a C hook is installed (no watch ever sees one run).
// Hooks are only ever added, so an equal count means that none was added since.
std::uint64_t audit_hooks_installed(PyThreadState* tstate) noexcept;

// A watch over one call on the calling thread (which holds the interpreter lock throughout).
// Watches nest on one thread; the outermost installs the counting function and holds the pending
// calls off. Opening one runs no Python code and never lets the interpreter lock go.
class CallWatch {
 public:
  // Opens the watch, unless another thread is running pending calls now or another frame-evaluation
  // function is installed (`open()` is then false, and nothing is held off).
  explicit CallWatch(PyThreadState* tstate) noexcept;
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch() { end(); }

  bool open() const noexcept { return open_; }

  struct Seen {
    std::uint64_t frames = 0;  // Python frames started or resumed, on any thread
    bool others = false;       // another thread ran, a collection ran, or the counting was undone
  };
  // Ends the watch (when open) and answers what it saw.
  Seen end() noexcept;

 private:
  PyThreadState* tstate_;
  std::uintptr_t switches_ = 0;
  std::uint32_t collections_ = 0;
  std::uint64_t frames_ = 0;
  bool open_ = false;
  bool holds_pending_ = false;  // this watch marked the pending calls as handled
  bool counts_ = false;         // this watch installed the counting function
};

// The Python-level handler of signal `signum` as the interpreter keeps it (borrowed; not callable
// for the default and ignoring ones), or null (frame_layout.cpp).
PyObject* python_signal_handler(int signum) noexcept;

// Iterates a set's entries like PyDict_Next (borrowed keys); false at the end.
bool set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) noexcept;

// The running interpreter's own tables of its bytecode, as the repr classifier decodes code with
// them (frame_layout.cpp). A new dict: "opname" (a name for each of the 256 opcodes, "<n>" where
// there is none), "hasarg", "hasconst" and "hasname" (frozensets of opcodes), "caches" (the cache
// units after each opcode), "extended_arg" (its opcode), "common_constants" (what
// LOAD_COMMON_CONSTANT loads, by argument), "binary_ops" (the operator of each BINARY_OP argument)
// and "version" (major, minor), read from the interpreter itself, never from a module the program
// may have changed. Throws PyErrSet.
Ref interpreter_bytecode_tables();

}  // namespace tarn
