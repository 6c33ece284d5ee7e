// The trace side of value interning: values first interned in a trace are published into its
// capture. Errors are reported by their text, as the interning state expects.
//
// This has exactly the shape of the value interning's `ValueSink` (publish_value and
// writer_circuit_is_open); it derives from it once both are on one branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trace_container/capture.hpp"

namespace tarn {

class CaptureValueSink {
 public:
  explicit CaptureValueSink(CaptureRef capture) noexcept : capture_(std::move(capture)) {}
  virtual ~CaptureValueSink() = default;

  // nullopt on success, else the storage error's text.
  virtual std::optional<std::string> publish_value(std::uint32_t id, const ValueBytes& encoding) {
    try {
      capture_->publish_value(id, encoding);
      return std::nullopt;
    } catch (const IoError& e) {
      return e.display();
    }
  }
  virtual bool writer_circuit_is_open() const noexcept { return writer_circuit_flag(); }

  const CaptureRef& capture() const noexcept { return capture_; }

 private:
  CaptureRef capture_;
};

}  // namespace tarn
