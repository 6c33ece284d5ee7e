// Text of verify-mode mismatch examples: reprs cut to a bounded length and quoted so that a
// reader sees exactly which characters differ; and the interpreter's own repr of a str, for
// reprs the encoder builds natively. Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn::repr_reuse {

// Unicode properties from the build interpreter's database (generated tables).
bool is_printable(char32_t cp) noexcept;
bool is_grapheme_extend(char32_t cp) noexcept;

// At most 400 bytes: the longest prefix that ends on a character boundary, followed by "..."
// when anything was cut. `text` is valid UTF-8.
std::string truncate_text(std::string_view text);

// `text` (valid UTF-8) between double quotes: the quote, backslash, line feed, carriage return,
// tab and NUL as backslash escapes; other characters that are not printable, or that extend a
// grapheme, as \u{hex}; everything else unchanged.
std::string quote_text(std::string_view text);

// The interpreter's repr of a str given as its `length` characters of `kind` bytes each (1, 2 or
// 4) at `data`: between ' (or " when the text holds ' and no "), the quote in use and the
// backslash escaped, \t \n \r, other controls and DEL as \xhh, characters past ASCII that are not
// printable as \xhh, \uhhhh or \Uhhhhhhhh, the rest as UTF-8 (lone surrogates are never
// printable, so the text is always valid UTF-8). Measured first, then written into room for it.
struct StrRepr {
  std::size_t size;  // bytes
  char quote;
};
StrRepr measure_str_repr(int kind, const void* data, std::size_t length) noexcept;
// Writes the repr measured as `r` at `out` (room for `r.size` bytes); returns its end.
char* write_str_repr(const StrRepr& r, int kind, const void* data, std::size_t length, char* out) noexcept;

}  // namespace tarn::repr_reuse
