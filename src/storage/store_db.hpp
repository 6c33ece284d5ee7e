// Hands saved traces to the companion package's database module, `tarn.db`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// The container is in place under its final name beside the database. Needs the interpreter lock;
// throws PyErrSet with the companion package's exception set. With `ignore_errors`, a container
// the database could not take is set aside (with a warning) under a name of its own: its path is
// answered, for `store_set_aside` to store it later.
std::optional<std::string> save_trace_metadata(std::string_view trace_id, std::string_view db_path,
                                               std::uint64_t timeout, bool ignore_errors);
// Stores a container set aside at `path` as its trace's next part; false, leaving it there, while
// the database cannot take it. Throws PyErrSet.
bool store_set_aside(std::string_view trace_id, const std::string& path, std::string_view db_path,
                     std::uint64_t timeout);
// Moves the container published for `trace_id` to a name of its own, unstored; answers its path.
// Throws PyErrSet.
std::string set_aside(std::string_view trace_id, std::string_view db_path);
// Takes back a stored trace that nothing will name: its rows and container files (those of a
// trace never stored too, and its file at the published name); with `keep_files`, its rows alone.
// Throws PyErrSet.
void withdraw_trace(std::string_view trace_id, std::string_view db_path, std::uint64_t timeout,
                    bool keep_files = false);
// Passes on a whole container built in memory (ignore_errors is always True).
void save_v3_container_bytes(std::string_view trace_id, std::string_view container, std::string_view db_path,
                             std::uint64_t timeout);

}  // namespace tarn
