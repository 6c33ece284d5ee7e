#include "monitoring/near_end.hpp"

#include "binding/names.hpp"
#include "binding/ref.hpp"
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

bool before_first_resume(PyObject* code, std::int64_t offset) noexcept {
  if (code == nullptr || offset < 0) return false;
  ErrorSetAside aside;
  PyObject* name = py_name_or_null<"co_code">();  // on failure its error is dropped with the aside's
  Ref bytecode = name != nullptr ? Ref::steal(PyObject_GetAttr(code, name)) : Ref();
  if (!bytecode || !PyBytes_Check(bytecode.get())) return false;
  const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytecode.get()));
  const auto count = static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytecode.get())) / 2;
  const auto target = static_cast<std::uint64_t>(offset) / 2;
  if (target >= count) return false;
  // A generator's frame is made by RETURN_GENERATOR; a resume that is not the one marking a
  // generator expression's own start (argument 4) begins the body. Either ends the prefix.
  for (std::uint64_t i = 0; i <= target; ++i) {
    const unsigned char op = units[2 * i];
    if (op == kReturnGeneratorOpcode || (op == kResumeOpcode && units[2 * i + 1] != 4)) return false;
  }
  return true;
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
