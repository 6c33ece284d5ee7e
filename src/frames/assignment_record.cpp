#include "frames/assignment_record.hpp"

#include <cstring>
#include <limits>

#include "binding/guard.hpp"
#include "frames/qualname.hpp"
#include "msgpack/field_writers.hpp"
#include "msgpack/write.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

// A record's "assign" data grows after a 6-byte room for its extension header; the shortest header
// then takes the room's front and the data moves down to follow it.
constexpr std::size_t kExtHeaderRoom = 6;

void close_ext_header(ByteBuf& buffer, std::size_t room, std::int8_t code) {
  const std::size_t n = buffer.size() - room - kExtHeaderRoom;
  if (n > std::numeric_limits<std::uint32_t>::max()) panic("Length should fit in a u32");
  std::uint8_t header[kExtHeaderRoom];
  const std::size_t h = mp::put_ext_header(header, static_cast<std::uint32_t>(n), code);
  std::uint8_t* base = buffer.data() + room;
  std::memmove(base + h, base + kExtHeaderRoom, n);
  std::memcpy(base, header, h);
  buffer.truncate(buffer.size() - (kExtHeaderRoom - h));
}

}  // namespace

void write_assignment_record(ByteBuf& buffer, const AssignmentPlace& place, const AssignmentCode& code,
                             std::string_view name, PyObject* value, const SerializerState& serializer,
                             std::uint8_t flags, std::optional<std::uint64_t> budget) {
  const std::size_t start = buffer.size();
  buffer.push(0x88);
  if (place.frame_path) {
    write_str_pair(buffer, "path", *place.frame_path);
  } else {
    write_frame_path_pair(buffer, code.relative_path,
                          place.line ? std::optional<std::uint64_t>(*place.line) : std::nullopt);
  }
  write_str_pair(buffer, "co_name", code.co_name);
  if (place.module) {
    write_frame_qualname_pair(buffer, printable_text(place.module.get()), code.qualname.value_or(std::string_view()));
  } else {
    write_str_pair(buffer, "qualname", place.qualname);
  }
  // The fixed keys and values as written bytes: "event" "line", the "frame_id" key.
  static constexpr std::string_view kEventLineFrameIdKey = "\xa5" "event" "\xa4" "line" "\xa8" "frame_id";
  buffer.append(kEventLineFrameIdKey);
  if (place.frame_id) {
    mp::write_str(buffer, place.frame_id->view());
  } else {
    mp::write_nil(buffer);
  }
  write_f64_pair(buffer, "timestamp", place.timestamp);
  // "type" "frame", the "assign" key, then its data after the header's room: fixarray 2 and the name.
  static constexpr std::string_view kTypeFrameAssignKey = "\xa4" "type" "\xa5" "frame" "\xa6" "assign";
  buffer.append(kTypeFrameAssignKey);
  const std::size_t room = buffer.size();
  buffer.extend(kExtHeaderRoom);
  buffer.push(0x92);
  mp::write_str(buffer, name);
  // The value in full (no value references), under the per-value budget: over it, the value's
  // truncation marker takes its place.
  NativeMsgpackEncoder encoder(serializer, flags);
  encoder.set_budget(budget);
  if (!encoder.encode_value(value, buffer).ok) {
    buffer.truncate(start);
    encoder.take_error().into_pyerr();
    throw_py_error();
  }
  close_ext_header(buffer, room, kExtTuple);
}

}  // namespace tarn
