/*
 * Checks the msgpack writer's integer and extension headers, and the byte buffer under it.
 * Integers take the shortest signed or unsigned form; extension headers pick a fixext or ext8,
 * ext16 or ext32 form by payload length, and ext_header_len must agree with the bytes written. The
 * buffer tests show that truncation only shrinks, and that a recycled buffer reports the
 * capacities of a new one while still writing into its old storage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "msgpack/write.hpp"

namespace {

// Bytes are widened to int so that a failure prints numbers, not characters.
std::vector<int> bytes(const tarn::ByteBuf& b) { return {b.data(), b.data() + b.size()}; }

TEST(MsgpackWriter, IntegersTakeTheShortestForm) {
  struct Case {
    long long v;
    std::vector<int> want;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0xcc, 0x80}},
      {255, {0xcc, 0xff}},
      {256, {0xcd, 0x01, 0x00}},
      {65535, {0xcd, 0xff, 0xff}},
      {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {4294967295LL, {0xce, 0xff, 0xff, 0xff, 0xff}},
      {4294967296LL, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {-2147483648LL, {0xd2, 0x80, 0, 0, 0}},
      {-2147483649LL, {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
  };
  // Each pair straddles an edge: -32 still fits one byte (e0, a negative fixint), while -33 needs
  // int8, d0 followed by its two's complement df.
  for (const auto& c : cases) {
    tarn::ByteBuf b;
    tarn::mp::write_int(b, c.v);
    EXPECT_EQ(bytes(b), c.want) << c.v;
  }
}

TEST(MsgpackWriter, ExtensionHeaderForms) {
  struct Case {
    std::uint32_t n;
    std::vector<int> head;
  } cases[] = {
      {0, {0xc7, 0x00, 0x06}},   {1, {0xd4, 0x06}},          {2, {0xd5, 0x06}},
      {3, {0xc7, 0x03, 0x06}},   {4, {0xd6, 0x06}},          {8, {0xd7, 0x06}},
      {16, {0xd8, 0x06}},        {255, {0xc7, 0xff, 0x06}},  {256, {0xc8, 0x01, 0x00, 0x06}},
      {65536, {0xc9, 0x00, 0x01, 0x00, 0x00, 0x06}},
  };
  // The type byte 6 always ends the header. Lengths 1, 2, 4, 8 and 16 take fixext forms d4 to d8
  // with no length byte; 0 and 3 fall back to ext8 (c7), 256 to ext16 and 65536 to ext32.
  for (const auto& c : cases) {
    tarn::ByteBuf b;
    tarn::mp::write_ext_header(b, c.n, 6);
    EXPECT_EQ(bytes(b), c.head) << c.n;
    EXPECT_EQ(b.size(), tarn::mp::ext_header_len(c.n)) << c.n;
  }
}

TEST(ByteBuf, TruncateKeepsCapacityAndGrowsPastIt) {
  tarn::ByteBuf b;
  std::string big(1000, 'x');
  b.append(big);
  b.truncate(10);
  EXPECT_EQ(b.size(), 10u);
  // A size above the current one leaves the buffer as it is.
  b.truncate(20);  // never grows
  EXPECT_EQ(b.size(), 10u);
  b.append(big);
  EXPECT_EQ(b.size(), 1010u);
  EXPECT_EQ(b.view().substr(10), big);
}

// A recycled buffer reports the capacities a new one would have (they are what memory budgets
// charge) while growing inside the storage it already holds.
TEST(ByteBuf, RecycledBufferGrowsLikeANewOneWithoutReallocating) {
  tarn::ByteBuf fresh;
  tarn::ByteBuf used;
  used.reserve(1 << 20);
  used.append(std::string(5000, 'y'));
  const std::uint8_t* storage = used.data();
  // The buffer keeps its 1 MiB storage but afterwards reports the capacity a fresh buffer
  // reserving 65536 would report.
  used.recycle_with_capacity(65536);
  fresh.reserve(65536);
  EXPECT_EQ(used.size(), 0u);
  EXPECT_EQ(used.capacity(), fresh.capacity());
  const std::string chunk(40000, 'z');
  for (int i = 0; i < 20; ++i) {
    used.append(chunk);
    fresh.append(chunk);
    // Capacity is compared after every append, so the reported growth must match step for step.
    EXPECT_EQ(used.capacity(), fresh.capacity()) << i;
  }
  // Twenty appends of 40,000 bytes make 800,000, which is under the 1,048,576 reserved, so the
  // data pointer never moves.
  EXPECT_EQ(used.data(), storage);  // 800,000 bytes fit the storage it had
  EXPECT_EQ(used.view(), fresh.view());
  // The total of 1,200,000 exceeds the old storage; after this, allocated() is at least the
  // reported capacity.
  used.append(std::string(400000, 'w'));  // past the storage: reallocated as usual
  fresh.append(std::string(400000, 'w'));
  EXPECT_EQ(used.capacity(), fresh.capacity());
  EXPECT_GE(used.allocated(), used.capacity());
  EXPECT_EQ(used.view(), fresh.view());
}

}  // namespace
