// Interpreter layouts that repr reuse reads directly (CPython 3.15).
//
// Public structures are read through their declared members, each offset pinned below. The few
// facts that only the interpreter's private headers define (the dict-keys kind byte, the managed
// instance-dict slot, and two functions the interpreter exports without a public declaration) are
// known only to interp.cpp; the start-up probe checks each of them on the running interpreter
// before anything relies on it.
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

// The kind byte of an exact dict's key table.
std::uint8_t dict_keys_kind(PyObject* dict) noexcept;

// A dict whose values are split from its key table, or whose key table holds only str keys:
// looking a str up in it runs no Python code. `dict` must be a dict (or subclass) instance.
bool dict_keys_str_only(PyObject* dict) noexcept;

// The managed instance-dict slot of an object whose type has Py_TPFLAGS_MANAGED_DICT: the dict,
// or NULL while the interpreter keeps the attributes inline (borrowed).
PyObject* managed_dict(PyObject* object) noexcept;

// Whether `tstate` has used its native stack up to within `margin` units of the limit.
bool reached_recursion_limit_with_margin(PyThreadState* tstate, int margin) noexcept;

// Iterates a set's entries like PyDict_Next (borrowed keys); false at the end.
bool set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) noexcept;

}  // namespace tarn::repr_reuse
