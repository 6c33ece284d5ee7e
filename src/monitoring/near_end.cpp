#include "monitoring/near_end.hpp"

#include <opcode_ids.h>

#include "binding/ref.hpp"

namespace tarn {

NearEndFrame near_end_frame_id(PyObject* code) noexcept {
  PyFrameObject* frame = PyEval_GetFrame();  // borrowed
  if (frame == nullptr) {
    if (PyErr_Occurred()) PyErr_Clear();  // the frame object could not be made: no frame then
    return {0, false};
  }
  PyCodeObject* frame_code = PyFrame_GetCode(frame);  // new reference, released at once
  const bool same = reinterpret_cast<PyObject*>(frame_code) == code;
  Py_XDECREF(frame_code);
  return {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frame)), same};
}

bool before_first_resume(PyObject* code, std::int64_t offset) noexcept {
  if (code == nullptr) return false;
  PendingError outer = PendingError::fetch();
  Ref bytecode = Ref::steal(PyObject_GetAttrString(code, "co_code"));
  bool answer = false;
  if (!bytecode) {
    PyErr_Clear();
  } else if (PyBytes_Check(bytecode.get())) {
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytecode.get()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytecode.get());
    // The prefix (cell set-up, generator creation) has no inline caches, so every even byte up to
    // the first resume is an opcode.
    Py_ssize_t first_resume = size;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
      if (units[i] == RESUME || units[i] == INSTRUMENTED_RESUME) {
        first_resume = i;
        break;
      }
    }
    answer = offset >= 0 && offset < first_resume;
  }
  if (outer) outer.restore();
  return answer;
}

std::optional<std::uint64_t> MonitoringKeySource::near_end_key() noexcept {
  const NearEndFrame frame = near_end_frame_id(code_);
  if (!frame.runs_code) return std::nullopt;
  return frame.key;
}

bool MonitoringKeySource::unwind_before_first_resume() noexcept {
  return unwind_ && before_first_resume(code_, offset_);
}

}  // namespace tarn
