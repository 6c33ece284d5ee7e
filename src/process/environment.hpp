// Tarn's environment variables: every TARN_* variable the module reads, read here and nowhere
// else. All are read together, once per process, at the first ask (the import asks first), so a
// process keeps the switches it started with. A variable set to a value the module does not take
// keeps the meaning it has always had, and is named in one warning at import.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

enum class EnvSwitch : std::uint8_t {
  ConstructionCheck,    // TARN_CONSTRUCTION_CHECK: "0" turns the check of objects under construction off
  ConstructionNative,   // TARN_CONSTRUCTION_NATIVE: "0" turns the native construction walk off
  DirectIo,             // TARN_DIRECT_IO: "0" sends every write through the page cache
  ReuseSaveWorkers,     // TARN_REUSE_SAVE_WORKERS: "0" gives each save a writer of its own
  ReleaseCachedLines,   // TARN_RELEASE_CACHED_LINES: "0" never, "1" always
  InterpLayout,         // TARN_INTERP_LAYOUT: "public" takes the interpreter's public interfaces only
  ReprReuse,            // TARN_REPR_REUSE: "0" turns repr reuse off
  ReprReuseVerify,      // TARN_REPR_REUSE_VERIFY: "1" checks every reused repr against the real one
  ReprReuseStats,       // TARN_REPR_REUSE_STATS: "1" keeps repr reuse statistics
  ReprReuseVerifyLog,   // TARN_REPR_REUSE_VERIFY_LOG: a file the verify mismatches are added to
};

// The variable's value as the process found it, empty when it is not set.
std::string_view env_switch(EnvSwitch which) noexcept;

// The warnings for variables set to a value the module does not take, one per variable, the first
// time they are asked for; none after that.
std::vector<std::string> take_env_switch_warnings();

}  // namespace tarn
