#include "monitoring/near_end.hpp"

#include <atomic>

#include "binding/names.hpp"
#include "binding/ref.hpp"

namespace tarn {
namespace {

// The opcode pair, packed: bit 16 marks it as read, bits 8..15 hold `RESUME` and bits 0..7
// `RETURN_GENERATOR`. Two threads that both read it store the same value, so no one waits.
std::atomic<std::uint32_t> g_prefix_end_opcodes{0};
constexpr std::uint32_t kOpcodesRead = 1u << 16;

// opmap[key] as one opcode byte; throws PyErrSet (also for a value that is no byte).
std::uint8_t opcode_number(PyObject* opmap, PyObject* key) {
  Ref value = Ref::steal_or_throw(PyObject_GetItem(opmap, key));
  const long number = PyLong_AsLong(value.get());
  if (number == -1 && PyErr_Occurred()) throw_py_error();
  if (number < 0 || number > 255) throw_py_error(PyExc_OverflowError, "opcode does not fit in a byte");
  return static_cast<std::uint8_t>(number);
}

}  // namespace

std::optional<PrefixEndOpcodes> prefix_end_opcodes() noexcept {
  const std::uint32_t packed = g_prefix_end_opcodes.load(std::memory_order_acquire);
  if (packed & kOpcodesRead) {
    return PrefixEndOpcodes{static_cast<std::uint8_t>(packed >> 8), static_cast<std::uint8_t>(packed)};
  }
  ErrorSetAside aside;
  try {
    Ref module = Ref::steal_or_throw(PyImport_Import(py_name<"opcode">()));
    Ref opmap = Ref::steal_or_throw(PyObject_GetAttr(module.get(), py_name<"opmap">()));
    const std::uint8_t resume = opcode_number(opmap.get(), py_name<"RESUME">());
    const std::uint8_t return_generator = opcode_number(opmap.get(), py_name<"RETURN_GENERATOR">());
    g_prefix_end_opcodes.store(kOpcodesRead | std::uint32_t{resume} << 8 | return_generator, std::memory_order_release);
    return PrefixEndOpcodes{resume, return_generator};
  } catch (...) {
    return std::nullopt;  // not kept: the next call tries again
  }
}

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
  const std::optional<PrefixEndOpcodes> opcodes = prefix_end_opcodes();
  if (!opcodes) return false;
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
    if (op == opcodes->return_generator || (op == opcodes->resume && units[2 * i + 1] != 4)) return false;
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
