// A frame sequence of encoded records held in memory, for the native tests; `broken` indices fail
// to read as a frame store's damaged records do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/io_error.hpp"
#include "storage/frame_sequence.hpp"

namespace tarn::testing {

class FakeRecords final : public FrameSequence {
 public:
  std::vector<std::string> records;
  std::vector<std::uint64_t> broken;
  std::uint64_t frame_count() override { return records.size(); }
  std::uint64_t frame_len(std::uint64_t i) override { return records.at(i).size(); }
  std::span<const std::uint8_t> frame(std::uint64_t i, ByteBuf& scratch) override {
    for (auto b : broken) {
      if (b == i) throw_io(IoKind::InvalidData, "invalid frame boundary");
    }
    scratch.clear();
    scratch.append(records.at(i));
    return {scratch.data(), scratch.size()};
  }
};

}  // namespace tarn::testing
