// The assignment record: what the monitor's assignment tracking stores among the frame records for
// each name a tracked store instruction stored. One MessagePack map of 8 entries:
//
//   0x88 "path" str | "co_name" str | "qualname" str | "event" "line" | "frame_id" str(30) or nil
//        | "timestamp" f64 | "type" "frame" | "assign" ext 6 [fixarray 0x92: name str, value]
//
// The "assign" extension takes the shortest header for its data (fixext 1/2/4/8/16, else ext 8,
// 16 or 32). Its value is encoded in full (no value references) under the per-value budget; over
// budget it becomes the truncation marker.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "frames/ids.hpp"
#include "values/state.hpp"

namespace tarn {

// Where and when an assignment was made, read at its store instruction: what its record says
// besides its code's fields, its name and its value.
struct AssignmentPlace {
  std::optional<std::uint32_t> line;
  std::optional<std::string> frame_path;  // the whole "path" when the frame runs other code
  Ref module;                             // owned exact str: "qualname" is module "." co_qualname ...
  std::string qualname;                   // ... or, without it, this whole text
  double timestamp = 0;
  std::optional<FrameId> frame_id;
};

// What an assignment record says of its code.
struct AssignmentCode {
  std::string_view relative_path;
  std::string_view co_name;
  std::optional<std::string_view> qualname;  // co_qualname
};

// Encodes the record of `name` stored `value` at the end of `buffer`, the value with `serializer`
// and `flags` under `budget` (none: no budget). Throws PyErrSet when the value cannot be encoded
// (the buffer is then back at its length before the call).
void write_assignment_record(ByteBuf& buffer, const AssignmentPlace& place, const AssignmentCode& code,
                             std::string_view name, PyObject* value, const SerializerState& serializer,
                             std::uint8_t flags, std::optional<std::uint64_t> budget);

}  // namespace tarn
