// What the native stack guard decided for the event being written: record the frame with its
// values, or (near the end of the native stack) without them. The guard owns the decision; the
// writers only take it as an input.
#pragma once

#include <cstdint>

namespace tarn {

enum class StackValues : std::uint8_t { Record, Omit };

}  // namespace tarn
