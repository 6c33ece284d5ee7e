// The frame length prefix of a chunk: LEB128 lengths from the records' end offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/container_format.hpp"
#include "storage/io_error.hpp"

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

// Every run of record lengths, of every count up to a few blocks of four, each length of one, two
// or three bytes or at the edges between them: the prefix is each length in its shortest form.
TEST(ChunkLengthPrefix, AnyMixOfLengthsInAnyCount) {
  const std::vector<std::uint32_t> lengths{0, 1, 127, 128, 129, 300, 8191, 16383, 16384, 70000};
  std::uint64_t state = 12345;
  for (std::size_t count = 0; count <= 14; ++count) {
    for (int round = 0; round < 200; ++round) {
      EndOffsets ends;
      std::vector<std::uint8_t> expected;
      std::uint32_t end = 0;
      // Mostly two-byte lengths, as a chunk holds, with others put in at random places.
      for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto draw = static_cast<std::uint32_t>(state >> 33);
        std::uint32_t length = draw % 4 != 0 ? 128 + draw % (16384 - 128) : lengths[draw / 4 % lengths.size()];
        end += length;
        ends.push_back(end);
        do {
          expected.push_back(static_cast<std::uint8_t>((length & 0x7f) | (length >= 0x80 ? 0x80 : 0)));
          length >>= 7;
        } while (length != 0);
      }
      std::uint32_t payload = 0;
      ASSERT_EQ(prefix_of(ends, end, payload), expected) << "count " << count << " round " << round;
      EXPECT_EQ(payload, expected.size() + end);
    }
  }
}

TEST(ChunkLengthPrefix, RefusesEndsThatGoBack) {
  std::uint32_t payload = 0;
  // Every way back is refused, also one whose 32-bit difference would be a short length.
  // Also within a block of four two-byte lengths.
  for (const EndOffsets& ends : {EndOffsets{10, 9}, EndOffsets{0, 200, 100, 300}, EndOffsets{0xffffff00u, 5},
                                 EndOffsets{0, 200, 400, 300, 500}, EndOffsets{0, 200, 400, 600, 0xffffff00u, 5},
                                 EndOffsets{0xffffff80u, 5, 300, 500, 700}}) {
    EXPECT_THROW(prefix_of(ends, ends.back(), payload), IoError);
  }
}

}  // namespace
}  // namespace tarn
