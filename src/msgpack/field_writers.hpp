// Frame-record field writers: each appends one MessagePack map entry (key, value) to a buffer.
//
// The joining writers build "path" (path ":" line) and "qualname" (module "." qualname) values
// piece by piece after one str header, so no intermediate string is made on the recording path.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "msgpack/buffer.hpp"

namespace tarn {

// The calling frame's id (exactly 30 ASCII bytes) and its current line, if any.
struct UserCodeCallSite {
  std::string_view call_frame_id;
  std::optional<std::int32_t> line;
};

void write_str_pair(ByteBuf& buffer, std::string_view key, std::optional<std::string_view> value);
// key is always "timestamp".
void write_f64_pair(ByteBuf& buffer, std::string_view key, double value);
void write_int_pair(ByteBuf& buffer, std::string_view key, std::optional<std::uint64_t> value);
// "path": path, ":" and the line in decimal, or "None" without a line.
void write_frame_path_pair(ByteBuf& buffer, std::string_view path, std::optional<std::uint64_t> line);
// a4 "path" and str(path ":" line_text).
void write_frame_path_text_pair(ByteBuf& buffer, std::string_view path, std::string_view line_text);
// The text of a frame path's line: its digits (kept in `digits`), or "None" without one.
template <class Int>
std::string_view frame_line_text(std::optional<Int> line, char (&digits)[21]) noexcept {
  if (!line) return "None";
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *line);
  (void)ec;
  return std::string_view(digits, static_cast<std::size_t>(end - digits));
}
// "qualname": module, "." and the qualified name.
void write_frame_qualname_pair(ByteBuf& buffer, std::string_view module, std::string_view qualname);
// "user_code_call_site": nil, or {"call_frame_id": id, "line_number": line or nil}.
void write_user_code_call_site(ByteBuf& buffer, const std::optional<UserCodeCallSite>& call_site);

}  // namespace tarn
