/*
 * Checks that PointerFormat::push appends an address as 0x followed by hexadecimal digits taken
 * from the format's digit string, zero-padded to the format's minimum width, so the digit string
 * alone decides the letter case.
 */
#include <gtest/gtest.h>

#include <string>

#include "values/state.hpp"

namespace {

TEST(PointerFormat, DigitsPaddingAndCase) {
  struct Case {
    tarn::PointerFormat format;
    std::uintptr_t address;
    const char* text;
  };
  // Each case pairs a digit string with a minimum width: with width 1 leading zeros are dropped,
  // so 0x0fff...f yields fifteen F digits and zero still yields one digit, while width 16 pads
  // 0xab out to sixteen digits.
  const Case cases[] = {
      {{"0123456789abcdef", 1}, 0, "0x0"},
      {{"0123456789abcdef", 1}, 1, "0x1"},
      {{"0123456789abcdef", 1}, 0xab, "0xab"},
      {{"0123456789abcdef", 1}, 0x7f12345678f0, "0x7f12345678f0"},
      {{"0123456789abcdef", 1}, 0xffffffffffffffffULL, "0xffffffffffffffff"},
      {{"0123456789abcdef", 16}, 0xab, "0x00000000000000ab"},
      {{"0123456789ABCDEF", 16}, 0x1234abcd, "0x000000001234ABCD"},
      {{"0123456789ABCDEF", 1}, 0x0fffffffffffffffULL, "0xFFFFFFFFFFFFFFF"},
      // Every digit in every place, in both cases.
      {{"0123456789abcdef", 1}, 0x0123456789abcdefULL, "0x123456789abcdef"},
      {{"0123456789abcdef", 16}, 0xfedcba9876543210ULL, "0xfedcba9876543210"},
      {{"0123456789ABCDEF", 16}, 0x0123456789abcdefULL, "0x0123456789ABCDEF"},
      {{"0123456789ABCDEF", 1}, 0xfedcba9876543210ULL, "0xFEDCBA9876543210"},
      {{"0123456789abcdef", 1}, 0x9a00000000ULL, "0x9a00000000"},
      {{"0123456789abcdef", 1}, 0x12345678ULL, "0x12345678"},
      {{"0123456789ABCDEF", 1}, 0x1abcdef09ULL, "0x1ABCDEF09"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.format.push(out, c.address);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
