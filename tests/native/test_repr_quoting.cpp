#include <gtest/gtest.h>

#include <string>

#include "repr_reuse/quoting.hpp"

namespace {

using tarn::repr_reuse::is_grapheme_extend;
using tarn::repr_reuse::is_printable;
using tarn::repr_reuse::quote_text;
using tarn::repr_reuse::truncate_text;

TEST(ReprQuoting, EscapesTheSixSpecialCharacters) {
  EXPECT_EQ(quote_text("Point(x=1)"), "\"Point(x=1)\"");
  EXPECT_EQ(quote_text(std::string("a\"b\\c\nd\re\tf\0g'", 14)), "\"a\\\"b\\\\c\\nd\\re\\tf\\0g'\"");
}

TEST(ReprQuoting, EscapesUnprintableAndCombiningCharactersByCodePoint) {
  // A control character, a combining acute accent, a no-break space, an unassigned code point.
  EXPECT_EQ(quote_text("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(quote_text("e\xcc\x81"), "\"e\\u{301}\"");
  EXPECT_EQ(quote_text("a\xc2\xa0" "b"), "\"a\\u{a0}b\"");
  EXPECT_EQ(quote_text("\xf4\x8f\xbf\xbf"), "\"\\u{10ffff}\"");
  EXPECT_EQ(quote_text("\x7f"), "\"\\u{7f}\"");
}

TEST(ReprQuoting, KeepsPrintableNonAsciiText) {
  EXPECT_EQ(quote_text("caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\"");
}

TEST(ReprQuoting, CharacterTables) {
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_FALSE(is_printable(U'\x1f'));
  EXPECT_FALSE(is_printable(0x2028));  // line separator
  EXPECT_FALSE(is_printable(0xe000));  // private use
  EXPECT_FALSE(is_printable(0xd800));  // surrogate
  EXPECT_TRUE(is_printable(0x1f600));
  EXPECT_TRUE(is_grapheme_extend(0x300));
  EXPECT_TRUE(is_grapheme_extend(0x200c));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  EXPECT_FALSE(is_grapheme_extend(0x10ffff));
  EXPECT_FALSE(is_printable(0x10ffff));
}

TEST(ReprQuoting, TruncatesAtFourHundredBytesOnACharacterBoundary) {
  const std::string exact(400, 'a');
  EXPECT_EQ(truncate_text(exact), exact);
  EXPECT_EQ(truncate_text(exact + "b"), exact + "...");
  // The 401st byte continues a two-byte character that starts at byte 400: cut before it.
  const std::string split = std::string(399, 'a') + "\xc3\xa9";
  EXPECT_EQ(truncate_text(split), std::string(399, 'a') + "...");
  // 398 ASCII bytes plus a two-byte character come to exactly 400 bytes, so the character is kept
  // and only the trailing z is cut.
  const std::string fits = std::string(398, 'a') + "\xc3\xa9" + "z";
  EXPECT_EQ(truncate_text(fits), std::string(398, 'a') + "\xc3\xa9...");
  EXPECT_EQ(quote_text(truncate_text(exact + "\"")), "\"" + exact + "...\"");
}

}  // namespace
