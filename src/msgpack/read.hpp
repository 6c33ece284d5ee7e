// A small MessagePack reader: decodes one value into an owned tree. Used to read our own records
// back (trace naming), so it only has to be exact and safe on damaged input, not fast.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::mp {

struct Value {
  enum class Kind : std::uint8_t { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext };

  Kind kind = Kind::Nil;
  bool negative = false;           // Int: the value is `signed_value` (< 0), else `unsigned_value`
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double number = 0.0;             // Float (32-bit floats widened)
  std::int8_t ext_type = 0;
  bool utf8 = false;               // Str: the bytes are valid UTF-8
  std::string bytes;               // Str, Bin, Ext payload
  std::vector<Value> items;        // Array
  std::vector<std::pair<Value, Value>> entries;  // Map, in stored order

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  // Out of line, where the map entries' type is complete: some compilers would otherwise define it
  // while that type is still being completed.
  ~Value();

  bool is_map() const noexcept { return kind == Kind::Map; }
  // The text of a valid UTF-8 string, else nothing.
  std::optional<std::string_view> str() const noexcept {
    if (kind == Kind::Str && utf8) return std::string_view(bytes);
    return std::nullopt;
  }
  // The integer in decimal, else nothing.
  std::optional<std::string> int_text() const;
};

// Decodes the first value of `data` (bytes after it are ignored). Fails (nothing) on truncated or
// malformed input, or when arrays and maps nest deeper than `max_depth`.
std::optional<Value> decode(std::span<const std::uint8_t> data, std::size_t max_depth = 1024);

// The length of the valid UTF-8 sequence at `p[0..n)`; 0 when invalid, with `invalid_len` the
// length of its valid beginning (at least 1) and `cut_short` set when the end of the input
// interrupts that beginning.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& invalid_len, bool& cut_short) noexcept;
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace tarn::mp
