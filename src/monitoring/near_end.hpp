// What the monitoring callbacks tell the stack guard near the end of the native stack.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "recorder/thread_context.hpp"

namespace tarn {

struct NearEndFrame {
  std::uint64_t key;  // address of the current Python frame object; 0 without one
  bool runs_code;     // that frame runs the given code object
};

// The current Python frame, and whether it runs `code` (borrowed). Never fails.
NearEndFrame near_end_frame_id(PyObject* code) noexcept;

// The key source a monitoring callback hands the stack guard.
class MonitoringKeySource final : public StackKeySource {
 public:
  // `code` is borrowed for the callback's duration; `offset` matters to the unwind callback only.
  MonitoringKeySource(PyObject* code, bool unwind, std::int64_t offset) noexcept
      : code_(code), unwind_(unwind), offset_(offset) {}
  std::optional<std::uint64_t> near_end_key() noexcept override;
  bool unwind_before_first_resume() noexcept override;
  bool is_unwind() const noexcept override { return unwind_; }

 private:
  PyObject* code_;  // borrowed
  bool unwind_;
  std::int64_t offset_;
};

}  // namespace tarn
