// Text of verify-mode mismatch examples: reprs cut to a bounded length and quoted so that a
// reader sees exactly which characters differ. Python-free.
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

}  // namespace tarn::repr_reuse
