#include "process/environment.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarn {
namespace {

struct Variable {
  const char* name;
  // The values the module takes; none listed: any value is taken (a path).
  std::array<std::string_view, 2> takes;
  // What any other value does, as the warning says it.
  const char* otherwise;
};

// In the order of EnvSwitch.
constexpr std::array<Variable, 10> kVariables = {{
    {"TARN_CONSTRUCTION_CHECK", {"0", "1"}, "another value leaves the check on"},
    {"TARN_CONSTRUCTION_NATIVE", {"0", "1"}, "another value leaves the native walk on"},
    {"TARN_DIRECT_IO", {"0", "1"}, "another value leaves direct writes on"},
    {"TARN_REUSE_SAVE_WORKERS", {"0", "1"}, "another value leaves reuse on"},
    {"TARN_RELEASE_CACHED_LINES", {"0", "1"}, "another value releases them from another core only"},
    {"TARN_INTERP_LAYOUT", {"public"}, "another value leaves the choice to the check at import"},
    {"TARN_REPR_REUSE", {"0", "1"}, "another value leaves repr reuse on"},
    {"TARN_REPR_REUSE_VERIFY", {"0", "1"}, "another value turns it on, unless it is not UTF-8"},
    {"TARN_REPR_REUSE_STATS", {"0", "1"}, "another value turns them on, unless it is not UTF-8"},
    {"TARN_REPR_REUSE_VERIFY_LOG", {}, nullptr},
}};

using Values = std::array<std::string, kVariables.size()>;

// Copies, since a later setenv may free what getenv returned.
const Values& values() noexcept {
  static const Values read = [] {
    Values v;
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (const char* value = std::getenv(kVariables[i].name)) v[i] = value;
    }
    return v;
  }();
  return read;
}

bool taken(const Variable& variable, std::string_view value) {
  if (value.empty() || variable.takes[0].empty()) return true;  // empty is as if unset
  return std::ranges::find(variable.takes, value) != variable.takes.end();
}

// `value` in double quotes, with quotes, backslashes and bytes outside printable ASCII escaped.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

std::atomic<bool> g_warned{false};

}  // namespace

std::string_view env_switch(EnvSwitch which) noexcept { return values()[static_cast<std::size_t>(which)]; }

std::vector<std::string> take_env_switch_warnings() {
  std::vector<std::string> warnings;
  if (g_warned.exchange(true)) return warnings;
  for (std::size_t i = 0; i < kVariables.size(); ++i) {
    const Variable& variable = kVariables[i];
    const std::string& value = values()[i];
    if (taken(variable, value)) continue;
    std::string takes;
    for (std::string_view t : variable.takes) {
      if (t.empty()) continue;
      if (!takes.empty()) takes += " or ";
      takes += quoted(t);
    }
    warnings.push_back(std::string(variable.name) + "=" + quoted(value) + " is not a value Tarn takes (" + takes +
                       "): " + variable.otherwise);
  }
  return warnings;
}

}  // namespace tarn
