/*
 * Measures and writes the repr of a Python str from its raw code units (1, 2 or 4 bytes wide), and
 * escapes UTF-8 text for display. `measure_str_repr` chooses the quote and gives the exact byte
 * count; `write_str_repr` then writes into a buffer of at least that size, using the same escapes
 * that `repr_width` counted. Printability and grapheme-extend tests binary-search sorted tables of
 * code ranges. `truncate_text` and `quote_text` work on UTF-8 text alone.
 */
#include "repr_reuse/quoting.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "repr_reuse/unicode_tables.hpp"

namespace tarn::repr_reuse {
namespace {

// `truncate_text` keeps at most this many bytes before it appends "...".
constexpr std::size_t kMaxShownBytes = 400;

template <std::size_t N>
bool in_ranges(const unicode::CodeRange (&ranges)[N], char32_t cp) noexcept {
  const auto* end = ranges + N;
  // The tables must be sorted by `first` and must not overlap. `upper_bound` finds the first range
  // that starts after `cp`, so only the range before it can contain `cp`.
  const auto* it = std::upper_bound(ranges, end, cp, [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  return it != ranges && cp <= std::prev(it)->last;
}

// Decodes the character starting at `i` of valid UTF-8 and advances `i` past it.
char32_t next_char(std::string_view text, std::size_t& i) noexcept {
  const auto lead = static_cast<unsigned char>(text[i++]);
  // The lead byte gives the continuation count: 0xe2 gives 2, and the mask 0x3f >> 2 = 0x0f keeps
  // its low 4 bits. The loop also stops at the end of the text.
  int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
  for (; extra > 0 && i < text.size(); --extra) cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3f);
  return cp;
}

// Bytes of one character of a str repr (quotes aside: they depend on the quote chosen).
std::size_t repr_width(char32_t cp) noexcept {
  switch (cp) {
    case U'\\': case U'\t': case U'\r': case U'\n': return 2;
    default: break;
  }
  // Other control characters and DEL print as \xNN, which is 4 bytes.
  if (cp < 0x20 || cp == 0x7f) return 4;
  if (cp < 0x7f) return 1;
  if (is_printable(cp)) return cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return cp < 0x100 ? 4 : cp < 0x10000 ? 6 : 10;
}

char* put_hex(char* out, char32_t cp, int digits) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kHex[(cp >> shift) & 0xf];
  return out;
}

char* put_utf8(char* out, char32_t cp) noexcept {
  // Callers pass only `cp >= 0x80`, since ASCII is written directly, so the shortest form here has
  // two bytes.
  if (cp < 0x800) {
    *out++ = static_cast<char>(0xc0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  }
  *out++ = static_cast<char>(0x80 | (cp & 0x3f));
  return out;
}

template <class Char>
StrRepr measure(const Char* chars, std::size_t length) noexcept {
  std::size_t size = 2;
  std::size_t single = 0;
  std::size_t double_quotes = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char32_t cp = chars[i];
    size += repr_width(cp);  // a quote counts once here, and twice when it is the one escaped
    single += cp == U'\'';
    double_quotes += cp == U'"';
  }
  // Single quotes unless the text holds one and no double quote; the quote in use is escaped.
  if (single == 0) return {size, '\''};
  if (double_quotes == 0) return {size, '"'};
  // When both quotes occur, single quotes are used and each one gains a backslash. For example,
  // a'"b measures 2 + 4 + 1 = 7, and is written as 'a\'"b'.
  return {size + single, '\''};
}

template <class Char>
char* write(char quote, const Char* chars, std::size_t length, char* out) noexcept {
  *out++ = quote;
  for (std::size_t i = 0; i < length; ++i) {
    const char32_t cp = chars[i];
    // Only the quote in use is escaped; the other quote is written plain as one byte, as `measure`
    // counted it.
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      *out++ = '\\';
      *out++ = static_cast<char>(cp);
      continue;
    }
    switch (cp) {
      case U'\t': *out++ = '\\'; *out++ = 't'; continue;
      case U'\r': *out++ = '\\'; *out++ = 'r'; continue;
      case U'\n': *out++ = '\\'; *out++ = 'n'; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      *out++ = '\\';
      *out++ = 'x';
      out = put_hex(out, cp, 2);
    } else if (cp < 0x7f) {
      *out++ = static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out = put_utf8(out, cp);
    } else {
      *out++ = '\\';
      if (cp < 0x100) {
        *out++ = 'x';
        out = put_hex(out, cp, 2);
      } else if (cp < 0x10000) {
        *out++ = 'u';
        out = put_hex(out, cp, 4);
      } else {
        *out++ = 'U';
        out = put_hex(out, cp, 8);
      }
    }
  }
  *out++ = quote;
  return out;
}

}  // namespace

StrRepr measure_str_repr(int kind, const void* data, std::size_t length) noexcept {
  switch (kind) {
    // `kind` is the code-unit width in bytes; any value other than 1 or 2 reads 4-byte units.
    case 1: return measure(static_cast<const std::uint8_t*>(data), length);
    case 2: return measure(static_cast<const std::uint16_t*>(data), length);
    default: return measure(static_cast<const std::uint32_t*>(data), length);
  }
}

// `r` must come from `measure_str_repr` on the same data. `out` needs `r.size` bytes, and the
// result is the end of what was written.
char* write_str_repr(const StrRepr& r, int kind, const void* data, std::size_t length, char* out) noexcept {
  switch (kind) {
    case 1: return write(r.quote, static_cast<const std::uint8_t*>(data), length, out);
    case 2: return write(r.quote, static_cast<const std::uint16_t*>(data), length, out);
    default: return write(r.quote, static_cast<const std::uint32_t*>(data), length, out);
  }
}

bool is_printable(char32_t cp) noexcept { return !in_ranges(unicode::kNotPrintable, cp); }

bool is_grapheme_extend(char32_t cp) noexcept { return in_ranges(unicode::kGraphemeExtend, cp); }

std::string truncate_text(std::string_view text) {
  if (text.size() <= kMaxShownBytes) return std::string(text);
  // `cut` is less than the text's size here, so `text[cut]` exists. Stepping back over
  // continuation bytes makes the cut land on a character start. For example, if byte 400 is the
  // second byte of a two-byte character, `cut` becomes 399.
  std::size_t cut = kMaxShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // a continuation byte
  return std::string(text.substr(0, cut)) + "...";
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
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace tarn::repr_reuse
