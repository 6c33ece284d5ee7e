/*
 * Checks that each msgpack field writer emits its key as a short string and then its value in the
 * smallest header the value's length or magnitude allows, with nil (c0) for an absent value. The
 * local hex helper turns a whole buffer into hex text, so an encoding is compared as one string or
 * by character offsets into it. The tests cover string headers at each size boundary, floats and
 * unsigned integers, path and qualname strings joined from two parts, and a call-site map.
 */
#include <gtest/gtest.h>

#include <string>

#include "msgpack/field_writers.hpp"

namespace {

// Each byte becomes two lowercase characters, high nibble first, so n bytes give 2n characters and
// byte k starts at character 2k; 0xa1 becomes "a1".
std::string hex(const tarn::ByteBuf& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    s += d[b.data()[i] >> 4];
    s += d[b.data()[i] & 15];
  }
  return s;
}

// Each length sits at a header edge: up to 31 a fixstr byte (0xa0 plus the length, so 31 gives
// bf), then d9 with one length byte, da with two and db with four.
TEST(FieldWriters, StrPairHeadersAtEveryBoundary) {
  for (std::size_t n : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
    tarn::ByteBuf b;
    std::string value(n, 'v');
    tarn::write_str_pair(b, "k", value);
    // Characters 4 and 5 are the value's first header byte, since the key "k" takes four hex
    // characters.
    const std::string h = hex(b).substr(0, 14);
    // key "k" is a1 6b; then the value's header.
    if (n < 32) EXPECT_EQ(h.substr(4, 2), std::string(1, "ab"[n >= 16]) + "0123456789abcdef"[n % 16]) << n;
    else if (n < 256) EXPECT_EQ(h.substr(4, 2), "d9") << n;
    else if (n < 65536) EXPECT_EQ(h.substr(4, 2), "da") << n;
    else EXPECT_EQ(h.substr(4, 2), "db") << n;
    // Key bytes, header bytes and value bytes: n 256 gives 2 + 3 + 256 = 261.
    EXPECT_EQ(b.size(), 2 + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5) + n) << n;
  }
  // An absent value still writes its key, followed only by nil.
  tarn::ByteBuf nil;
  tarn::write_str_pair(nil, "k", std::nullopt);
  EXPECT_EQ(hex(nil), "a16bc0");
}

// Even a small value like 1.5 is written as a float64 (cb) with its eight big-endian IEEE 754
// bytes.
TEST(FieldWriters, NumbersAndTimestamp) {
  tarn::ByteBuf b;
  tarn::write_f64_pair(b, "timestamp", 1.5);
  EXPECT_EQ(hex(b), "a974696d657374616d70cb3ff8000000000000");
  struct Case {
    std::optional<std::uint64_t> v;
    const char* want;
  } cases[] = {{std::nullopt, "c0"}, {127, "7f"}, {128, "cc80"}, {255, "ccff"}, {256, "cd0100"},
               {65535, "cdffff"}, {65536, "ce00010000"}, {4294967295ULL, "ceffffffff"},
               {4294967296ULL, "cf0000000100000000"}};
  // Unsigned values use a positive fixint up to 127, then cc, cd, ce and cf, each tried on both
  // sides of its edge.
  for (const auto& c : cases) {
    tarn::ByteBuf i;
    tarn::write_int_pair(i, "n", c.v);
    EXPECT_EQ(hex(i), std::string("a16e") + c.want);
  }
}

// Path and line are joined by a colon into one string whose header counts the joined length: af is
// a fixstr of 15 for "app/views.py:42". An absent line is written as "None", and the largest
// 64-bit line as its 20 digits.
TEST(FieldWriters, JoinedPathAndQualname) {
  tarn::ByteBuf b;
  tarn::write_frame_path_pair(b, "app/views.py", 42);
  EXPECT_EQ(b.view(), std::string_view("\xa4path\xaf" "app/views.py:42"));
  b.clear();
  tarn::write_frame_path_pair(b, "app/views.py", std::nullopt);
  EXPECT_EQ(b.view(), std::string_view("\xa4path\xb1" "app/views.py:None"));
  b.clear();
  tarn::write_frame_path_pair(b, "a", 18446744073709551615ULL);
  EXPECT_EQ(b.view(), std::string_view("\xa4path\xb6" "a:18446744073709551615"));
  b.clear();
  // An empty first part still keeps the dot, giving ".f".
  tarn::write_frame_qualname_pair(b, "", "f");
  EXPECT_EQ(b.view(), std::string_view("\xa8qualname\xa2.f"));
}

TEST(FieldWriters, CallSiteLinesInShortestSignedForm) {
  const std::string id = "frm_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    std::optional<std::int32_t> line;
    const char* want;
  } cases[] = {{std::nullopt, "c0"}, {0, "00"},       {127, "7f"},        {128, "cc80"},
               {65536, "ce00010000"}, {-1, "ff"},    {-33, "d0df"},      {-129, "d1ff7f"},
               {-32769, "d2ffff7fff"}};
  for (const auto& c : cases) {
    tarn::ByteBuf b;
    // The value's line is the last entry of the map, so only the hex tail is compared; negative
    // lines use a negative fixint down to -32, then d0, d1 and d2.
    tarn::write_user_code_call_site(b, tarn::UserCodeCallSite{id, c.line});
    const std::string h = hex(b);
    EXPECT_EQ(h.substr(h.size() - std::string(c.want).size()), c.want);
    // The key "user_code_call_site" is 19 characters, so b3 plus the key fill 20 bytes (40 hex
    // characters); the next byte is 82, a fixmap of two pairs.
    EXPECT_EQ(h.substr(40, 2), "82");
  }
  tarn::ByteBuf none;
  // An absent call site writes nil in place of the map.
  tarn::write_user_code_call_site(none, std::nullopt);
  EXPECT_EQ(none.view(), std::string_view("\xb3user_code_call_site\xc0"));
}

}  // namespace
