// A thread's identity in a capture's per-thread maps (frames registry, threads seen, open subtrees,
// thread tokens). Python-free.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "binding/hash.hpp"

namespace tarn {

// The text alone ("native_<id>", ...) does not name one thread: the kernel hands a finished
// thread's id to a later one. The serial of the OS thread (never reused) does; the text is what the
// thread's records are written under. Ordered by serial, so threads are laid out in the order they
// were first seen.
struct ThreadKey {
  std::uint64_t serial = 0;
  std::string text;

  friend auto operator<=>(const ThreadKey&, const ThreadKey&) = default;
};

struct ThreadKeyHash {
  std::size_t operator()(const ThreadKey& key) const noexcept {
    return mix64(key.serial) ^ std::hash<std::string>{}(key.text);
  }
};

// Each thread's token in one trace container.
using ThreadTokens = std::unordered_map<ThreadKey, std::uint32_t, ThreadKeyHash>;

}  // namespace tarn
