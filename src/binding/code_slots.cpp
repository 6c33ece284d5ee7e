#include "binding/code_slots.hpp"

#include <new>

#include "binding/ref.hpp"

namespace tarn {
// Requested once (the interpreter lock serialises the first calls).
Py_ssize_t code_slot_index() noexcept {
  static Py_ssize_t index = [] {
    const Py_ssize_t i = PyUnstable_Eval_RequestCodeExtraIndex([](void* slot) { delete static_cast<CodeSlot*>(slot); });
    if (i < 0) PyErr_Clear();
    return i;
  }();
  return index;
}

bool set_code_slot_answer(PyObject* code, std::uint64_t owner, void* answer) noexcept {
  const Py_ssize_t index = code_slot_index();
  if (index < 0) return false;
  CodeSlot* slot = code_slot(code, index);
  if (slot == nullptr) {
    if (answer == nullptr) return true;
    // Raised errors must come through untouched: this runs on the template path.
    ErrorSetAside aside;
    slot = new (std::nothrow) CodeSlot();
    if (slot == nullptr || PyUnstable_Code_SetExtra(code, index, slot) < 0) {
      delete slot;
      return false;
    }
  }
  for (CodeSlot::Answer& a : slot->answers) {
    if (a.owner == owner) {
      if (answer == nullptr) a = {};
      else a.answer = answer;
      return true;
    }
  }
  if (answer == nullptr) return true;
  // The older of two other owners' answers makes room.
  slot->answers[1] = slot->answers[0].owner != 0 ? slot->answers[0] : slot->answers[1];
  slot->answers[0] = CodeSlot::Answer{owner, answer};
  return true;
}

}  // namespace tarn
