// Where interned values are published: the trace being recorded. Python-free, so trace storage
// can implement it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

// A value's complete MessagePack encoding, shared with the trace that publishes it.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Trace storage implements it; its errors are I/O errors described by their text.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // Makes entry `id` with these bytes part of the trace. nullopt on success, else the error text.
  [[nodiscard]] virtual std::optional<std::string> publish_value(std::uint32_t id,
                                                                 const SharedBytes& encoding) = 0;
  // The process-wide writer circuit breaker; readable without locks.
  virtual bool writer_circuit_is_open() const noexcept = 0;
};

}  // namespace tarn
