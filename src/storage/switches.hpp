// Environment switches of the storage layer; each is read once by the function that uses it.
#pragma once

#include <cstdlib>
#include <string_view>

namespace tarn {

// The value of environment variable `name`, empty when it is not set.
inline std::string_view switch_value(const char* name) noexcept {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace tarn
