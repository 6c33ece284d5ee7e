// Hashing for maps keyed by addresses: pointers are aligned and clustered, so mix all bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// An address as a key.
inline std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

struct PtrHash {
  using is_avalanching = void;
  std::size_t operator()(std::uint64_t key) const noexcept { return mix64(key); }
  std::size_t operator()(const void* key) const noexcept { return mix64(address(key)); }
};

}  // namespace tarn
