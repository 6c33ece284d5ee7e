#include "monitoring/near_end.hpp"

#include "recorder/record_event.hpp"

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

std::optional<std::uint64_t> MonitoringKeySource::near_end_key() noexcept {
  const NearEndFrame frame = near_end_frame_id(code_);
  if (!frame.runs_code) return std::nullopt;
  return frame.key;
}

bool MonitoringKeySource::unwind_before_first_resume() noexcept {
  return unwind_ && before_first_resume(code_, offset_);
}

}  // namespace tarn
