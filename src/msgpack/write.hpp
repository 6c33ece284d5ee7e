// MessagePack writers: markers, shortest integer forms, fixed-width forms, headers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "msgpack/buffer.hpp"

namespace tarn::mp {

inline void put_be16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void write_nil(ByteBuf& b) { b.push(0xc0); }
inline void write_bool(ByteBuf& b, bool v) { b.push(v ? 0xc3 : 0xc2); }

// The shortest form of `u` at `p` (room for 9 bytes); answers its length.
[[gnu::always_inline]] inline std::size_t put_uint(std::uint8_t* p, std::uint64_t u) noexcept {
  if (u < 128) {
    p[0] = static_cast<std::uint8_t>(u);
    return 1;
  }
  if (u < 256) {
    p[0] = 0xcc;
    p[1] = static_cast<std::uint8_t>(u);
    return 2;
  }
  if (u < 65536) {
    p[0] = 0xcd;
    put_be16(p + 1, static_cast<std::uint16_t>(u));
    return 3;
  }
  if (u <= 0xffffffffULL) {
    p[0] = 0xce;
    put_be32(p + 1, static_cast<std::uint32_t>(u));
    return 5;
  }
  p[0] = 0xcf;
  put_be64(p + 1, u);
  return 9;
}

// The same for a signed value.
[[gnu::always_inline]] inline std::size_t put_int(std::uint8_t* p, std::int64_t v) noexcept {
  if (v >= 0) return put_uint(p, static_cast<std::uint64_t>(v));
  if (v >= -32) {
    p[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  if (v >= -128) {
    p[0] = 0xd0;
    p[1] = static_cast<std::uint8_t>(v);
    return 2;
  }
  if (v >= -32768) {
    p[0] = 0xd1;
    put_be16(p + 1, static_cast<std::uint16_t>(v));
    return 3;
  }
  if (v >= INT32_MIN) {
    p[0] = 0xd2;
    put_be32(p + 1, static_cast<std::uint32_t>(v));
    return 5;
  }
  p[0] = 0xd3;
  put_be64(p + 1, static_cast<std::uint64_t>(v));
  return 9;
}

// Through a copy, so the buffer takes only the room the form needs.
inline void write_uint(ByteBuf& b, std::uint64_t v) {
  std::uint8_t tmp[9];
  b.append(tmp, put_uint(tmp, v));
}
inline void write_int(ByteBuf& b, std::int64_t v) {
  std::uint8_t tmp[9];
  b.append(tmp, put_int(tmp, v));
}

inline void write_f64(ByteBuf& b, double v) {
  std::uint8_t* p = b.extend(9);
  p[0] = 0xcb;
  put_be64(p + 1, std::bit_cast<std::uint64_t>(v));
}

// The header size of an extension value of `n` bytes, for budget tests made before writing.
constexpr std::size_t ext_header_len(std::uint64_t n) noexcept {
  return n <= 16 && std::has_single_bit(n) ? 2 : n < 256 ? 3 : n < 65536 ? 4 : 6;
}

// The header of `n` items or bytes: `fix | n` below `fix_below`, else the 8-bit form (none when
// `m8` is 0), the 16-bit or the 32-bit one.
[[gnu::always_inline]] inline void write_sized_header(ByteBuf& b, std::uint32_t n, std::uint32_t fix_below,
                                                     std::uint8_t fix, std::uint8_t m8, std::uint8_t m16,
                                                     std::uint8_t m32) {
  if (n < fix_below) {
    b.push(static_cast<std::uint8_t>(fix | n));
  } else if (m8 != 0 && n < 256) {
    std::uint8_t* p = b.extend(2);
    p[0] = m8;
    p[1] = static_cast<std::uint8_t>(n);
  } else if (n < 65536) {
    std::uint8_t* p = b.extend(3);
    p[0] = m16;
    put_be16(p + 1, static_cast<std::uint16_t>(n));
  } else {
    std::uint8_t* p = b.extend(5);
    p[0] = m32;
    put_be32(p + 1, n);
  }
}
inline void write_str_header(ByteBuf& b, std::uint32_t n) { write_sized_header(b, n, 32, 0xa0, 0xd9, 0xda, 0xdb); }

inline void write_str(ByteBuf& b, std::string_view s) {
  const std::size_t n = s.size();
  std::uint8_t* p;
  if (n < 32) {
    // Keys and most short values: one room check for the header and the text together.
    p = b.extend(1 + n);
    *p++ = static_cast<std::uint8_t>(0xa0 | n);
  } else {
    b.reserve_more(n + 5);
    write_str_header(b, static_cast<std::uint32_t>(n));
    p = b.extend(n);
  }
  if (n != 0) std::memcpy(p, s.data(), n);
}

inline void write_bin_header(ByteBuf& b, std::uint32_t n) { write_sized_header(b, n, 0, 0, 0xc4, 0xc5, 0xc6); }
inline void write_array_header(ByteBuf& b, std::uint32_t n) { write_sized_header(b, n, 16, 0x90, 0, 0xdc, 0xdd); }
inline void write_map_header(ByteBuf& b, std::uint32_t n) { write_sized_header(b, n, 16, 0x80, 0, 0xde, 0xdf); }

// Writes the shortest extension header for a payload of `n` bytes at `p`; returns its length.
inline std::size_t put_ext_header(std::uint8_t* p, std::uint32_t n, std::int8_t type) noexcept {
  const auto t = static_cast<std::uint8_t>(type);
  if (n <= 16 && std::has_single_bit(n)) {
    p[0] = static_cast<std::uint8_t>(0xd4 + std::countr_zero(n));  // fixext 1, 2, 4, 8 or 16
    p[1] = t;
    return 2;
  }
  if (n < 256) {
    p[0] = 0xc7;
    p[1] = static_cast<std::uint8_t>(n);
    p[2] = t;
    return 3;
  }
  if (n < 65536) {
    p[0] = 0xc8;
    put_be16(p + 1, static_cast<std::uint16_t>(n));
    p[3] = t;
    return 4;
  }
  p[0] = 0xc9;
  put_be32(p + 1, n);
  p[5] = t;
  return 6;
}

inline void write_ext_header(ByteBuf& b, std::uint32_t n, std::int8_t type) {
  std::uint8_t tmp[6];
  b.append(tmp, put_ext_header(tmp, n, type));
}

inline void write_ext(ByteBuf& b, std::int8_t type, std::string_view payload) {
  b.reserve_more(payload.size() + 6);
  write_ext_header(b, static_cast<std::uint32_t>(payload.size()), type);
  b.append(payload);
}

// An extension value of `v` in 4 bytes, big-endian (fixext 4).
inline void write_ext_u32(ByteBuf& b, std::int8_t type, std::uint32_t v) {
  std::uint8_t* p = b.extend(6);
  p[0] = 0xd6;
  p[1] = static_cast<std::uint8_t>(type);
  put_be32(p + 2, v);
}

}  // namespace tarn::mp
