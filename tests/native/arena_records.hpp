// Records for the frame arena's tests: their bytes tell their number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/chunk.hpp"

namespace tarn::testing {

// Appends one record of `length` bytes that tell its number, and looks at the arena as its store
// does.
inline void append_record(FrameArena& arena, std::uint32_t n, std::size_t length = 100) {
  std::vector<std::uint8_t> record(length);
  for (std::size_t i = 0; i < length; ++i) record[i] = static_cast<std::uint8_t>(n * 7 + i);
  arena.bytes().append(record.data(), length);
  arena.end_record();
  if (arena.look_due() && arena.bytes().size() < arena.threshold()) arena.map_ahead();
}

}  // namespace tarn::testing
