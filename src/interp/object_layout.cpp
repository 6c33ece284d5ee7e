// The only unit of repr reuse that knows interpreter facts from outside the public headers. Each
// is checked by the start-up probe (managed dict and key-table kinds on probe objects, the
// recursion margin on the importing thread) before any reader relies on it.
#include "interp/object_layout.hpp"

// Exported by the interpreter but declared only in its private headers.
extern "C" {
PyAPI_FUNC(int) _Py_ReachedRecursionLimitWithMargin(PyThreadState* tstate, int margin_count);
PyAPI_FUNC(int) _PySet_NextEntry(PyObject* set, Py_ssize_t* pos, PyObject** key, Py_hash_t* hash);
}

namespace tarn::repr_reuse {

static_assert(offsetof(PyThreadState, holds_gil) == kTstateHoldsGilOffset);
static_assert(offsetof(PyThreadState, py_recursion_remaining) == kTstateRecursionRemainingOffset);
static_assert(offsetof(PyThreadState, py_recursion_limit) == kTstateRecursionLimitOffset);
static_assert(offsetof(PyThreadState, recursion_headroom) == kTstateRecursionHeadroomOffset);
static_assert(offsetof(PyMethodObject, im_func) == kFirstWordOffset);
static_assert(offsetof(PyMethodObject, im_self) == kSecondWordOffset);
static_assert(offsetof(PyCellObject, ob_ref) == kFirstWordOffset);

bool INLINE_VALUES_OK = false;

namespace {

// The managed dict pointer sits before the collector's two-word header.
constexpr std::ptrdiff_t kManagedDictOffset = -3 * static_cast<std::ptrdiff_t>(sizeof(PyObject*));

}  // namespace

std::uint8_t dict_keys_kind(PyObject* dict) noexcept {
  const auto* keys = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  return keys[kKeysKindOffset];
}

bool dict_keys_str_only(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr || dict_keys_kind(dict) != kDictKeysGeneral;
}

PyObject* managed_dict(PyObject* object) noexcept {
  PyObject* dict;
  std::memcpy(&dict, reinterpret_cast<const char*>(object) + kManagedDictOffset, sizeof(dict));
  return dict;
}

std::ptrdiff_t shared_key_index(const void* keys, PyObject* name) noexcept {
  if (static_cast<const unsigned char*>(keys)[kKeysKindOffset] != kDictKeysSplit) return -1;
  const auto entries = static_cast<std::ptrdiff_t>(word_at(keys, kKeysEntriesCountOffset));
  for (std::ptrdiff_t i = 0; i < entries; ++i) {
    if (shared_key(keys, static_cast<std::size_t>(i)) == name) return i;
  }
  return -1;
}

bool activity_layout_ok(PyThreadState* tstate) noexcept {
  const void* interp = tstate->interp;
  const auto* gil = reinterpret_cast<const void*>(word_at(interp, kInterpGilOffset));
  const auto* stats = reinterpret_cast<const void*>(word_at(interp, kInterpGcStatsOffset));
  return gil != nullptr && stats != nullptr && word_at(gil, kGilLastHolderOffset) == reinterpret_cast<std::uintptr_t>(tstate) &&
         int32_at(gil, kGilLockedOffset) == 1 && int32_at(stats, kGcStatsUpdateSeqOffset) % 2 == 0;
}

bool reached_recursion_limit_with_margin(PyThreadState* tstate, int margin) noexcept {
  return _Py_ReachedRecursionLimitWithMargin(tstate, margin) != 0;
}

bool set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) noexcept {
  Py_hash_t hash;
  const int found = _PySet_NextEntry(set, pos, key, &hash);
  if (found < 0) PyErr_Clear();
  return found > 0;
}

}  // namespace tarn::repr_reuse
