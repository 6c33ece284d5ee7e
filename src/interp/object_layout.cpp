/*
 * Reads interpreter internals that have no public accessor: thread-state recursion fields, type
 * attribute lookup, int bit length, dict key tables, managed dicts, shared-key indices and set
 * iteration. When `private_layout_readable()` is false, type_lookup and int_bit_length fall back
 * to public calls; the other readers take the private layout as given. The static_asserts tie the
 * header's thread-state offsets to the compiled PyThreadState, and
 * thread_state_recursion_fields_ok checks at run time that those fields behave as the interpreter
 * reports.
 */
#include "interp/object_layout.hpp"

#include <climits>

#include "binding/ref.hpp"

// Exported by the interpreter but declared only in its private headers.
extern "C" {
PyAPI_FUNC(int) _Py_ReachedRecursionLimitWithMargin(PyThreadState* tstate, int margin_count);
PyAPI_FUNC(int) _PySet_NextEntry(PyObject* set, Py_ssize_t* pos, PyObject** key, Py_hash_t* hash);
}

namespace tarn {

// If a header offset drifts from the PyThreadState this is compiled against, the build fails
// instead of int32_at reading the wrong field.
static_assert(offsetof(PyThreadState, holds_gil) == kTstateHoldsGilOffset);
static_assert(offsetof(PyThreadState, py_recursion_remaining) == kTstateRecursionRemainingOffset);
static_assert(offsetof(PyThreadState, py_recursion_limit) == kTstateRecursionLimitOffset);
static_assert(offsetof(PyThreadState, recursion_headroom) == kTstateRecursionHeadroomOffset);

PyObject* thread_dict(PyThreadState* tstate) noexcept { return tstate->dict; }

bool reached_recursion_limit_with_margin(PyThreadState* tstate, int margin) noexcept {
  return _Py_ReachedRecursionLimitWithMargin(tstate, margin) != 0;
}

bool thread_state_recursion_fields_ok() noexcept {
  PyThreadState* tstate = PyThreadState_Get();
  const int limit = Py_GetRecursionLimit();
  const std::int32_t remaining = int32_at(tstate, kTstateRecursionRemainingOffset);
  // The probe needs the stored limit to equal Py_GetRecursionLimit, remaining to lie in 1..limit,
  // and limit + 77 not to overflow int.
  if (int32_at(tstate, kTstateRecursionLimitOffset) != limit || remaining <= 0 || remaining > limit ||
      limit > INT_MAX - 77) {
    return false;
  }
  // Raising the limit must move both fields by the same amount. For example, limit 1000 and
  // remaining 980 must read 1077 and 1057.
  Py_SetRecursionLimit(limit + 77);
  const bool followed = int32_at(tstate, kTstateRecursionLimitOffset) == limit + 77 &&
                        int32_at(tstate, kTstateRecursionRemainingOffset) == remaining + 77;
  // The limit is restored before the remaining checks, whatever `followed` is, so the probe never
  // leaves it changed.
  Py_SetRecursionLimit(limit);
  // The last checks expect the lock flag to be 1 and headroom to be 0. The stack must not be at
  // the limit with margin 0, but must be at it with margin 65536.
  return followed && int32_at(tstate, kTstateRecursionLimitOffset) == limit &&
         int32_at(tstate, kTstateRecursionRemainingOffset) == remaining &&
         int32_at(tstate, kTstateHoldsGilOffset) == 1 && int32_at(tstate, kTstateRecursionHeadroomOffset) == 0 &&
         !reached_recursion_limit_with_margin(tstate, 0) && reached_recursion_limit_with_margin(tstate, 65536);
}

PyObject** object_dict_slot(PyObject* object) noexcept { return _PyObject_GetDictPtr(object); }

PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
  if (private_layout_readable()) return _PyType_Lookup(type, name);
  // The same walk through public interfaces: the first class dict along the method resolution
  // order that holds the name. A dict entry a class dict holds stays alive while the caller looks.
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
  ErrorSetAside aside;
  PyObject* found = nullptr;
  // The walk stops at the first base whose dict holds the name. Entries of the MRO that are not
  // types are skipped.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && found == nullptr; ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(base)) continue;
    Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
    if (!dict) {
      // Each error met in the walk is cleared, so this lookup never leaves an exception set.
      PyErr_Clear();
      continue;
    }
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict.get(), name, &value) < 0) PyErr_Clear();
    if (value != nullptr) {
      found = value;
      Py_DECREF(value);  // the class dict keeps it
    }
  }
  return found;
}

std::int64_t int_bit_length(PyObject* value) noexcept {
  if (private_layout_readable()) return _PyLong_NumBits(value);
  Ref bits = Ref::steal(PyObject_CallMethod(value, "bit_length", nullptr));
  if (!bits) return -1;
  const long long n = PyLong_AsLongLong(bits.get());
  // -1 from PyLong_AsLongLong is an error only when an exception is set.
  return n == -1 && PyErr_Occurred() ? -1 : static_cast<std::int64_t>(n);
}

std::uint8_t dict_keys_kind(PyObject* dict) noexcept {
  const auto* keys = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  return keys[kKeysKindOffset];
}

bool dict_keys_str_only(PyObject* dict) noexcept {
  // Split values (ma_values non-null) count as str-only without reading the kind byte.
  return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr || dict_keys_kind(dict) != kDictKeysGeneral;
}

PyObject* managed_dict(PyObject* object) noexcept {
  // The managed dict pointer sits before the collector's two-word header.
  constexpr std::ptrdiff_t kManagedDictOffset = -3 * static_cast<std::ptrdiff_t>(sizeof(PyObject*));
  PyObject* dict;
  std::memcpy(&dict, reinterpret_cast<const char*>(object) + kManagedDictOffset, sizeof(dict));
  return dict;
}

std::ptrdiff_t shared_key_index(const void* keys, PyObject* name) noexcept {
  // Only split tables are searched; any other kind gives -1.
  if (static_cast<const unsigned char*>(keys)[kKeysKindOffset] != kDictKeysSplit) return -1;
  const auto entries = static_cast<std::ptrdiff_t>(word_at(keys, kKeysEntriesCountOffset));
  for (std::ptrdiff_t i = 0; i < entries; ++i) {
    // The key word is compared with the name's address, so an equal but distinct str is not found.
    // The scan runs linearly over the table's entry count.
    if (word_at(shared_key_at(keys, static_cast<std::size_t>(i)), 0) == reinterpret_cast<std::uintptr_t>(name)) return i;
  }
  return -1;
}

bool set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) noexcept {
  Py_hash_t hash;
  const int found = _PySet_NextEntry(set, pos, key, &hash);
  // An iteration error is cleared and reported as the end of the set.
  if (found < 0) PyErr_Clear();
  return found > 0;
}

}  // namespace tarn
