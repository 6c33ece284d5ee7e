// Interpreter layouts that repr reuse reads directly (CPython 3.15).
//
// Public structures are read through their declared members, each offset pinned below. The few
// facts that only the interpreter's private headers define (the dict-keys kind byte, the managed
// instance-dict slot, inline instance values and shared key tables, and two functions the
// interpreter exports without a public declaration) are known only to this unit; the start-up
// probe checks each of them on the running interpreter before anything relies on it. The readers
// that a cache hit uses are inline below; the rest live in interp.cpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::repr_reuse {

// Thread-state fields of the recursion bookkeeping (public `PyThreadState`).
inline constexpr std::size_t kTstateHoldsGilOffset = 0x24;
inline constexpr std::size_t kTstateRecursionRemainingOffset = 0x34;
inline constexpr std::size_t kTstateRecursionLimitOffset = 0x38;
inline constexpr std::size_t kTstateRecursionHeadroomOffset = 0x3c;

// The first and second word after an object's header.
inline constexpr std::size_t kFirstWordOffset = sizeof(PyObject);
inline constexpr std::size_t kSecondWordOffset = sizeof(PyObject) + sizeof(void*);

// Kinds of a dict's key table.
inline constexpr std::uint8_t kDictKeysGeneral = 0;
inline constexpr std::uint8_t kDictKeysUnicode = 1;

// The word at `offset` bytes into `object` (the caller has checked that the object is that big).
inline std::uintptr_t word_at(const void* object, std::size_t offset) noexcept {
  std::uintptr_t word;
  std::memcpy(&word, static_cast<const char*>(object) + offset, sizeof(word));
  return word;
}

inline std::int32_t int32_at(const void* object, std::size_t offset) noexcept {
  std::int32_t value;
  std::memcpy(&value, static_cast<const char*>(object) + offset, sizeof(value));
  return value;
}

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

// Whether probe checked the two layouts above on this interpreter (set once, before the snapshot).
extern bool INLINE_VALUES_OK;

// Slot `index` of inline values; NULL when they are not in use, have no such slot, or the slot is
// empty.
inline PyObject* values_slot(const unsigned char* values, std::size_t index) noexcept {
  if (values[kValuesValidOffset] == 0 || index >= values[kValuesCapacityOffset]) return nullptr;
  return reinterpret_cast<PyObject*>(word_at(values, kValuesSlotsOffset + index * sizeof(PyObject*)));
}

// The value the object keeps in inline slot `index` (its class has Py_TPFLAGS_INLINE_VALUES).
inline PyObject* inline_value(PyObject* object, std::size_t index) noexcept {
  return values_slot(reinterpret_cast<const unsigned char*>(object) + Py_TYPE(object)->tp_basicsize, index);
}

// Where a shared key table keeps the key of entry `index` (the caller knows it has that entry).
inline const void* shared_key_at(const void* keys, std::size_t index) noexcept {
  const std::size_t indices = std::size_t{1} << static_cast<const unsigned char*>(keys)[kKeysLog2IndexBytesOffset];
  return static_cast<const char*>(keys) + kKeysIndicesOffset + indices + index * kKeysEntrySize;
}

inline PyObject* shared_key(const void* keys, std::size_t index) noexcept {
  return reinterpret_cast<PyObject*>(word_at(shared_key_at(keys, index), 0));
}

// The entry of `name` (by identity) in a class's shared key table, or -1.
std::ptrdiff_t shared_key_index(const void* keys, PyObject* name) noexcept;

// What else the interpreter did while a repr ran: switches of the interpreter lock between threads
// (the lock's switch count; a thread that let it go and took it back unopposed moves nothing)
// and collections (the collector's statistics sequence, moved by every collection and so by every
// finaliser and weak-reference callback a collection runs). Both live in the interpreter's private
// state: their offsets are pinned in frame_layout.cpp, and the start-up probe
// checks them on the running interpreter (`activity_layout_ok`).
inline constexpr std::size_t kInterpGilOffset = 16;               // PyInterpreterState.ceval.gil
inline constexpr std::size_t kGilLastHolderOffset = 8;            // the lock's last holder
inline constexpr std::size_t kGilLockedOffset = 16;               // int, 1 while held
inline constexpr std::size_t kGilSwitchNumberOffset = 24;         // unsigned long
inline constexpr std::size_t kInterpGcStatsOffset = 7504;         // PyInterpreterState.gc.generation_stats
inline constexpr std::size_t kGcStatsUpdateSeqOffset = 1112;      // uint32, even between updates

// The two words above are where they are expected on this interpreter (the lock held by the calling
// thread, the statistics present and not being written).
bool activity_layout_ok(PyThreadState* tstate) noexcept;

// And pending calls, which the interpreter runs from its eval breaker on a thread that takes them
// up (C functions, which may run any Python code): the positions in the rings of its two queues
// (the interpreter's own, which any of its threads runs, and the runtime's for the main thread) move
// with every call queued and every call run. A whole turn of a ring (300 calls queued and run
// within one repr) would go unseen.
struct PendingCalls {
  std::int32_t first[2] = {0, 0};
  std::int32_t next[2] = {0, 0};
  std::int32_t count[2] = {0, 0};
  bool operator==(const PendingCalls&) const noexcept = default;
};

// Defined with the interpreter's private layout (frame_layout.cpp).
PendingCalls pending_calls_now(PyThreadState* tstate) noexcept;

struct Activity {
  std::uintptr_t switches = 0;
  std::uint32_t collections = 0;
  PendingCalls pending;
  bool operator==(const Activity&) const noexcept = default;
};

// The calling thread's interpreter now; the caller holds the interpreter lock.
inline Activity activity_now(PyThreadState* tstate) noexcept {
  const void* interp = tstate->interp;
  const auto* gil = reinterpret_cast<const void*>(word_at(interp, kInterpGilOffset));
  const auto* stats = reinterpret_cast<const void*>(word_at(interp, kInterpGcStatsOffset));
  return {word_at(gil, kGilSwitchNumberOffset), static_cast<std::uint32_t>(int32_at(stats, kGcStatsUpdateSeqOffset)),
          pending_calls_now(tstate)};
}

// Whether the interpreter may run Python code other than a repr's own on the calling thread while a
// repr started now runs, unseen by `Activity` (defined in frame_layout.cpp):
// - callbacks of monitoring, trace and profile tools, which it calls only while the thread is in
//   none of them (a recording's reprs run inside the recorder's own callback);
// - Python-level signal handlers, which it runs from its eval breaker on the main thread, and
//   nothing counts: any installed for any signal, but the default SIGINT handler, whose C function
//   `harmless` only raises KeyboardInterrupt (a repr it interrupts fails, and nothing is stored);
// - pending calls already queued, and a remote debugger's script already due.
bool others_may_run(PyThreadState* tstate, PyCFunction harmless) noexcept;

// Whether `tstate` has used its native stack up to within `margin` units of the limit.
bool reached_recursion_limit_with_margin(PyThreadState* tstate, int margin) noexcept;

// Iterates a set's entries like PyDict_Next (borrowed keys); false at the end.
bool set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) noexcept;

}  // namespace tarn::repr_reuse
