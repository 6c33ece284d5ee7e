// The frame length prefix of a chunk: LEB128 lengths from the records' end offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "trace_container/container_format.hpp"
#include "trace_container/io_error.hpp"

namespace tarn {
namespace {

std::vector<std::uint8_t> prefix_of(const EndOffsets& ends, std::uint64_t frame_bytes, std::uint32_t& payload) {
  ByteBuf prefix;
  chunk_length_prefix(ends, frame_bytes, prefix, &payload);
  return {prefix.data(), prefix.data() + prefix.size()};
}

TEST(ChunkLengthPrefix, EachLengthInItsShortestForm) {
  // Lengths 0, 127, 128, 16383, 16384 and 2^21: one, one, two, two, three and four bytes.
  const EndOffsets ends{0, 127, 255, 16638, 33022, 33022 + (1u << 21)};
  std::uint32_t payload = 0;
  const std::vector<std::uint8_t> bytes = prefix_of(ends, ends.back(), payload);
  const std::vector<std::uint8_t> expected{0x00, 0x7f, 0x80, 0x01, 0xff, 0x7f,
                                           0x80, 0x80, 0x01, 0x80, 0x80, 0x80, 0x01};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(payload, expected.size() + ends.back());
}

TEST(ChunkLengthPrefix, RefusesEndsThatGoBack) {
  std::uint32_t payload = 0;
  // Every way back is refused, also one whose 32-bit difference would be a short length.
  for (const EndOffsets& ends : {EndOffsets{10, 9}, EndOffsets{0, 200, 100, 300}, EndOffsets{0xffffff00u, 5}}) {
    EXPECT_THROW(prefix_of(ends, ends.back(), payload), IoError);
  }
}

}  // namespace
}  // namespace tarn
