// Per-code answers of the monitoring backend: whether a code object is recorded, whether plugins
// name it, and the strings and line table its records carry. Built once per code object and kept
// in the monitor's shared cache (under its mutex) and in a lock-free per-thread cache.
//
// The resolution itself is `TarnMonitor::resolve_code_metadata` and the lock-free lookup
// `TarnMonitor::local_code_metadata_of` (code_metadata.cpp).
#pragma once

#include <cstddef>

namespace tarn {

// Code objects admitted to the shared cache under the limit (excluded code and code the filters
// leave out); included code is cached without limit.
inline constexpr std::size_t kCodeMetadataLimit = 4096;

}  // namespace tarn
