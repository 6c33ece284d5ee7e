/*
 * Checks how paths are made relative to a working directory and normalized by text alone, then
 * checks ids. format_ulid spreads 48 time bits and 80 random bits, split as 16 high and 64 low,
 * over 26 base32 characters. Frame and trace ids are such a string behind a four-character prefix.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "frames/relative.hpp"
#include "frames/ids.hpp"

namespace {

// Both paths are normalized and only whole shared components are dropped: "/a/../../x.py" becomes
// "/x.py", which needs three climbs out of /home/u/app. Names in angle brackets pass unchanged.
TEST(RelativePath, Table) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* expected;
  };
  const Case cases[] = {
      {"/home/u/app/x/y.py", "/home/u/app", "x/y.py"},
      {"/home/u/lib/z.py", "/home/u/app", "../lib/z.py"},
      {"/home/u/app/../app/./w.py", "/home/u/app", "w.py"},
      {"/home/u/app", "/home/u/app", "."},
      {"/home/u/app/", "/home/u/app/", "."},
      {"/a/../../x.py", "/home/u/app", "../../../x.py"},
      {"a/../../b.py", "/home/u/app", "../b.py"},
      {"<string>", "/home/u/app", "<string>"},
      {"<frozen importlib._bootstrap>", "/home/u/app", "<frozen importlib._bootstrap>"},
      {"//srv///x//y.py", "/srv", "x/y.py"},
      {"/x.py", "/", "x.py"},
      {"/home/u/application/m.py", "/home/u/app", "../application/m.py"},  // whole components only
      {"/Home/u/app/m.py", "/home/u/app", "../../../Home/u/app/m.py"},    // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(tarn::relative_to(c.path, c.cwd), c.expected) << c.path << " in " << c.cwd;
}

// A ".." above the root is dropped ("/.." gives "/"), but it is kept in a relative path
// ("a/b/../../../c" gives "../c"). An empty path gives ".".
TEST(RelativePath, LexicalNormalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"./a", "a"},       {"a/./b/", "a/b"},  {"a/..", "."},
      {"../../a", "../../a"}, {"/..", "/"},     {"/a/b/../../..", "/"}, {"a/b/../../../c", "../c"},
      {"..", ".."},       {"/a/./../b", "/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tarn::lexical_normalize(in), out) << in;
}

TEST(Ids, UlidBitLayout) {
  char out[26];
  tarn::format_ulid(0, 0, 0, out);
  EXPECT_EQ(std::string(out, 26), std::string(26, '0'));
  // All 128 bits set: the first character carries only 3 of them.
  tarn::format_ulid((std::uint64_t{1} << 48) - 1, 0xffff, ~std::uint64_t{0}, out);
  EXPECT_EQ(std::string(out, 26), "7" + std::string(25, 'Z'));
  // The time occupies the first 10 characters; the random part the last 16.
  tarn::format_ulid(1, 0, 0, out);
  EXPECT_EQ(std::string(out, 26), "000000000100000000000000" "00");
  EXPECT_EQ(std::string(out, 10), "0000000001");
  tarn::format_ulid(0, 0, 31, out);
  EXPECT_EQ(std::string(out, 26), std::string(25, '0') + "Z");
  // 0x8000 is the top bit of the 16 high random bits; it is the top bit of character 10, value 16,
  // which is G in the alphabet.
  tarn::format_ulid(0, 0x8000, 0, out);  // the top random bit is bit 79: character 10's top bit
  EXPECT_EQ(std::string(out + 10, 16), "G" + std::string(15, '0'));
}

TEST(Ids, FrameAndTraceIdsHaveTheirShape) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const tarn::FrameId id = tarn::FrameId::make();
    const std::string text(id.view());
    ASSERT_EQ(text.size(), 30u);
    ASSERT_EQ(text.substr(0, 4), "frm_");
    ASSERT_GE(text[4], '0');
    ASSERT_LE(text[4], '7');
    // Checking from index 4 skips the prefix; each character must come from the base32 alphabet,
    // and the first must be at most 7.
    ASSERT_EQ(text.find_first_not_of(alphabet, 4), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  const std::string trace = tarn::trace_id();
  EXPECT_EQ(trace.size(), 30u);
  EXPECT_EQ(trace.substr(0, 4), "trc_");
  // Later milliseconds sort after earlier ones as text, whatever the random part.
  char early[26], late[26];
  // The time leads the string, so text order follows time: the largest random part at 1000 still
  // sorts before the smallest at 1001.
  tarn::format_ulid(1000, 0xffff, ~std::uint64_t{0}, early);
  tarn::format_ulid(1001, 0, 0, late);
  EXPECT_LT(std::string(early, 26), std::string(late, 26));
}

}  // namespace
