// Process-wide serializer state: the objects of `tarn.serialize` and `msgpack` the native encoder
// mirrors, fetched once and shared by every encoder.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "binding/ref.hpp"

namespace tarn {

// Each byte's two hexadecimal digits, in either case.
struct HexPairs {
  char text[256][2];
};
constexpr HexPairs make_hex_pairs(const char* digits) {
  HexPairs out{};
  for (int i = 0; i < 256; ++i) {
    out.text[i][0] = digits[i >> 4];
    out.text[i][1] = digits[i & 0xf];
  }
  return out;
}
inline constexpr HexPairs kHexPairsLower = make_hex_pairs("0123456789abcdef");
inline constexpr HexPairs kHexPairsUpper = make_hex_pairs("0123456789ABCDEF");

// How "%p" prints an address (probed once).
struct PointerFormat {
  const char* digits = "0123456789abcdef";
  std::uint32_t min_digits = 1;

  // Appends "0x" and the address's hexadecimal digits, at least min_digits of them.
  template <class Buf>
  void push(Buf& buffer, std::uintptr_t address) const {
    const int bits = address == 0 ? 0 : 64 - __builtin_clzll(address);
    std::uint32_t n = static_cast<std::uint32_t>((bits + 3) / 4);
    if (n < min_digits) n = min_digits;
    const auto put = [&](char* out) {
      out[0] = '0';
      out[1] = 'x';
      // Two digits per step from the end; an odd count leaves the leading one.
      const char(*pairs)[2] = digits[10] == 'a' ? kHexPairsLower.text : kHexPairsUpper.text;
      char* at = out + 2 + n;
      std::uintptr_t rest = address;
      for (std::uint32_t i = n / 2; i > 0; --i) {
        at -= 2;
        std::memcpy(at, pairs[rest & 0xff], 2);
        rest >>= 8;
      }
      if (n & 1) out[2] = digits[rest & 0xf];
    };
    if constexpr (requires { buffer.extend(std::size_t{1}); }) {
      put(reinterpret_cast<char*>(buffer.extend(2 + n)));  // written in place: no copy
    } else {
      char tmp[2 + 16];
      put(tmp);
      buffer.append(tmp, 2 + n);
    }
  }
  // The format that "%p" matches on five probe addresses, if any.
  static bool probe(PointerFormat& out);
};

// What the native reprs read once: the pointer format and the exception types' repr slot (behind
// a pointer the interpreter exports, unlike the static types' slots compared directly).
struct BuiltinReprs {
  bool has_pointer_format = false;
  PointerFormat pointer_format;
  reprfunc exception_repr = nullptr;
};

struct SerializerState {
  Ref globals;          // owned: the globals dict of tarn.serialize
  Ref ext_type;         // owned: msgpack.ExtType
  Ref timestamp;        // owned: msgpack.Timestamp
  Ref packb;            // owned: msgpack.packb
  PyObject* object_class_slot = nullptr;         // borrowed from object's dict (immortal type)
  PyObject* object_getattribute_slot = nullptr;  // borrowed from object's dict
  BuiltinReprs builtin_reprs;
  std::uint32_t nesting_limit = 511;
  bool globals_watched = false;

  // Builds the state; throws PyErrSet on failure.
  static std::shared_ptr<const SerializerState> create();

  // A global of tarn.serialize by its interned name (new reference), or NULL with NameError / the
  // lookup's error set (also when `name` is NULL: it could not be made).
  PyObject* global(PyObject* name) const;
};

// Reading __class__ on an instance of the type gives the type itself: it keeps object's own
// __class__ and either object's __getattribute__ or the generic attribute lookup (type lookups only).
bool keeps_object_attribute_slots(const SerializerState& state, PyTypeObject* type) noexcept;

// The process-wide cell; returns the state, creating it on first use (throws PyErrSet).
std::shared_ptr<const SerializerState> serializer_state();

// Advanced on every change of the tarn.serialize globals except to IN_TARN_PROFILER.
extern std::atomic<std::uint64_t> g_serialize_globals_generation;
inline std::uint64_t serialize_globals_generation() noexcept {
  return g_serialize_globals_generation.load(std::memory_order_acquire);
}

// Borrowed interned string "IN_TARN_PROFILER".
PyObject* in_tarn_profiler_key();

}  // namespace tarn
