// Hands saved traces to the companion package's database module, `tarn.db`.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn {

// The container is in place under its final name beside the database. Needs the interpreter lock;
// throws PyErrSet with the companion package's exception set.
void save_trace_metadata(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout,
                         bool ignore_errors);
// Takes back a stored trace that nothing will name: its rows and container files (those of a
// trace never stored too, and its file at the published name). Throws PyErrSet.
void withdraw_trace(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout);
// Passes on a whole container built in memory (ignore_errors is always True).
void save_v3_container_bytes(std::string_view trace_id, std::string_view container, std::string_view db_path,
                             std::uint64_t timeout);

}  // namespace tarn
