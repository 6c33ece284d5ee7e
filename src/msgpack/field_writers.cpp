/*
 * Appends single MessagePack map entries to a ByteBuf: a str key, then its value, with nil written
 * for an absent optional. The path and qualname writers share one helper. It writes one str header
 * sized for both parts plus the joining character, then the parts themselves, so the value is
 * never assembled anywhere first.
 */
#include "msgpack/field_writers.hpp"

#include "binding/panic.hpp"
#include "msgpack/write.hpp"

namespace tarn {
namespace {

// A key and a string value written as two parts with one character between them, without first
// joining them anywhere.
[[gnu::always_inline]] inline void write_joined_pair(ByteBuf& buffer, std::string_view key, std::string_view head,
                                                   char joint, std::string_view tail, const char* too_long) {
  mp::write_str(buffer, key);
  // The sum is taken in 64 bits so it cannot wrap on a 32-bit size_t before the u32 test. For
  // example, head "a.py" and tail "12" give 4 + 1 + 2 = 7.
  const std::uint64_t len = static_cast<std::uint64_t>(head.size()) + 1 + tail.size();
  if (len > UINT32_MAX) panic(too_long);
  // One reservation covers the header (at most 5 bytes) and the whole value, so the header write
  // and the three appends below find room without growing.
  buffer.reserve_more(len + 5);
  mp::write_str_header(buffer, static_cast<std::uint32_t>(len));
  buffer.append(head);
  buffer.push(joint);
  buffer.append(tail);
}

}  // namespace

void write_str_pair(ByteBuf& buffer, std::string_view key, std::optional<std::string_view> value) {
  mp::write_str(buffer, key);
  if (value) {
    mp::write_str(buffer, *value);
  } else {
    mp::write_nil(buffer);
  }
}

void write_f64_pair(ByteBuf& buffer, std::string_view key, double value) {
  mp::write_str(buffer, key);
  mp::write_f64(buffer, value);
}

void write_int_pair(ByteBuf& buffer, std::string_view key, std::optional<std::uint64_t> value) {
  mp::write_str(buffer, key);
  if (value) {
    mp::write_uint(buffer, *value);
  } else {
    mp::write_nil(buffer);
  }
}

void write_frame_path_pair(ByteBuf& buffer, std::string_view path, std::optional<std::uint64_t> line) {
  // 21 bytes hold the longest u64 in decimal (20 digits). frame_line_text returns a view into this
  // array, so it must stay alive through the call below.
  char digits[21];
  write_frame_path_text_pair(buffer, path, frame_line_text(line, digits));
}

void write_frame_path_text_pair(ByteBuf& buffer, std::string_view path, std::string_view line_text) {
  write_joined_pair(buffer, "path", path, ':', line_text, "frame path length should fit in u32");
}

void write_frame_qualname_pair(ByteBuf& buffer, std::string_view module, std::string_view qualname) {
  write_joined_pair(buffer, "qualname", module, '.', qualname, "frame qualname length should fit in u32");
}

void write_user_code_call_site(ByteBuf& buffer, const std::optional<UserCodeCallSite>& call_site) {
  mp::write_str(buffer, "user_code_call_site");
  if (!call_site) {
    mp::write_nil(buffer);
    return;
  }
  // 0x82 is a fixmap header announcing two entries: the call_frame_id and line_number pairs
  // written next.
  buffer.push(0x82);
  mp::write_str(buffer, "call_frame_id");
  mp::write_str(buffer, call_site->call_frame_id);
  mp::write_str(buffer, "line_number");
  if (call_site->line) {
    mp::write_int(buffer, *call_site->line);
  } else {
    mp::write_nil(buffer);
  }
}

}  // namespace tarn
