/*
 * Renders text for mismatch examples. truncate_text cuts long UTF-8 back to a character boundary.
 * quote_text walks the text one decoded character at a time, escaping a few special characters and
 * any code point that the generated Unicode range tables mark as not printable or as extending a
 * grapheme.
 */
#include "utils/repr_reuse/quoting.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "utils/repr_reuse/unicode_tables.hpp"

namespace tarn::repr_reuse {
namespace {

// Byte limit for truncate_text; the cut may land up to three bytes earlier so that no character is
// split.
constexpr std::size_t kMaxShownBytes = 400;

template <std::size_t N>
bool in_ranges(const unicode::CodeRange (&ranges)[N], char32_t cp) noexcept {
  const auto* end = ranges + N;
  // Binary search for the first range starting above cp, which needs the ranges sorted and
  // disjoint; only the range before it can contain cp. E.g. ranges [0x10,0x1f],[0x80,0x9f] and cp
  // 0x85: the search returns end, the previous range is [0x80,0x9f], and 0x85 <= 0x9f gives true.
  const auto* it = std::upper_bound(ranges, end, cp, [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= std::prev(it)->last;
}

bool continuation(unsigned char byte) noexcept { return (byte & 0xc0) == 0x80; }

// Decodes the character starting at `i` of valid UTF-8 and advances `i` past it.
char32_t next_char(std::string_view text, std::size_t& i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i++]);
  // Leads below 0x80 are single bytes, below 0xe0 start two-byte, below 0xf0 three-byte, else
  // four-byte sequences; the mask keeps the payload bits, e.g. 0xe2 with extra 2 keeps 0xe2 & 0x0f
  // = 0x2.
  int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
  // The size check stops at a cut-off tail, giving a partial code point instead of reading past
  // the end.
  for (; extra > 0 && i < text.size(); --extra) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3f);
  return cp;
}

}  // namespace

bool is_printable(char32_t cp) noexcept { return !in_ranges(unicode::kNotPrintable, cp); }

bool is_grapheme_extend(char32_t cp) noexcept { return in_ranges(unicode::kGraphemeExtend, cp); }

std::string truncate_text(std::string_view text) {
  if (text.size() <= kMaxShownBytes) return std::string(text);
  // The loop steps back while the byte at cut continues a character, so text[0, cut) ends on a
  // boundary; e.g. a three-byte character at bytes 399 to 401 makes cut 399.
  std::size_t cut = kMaxShownBytes;
  while (cut > 0 && continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_char(text, i);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (!is_printable(cp) || is_grapheme_extend(cp)) {
      char escaped[16];
      std::snprintf(escaped, sizeof(escaped), "\\u{%x}", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      // Copies the character's original bytes, from start up to where next_char advanced i.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace tarn::repr_reuse
