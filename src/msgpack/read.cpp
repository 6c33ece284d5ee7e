/*
 * Decodes one MessagePack value into a Value tree by recursive descent. Reader keeps a position
 * into the span, reads each marker and any big-endian length or payload, then recurses into array
 * and map members one depth deeper. Every read checks the bytes left first, so truncated input
 * makes decode fail instead of reading past the end. Strings keep their raw bytes plus a flag from
 * a UTF-8 check that rejects overlong forms, surrogates and code points above U+10FFFF.
 */
#include "msgpack/read.hpp"

#include <bit>
#include <cstring>

namespace tarn::mp {
namespace {

class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, std::size_t max_depth) : data_(data), max_depth_(max_depth) {}

  // The fixed ranges come first (positive fixint, negative fixint, fixmap, fixarray, fixstr),
  // whose low bits carry the value or count. The switch handles the sized forms.
  bool value(Value& out, std::size_t depth) {
    std::uint64_t m;
    if (!be(1, m)) return false;
    if (m <= 0x7f) return set_uint(out, m);
    // Markers 0xe0 to 0xff are negative fixints: as int8 they read -32 to -1, so 0xff gives -1.
    if (m >= 0xe0) return set_int(out, static_cast<std::int8_t>(m));
    if ((m & 0xf0) == 0x80) return map(out, m & 0x0f, depth);
    if ((m & 0xf0) == 0x90) return array(out, m & 0x0f, depth);
    if ((m & 0xe0) == 0xa0) return str(out, m & 0x1f);
    switch (m) {
      case 0xc0: out.kind = Value::Kind::Nil; return true;
      case 0xc2: case 0xc3: out.kind = Value::Kind::Bool; return true;
      // The marker's offset within its group picks a length field of 1, 2 or 4 bytes. For example,
      // 0xc5 - 0xc4 = 1 gives a 2-byte length.
      case 0xc4: case 0xc5: case 0xc6: { std::uint64_t n; return be(std::size_t{1} << (m - 0xc4), n) && bin(out, n); }
      case 0xc7: case 0xc8: case 0xc9: { std::uint64_t n; return be(std::size_t{1} << (m - 0xc7), n) && ext(out, n); }
      case 0xca: case 0xcb: {
        std::uint64_t bits;
        if (!be(m == 0xca ? 4 : 8, bits)) return false;
        out.kind = Value::Kind::Float;
        out.number = m == 0xca ? std::bit_cast<float>(static_cast<std::uint32_t>(bits)) : std::bit_cast<double>(bits);
        return true;
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        std::uint64_t v;
        if (!be(std::size_t{1} << (m - 0xcc), v)) return false;
        return set_uint(out, v);
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const std::size_t n = std::size_t{1} << (m - 0xd0);
        std::uint64_t v;
        if (!be(n, v)) return false;
        // Sign-extend from n bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * n);
        // For example, n = 2 and v = 0xfffe: the shift of 48 puts bit 15 at bit 63, and the
        // arithmetic shift back yields -2.
        const auto s = static_cast<std::int64_t>(v << shift) >> shift;
        return set_int(out, s);
      }
      // fixext payloads are 1 << (m - 0xd4) bytes after the type byte, so 0xd8 carries 16.
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: return ext(out, std::uint64_t{1} << (m - 0xd4));
      case 0xd9: case 0xda: case 0xdb: { std::uint64_t n; return be(std::size_t{1} << (m - 0xd9), n) && str(out, n); }
      case 0xdc: case 0xdd: { std::uint64_t n; return be(m == 0xdc ? 2 : 4, n) && array(out, n, depth); }
      case 0xde: case 0xdf: { std::uint64_t n; return be(m == 0xde ? 2 : 4, n) && map(out, n, depth); }
      default: return false;  // 0xc1 is never used
    }
  }

 private:
  std::size_t left() const noexcept { return data_.size() - pos_; }

  bool be(std::size_t n, std::uint64_t& v) {
    if (left() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool take(std::uint64_t n, std::string& out) {
    if (left() < n) return false;
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  static bool set_uint(Value& out, std::uint64_t v) {
    out.kind = Value::Kind::Int;
    out.negative = false;
    out.unsigned_value = v;
    return true;
  }
  // Non-negative values go through set_uint, so an integer has one form whichever marker carried
  // it; negative is true only below zero.
  static bool set_int(Value& out, std::int64_t v) {
    if (v >= 0) return set_uint(out, static_cast<std::uint64_t>(v));
    out.kind = Value::Kind::Int;
    out.negative = true;
    out.signed_value = v;
    return true;
  }
  bool str(Value& out, std::uint64_t n) {
    out.kind = Value::Kind::Str;
    if (!take(n, out.bytes)) return false;
    out.utf8 = valid_utf8(out.bytes);
    return true;
  }
  bool bin(Value& out, std::uint64_t n) {
    out.kind = Value::Kind::Bin;
    return take(n, out.bytes);
  }
  bool ext(Value& out, std::uint64_t n) {
    std::uint64_t type;
    if (!be(1, type)) return false;
    out.kind = Value::Kind::Ext;
    out.ext_type = static_cast<std::int8_t>(type);
    return take(n, out.bytes);
  }
  bool array(Value& out, std::uint64_t n, std::size_t depth) {
    // depth counts enclosing containers: with max_depth 1, a top-level array decodes but any array
    // or map inside it fails.
    if (depth >= max_depth_) return false;
    out.kind = Value::Kind::Array;
    // Every element takes at least one byte: never reserve past what the input can hold.
    if (n > left()) return false;
    out.items.resize(static_cast<std::size_t>(n));
    for (Value& item : out.items) {
      if (!value(item, depth + 1)) return false;
    }
    return true;
  }
  bool map(Value& out, std::uint64_t n, std::size_t depth) {
    if (depth >= max_depth_) return false;
    out.kind = Value::Kind::Map;
    // Each entry takes at least a key byte and a value byte, so a count above half the bytes left
    // cannot fit.
    if (n > left() / 2) return false;
    out.entries.resize(static_cast<std::size_t>(n));
    for (auto& [key, val] : out.entries) {
      if (!value(key, depth + 1) || !value(val, depth + 1)) return false;
    }
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
};

}  // namespace

Value::~Value() = default;

std::optional<std::string> Value::int_text() const {
  if (kind != Kind::Int) return std::nullopt;
  return negative ? std::to_string(signed_value) : std::to_string(unsigned_value);
}

std::optional<Value> decode(std::span<const std::uint8_t> data, std::size_t max_depth) {
  Reader reader(data, max_depth);
  Value out;
  if (!reader.value(out, 0)) return std::nullopt;
  return out;
}

std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& invalid_len, bool& cut_short) noexcept {
  cut_short = false;
  // A bad lead byte (0x80 to 0xc1, or above 0xf4) reports one invalid byte.
  invalid_len = 1;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  // Only the second byte gets a narrowed range: it excludes overlong forms (0xe0, 0xf0),
  // surrogates (0xed) and code points past U+10FFFF (0xf4). Later bytes need only be continuation
  // bytes.
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The input ended mid-sequence; for example, "\xe2\x82" with n = 2 sets cut_short.
    if (k >= n) {
      cut_short = true;
      return 0;
    }
    const unsigned char b = p[k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
    if (!ok) {
      invalid_len = k;
      return 0;
    }
  }
  return len;
}

bool valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // Runs of ASCII (most texts) a word at a time.
      ++i;
      // A word with any top bit set stops the run; the outer loop then takes that byte on its own.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
        i += 8;
      }
      continue;
    }
    std::size_t invalid_len;
    bool cut_short;
    const std::size_t len = utf8_sequence(p + i, n - i, invalid_len, cut_short);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace tarn::mp
