// Per-code answers of this module's front ends, kept in the code object's own extra slot: an event
// finds its code's answer with one lookup, no lock and no hash.
//
// Each answer is keyed by the never-reused serial of the front-end object that put it there, and
// points into that object's own cache; an answer whose object has gone is never matched again.
// The slot holds the answers of the last two objects that stored one and is freed with its code
// object. Touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarn {

struct CodeSlot {
  struct Answer {
    std::uint64_t owner = 0;  // 0: free
    void* answer = nullptr;
  };
  Answer answers[2];
};
// The code-extra index of the slots (requested on first use); -1 when the interpreter has none.
Py_ssize_t code_slot_index() noexcept;

// The code object's slot at `index`, or null.
inline CodeSlot* code_slot(PyObject* code, Py_ssize_t index) noexcept {
  void* extra = nullptr;
  if (PyUnstable_Code_GetExtra(code, index, &extra) < 0) [[unlikely]] {
    PyErr_Clear();
    return nullptr;
  }
  return static_cast<CodeSlot*>(extra);
}

// `owner`'s answer for `code` (an exact code object), or null.
inline void* code_slot_answer(PyObject* code, std::uint64_t owner) noexcept {
  static const Py_ssize_t index = code_slot_index();
  if (index < 0) return nullptr;
  const CodeSlot* slot = code_slot(code, index);
  if (slot == nullptr) return nullptr;
  if (slot->answers[0].owner == owner) return slot->answers[0].answer;
  if (slot->answers[1].owner == owner) return slot->answers[1].answer;
  return nullptr;
}
// Stores (or, with null, removes) `owner`'s answer; false when the code object cannot hold one
// (no slot index left, or no memory), in which case nothing is stored.
bool set_code_slot_answer(PyObject* code, std::uint64_t owner, void* answer) noexcept;

}  // namespace tarn
