// The frame writers: one interpreter event becomes one MessagePack frame record appended to the
// thread's buffer. Every writer produces the same format:
//   with values:    fixmap 10: path, co_name, qualname, event, frame_id, arg|exception, locals,
//                   timestamp, type ("frame"), user_code_call_site
//   without values: fixmap 11: the same with a nil value and empty locals, then
//                   "values_omitted": "stack_limit"
// On any thrown error the buffer is back at its length at entry.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "frames/frame_path.hpp"
#include "frames/event_kinds.hpp"
#include "frames/ids.hpp"
#include "msgpack/field_writers.hpp"
#include "values/encoder.hpp"
#include "values/state.hpp"

namespace tarn {

// What the native stack guard decided for the event being written: record the frame with its
// values, or (near the end of the native stack) without them. The writers only take it as an input.
enum class StackValues : std::uint8_t { Record, Omit };

// What a record carries besides the locals.
struct EventValue {
  enum class Kind : std::uint8_t { None, Arg, Exception };
  Kind kind = Kind::None;
  PyObject* value = nullptr;  // borrowed; None for Kind::None

  static EventValue none() noexcept { return {Kind::None, Py_None}; }
  static EventValue arg(PyObject* v) noexcept { return {Kind::Arg, v}; }
  static EventValue exception(PyObject* v) noexcept { return {Kind::Exception, v}; }
  std::string_view key() const noexcept { return kind == Kind::Exception ? "exception" : "arg"; }
};

// A front end's cached per-code data. Without a path the writer asks the frame path cache and uses
// none of the other fields.
struct CodeMetadataView {
  std::optional<std::string_view> path;           // relative path, without the line
  std::optional<std::string_view> code_qualname;  // the code's own qualified name
  std::atomic<std::uint8_t>* native_eligible = nullptr;  // borrowed: the cache entry's shared byte
  CodeLines* lines = nullptr;                            // borrowed: the cache keeps it
};

// The switches of the configuration that shape a record.
struct RecordOptions {
  bool lightweight_repr = false;
  bool omit_return_locals = false;
  ValueInterningContext* interning = nullptr;       // borrowed, optional
  std::optional<std::uint64_t> max_value_bytes;     // the per-value budget; absent: unlimited
  RecordStamp* stamp = nullptr;  // borrowed, optional: the record's clock reading (else one taken at its timestamp)
};

// The record writer, for code whose metadata the front end has cached, or (`metadata` null) with
// path and qualified name from the shared caches: the same bytes either way. Throws PyErrSet.
void write_frame_with_cached_code_metadata(ByteBuf& buffer, PyObject* frame, const SerializerState& state,
                                           FramePathCache& paths, std::optional<UserCodeCallSite> call_site,
                                           EventValue value, FrameEvent event, std::string_view co_name,
                                           const FrameId& frame_id, const RecordOptions& options,
                                           const CodeMetadataView* metadata, StackValues stack);

// The 11-entry record without values, its timestamp `stamp`'s reading when given. Throws PyErrSet
// before writing anything.
void write_frame_without_values(ByteBuf& buffer, PyObject* frame, FramePathCache& paths,
                                std::optional<UserCodeCallSite> call_site, std::string_view value_key,
                                FrameEvent event, std::string_view co_name, const FrameId& frame_id,
                                const CodeMetadataView* metadata, RecordStamp* stamp = nullptr);

// A failed record's error: returns when the record falls back to the record without values (the
// error is, or was raised while handling, a RecursionError that does not reach the traced program);
// otherwise sets it again and throws PyErrSet.
void raise_unless_without_values(PendingError error);

// Locals over budget: each entry of the exact dict on its own budget, so only oversized values become
// markers, from a private snapshot of its items, so the map never holds fewer entries than its
// header says. False with a Python error set on failure.
bool write_locals_entries(NativeMsgpackEncoder& encoder, PyObject* locals, ByteBuf& buffer);

}  // namespace tarn
