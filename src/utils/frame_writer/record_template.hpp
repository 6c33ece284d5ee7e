// The recording road's frame records: the same bytes as the frame writer (frame_writer.hpp, which
// stays the reference), made from what never changes for a code object prepared once, so that an
// event costs a few copies and the fields that change.
//
// Backend-neutral: given a code object's template, its running interpreter frame, the event, its
// value, frame id and call site, it appends one record to a buffer with the thread's encoder. What
// a backend admits and how it keeps ids and stores records is its own.
//
// Record with values (the frame writer's layout):
//   8a | a4 "path" str(path ":" line) | a7 "co_name" str | a8 "qualname" str(module "." qualname)
//      | a5 "event" word | a8 "frame_id" be <30 bytes> | a3 "arg" value (a9 "exception" value)
//      | a6 "locals" map | a9 "timestamp" cb <8 bytes> | a4 "type" a5 "frame"
//      | b3 "user_code_call_site" (c0 | 82 ad "call_frame_id" be <30> ab "line_number" int|c0)
// Without values: 8b, the same with a nil value and an empty map (80) for the locals, then
//   ae "values_omitted" ab "stack_limit".
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "utils/frame_path/frame_path.hpp"
#include "utils/frame_types/call_frames.hpp"
#include "utils/frame_types/ids.hpp"
#include "utils/value_serializer/encoder.hpp"

namespace tarn {

struct InterpreterFrame;

// How a code object's fast locals become a record's "locals", decided once per code object.
struct LocalsLayout {
  struct Slot {
    std::uint32_t key_at = 0;   // the encoded name within `keys`
    std::uint32_t key_len = 0;
    std::uint32_t payload = 0;  // the name's UTF-8 length
    std::uint8_t kind = 0;      // the interpreter's kind byte of the slot
    bool skip = false;          // "__builtins__": never recorded
  };
  bool direct = false;     // written straight from the fast locals (an optimised code object)
  std::int32_t dot0 = -1;  // a comprehension's ".0" slot, whose value is checked as it is recorded
  std::vector<Slot> slots;
  std::string keys;
};

// What a code object's records share. Built once per code object by its backend (with the
// interpreter lock); the module part follows its frames' globals.
struct RecordTemplate {
  // Throws PyErrSet when the code's fast-locals names cannot be read.
  RecordTemplate(PyObject* code, std::string relative_path, std::string_view co_name, std::string_view qualname);

  std::string path;      // relative path, without the line
  std::string qualname;  // the code's own qualified name
  std::string co_name_pair;  // a7 "co_name" and its value
  LocalsLayout locals;

  // The "co_name" and "qualname" entries for the module whose globals are `module_globals`: valid
  // while those globals' "__name__" is `module_name` (an exact str).
  std::string names;
  PyObject* module_globals = nullptr;  // identity only
  Ref module_name;                     // owned
  std::uint64_t module_epoch = 0;      // module_names_epoch() when made, when watched
  bool module_watched = false;
  std::uint32_t names_made = 0;        // counts the times `names` was made

  // The "path" entry and the names after it, for the lines met last (a call's line, its return's).
  struct Head {
    std::int64_t line = -1;  // kNoLine for none
    std::uint32_t names_made = 0;
    std::string bytes;
  };
  static constexpr std::int64_t kNoLine = INT64_MIN;
  Head heads[2];
  std::uint8_t next_head = 0;
};

// One event as the template's record needs it.
struct RecordEvent {
  InterpreterFrame* frame;  // running `code`
  const RunningFrameFacts* facts;  // read of `frame` for this event
  PyObject* code;           // borrowed
  CodeLines* lines;         // the code's line table, or null
  FrameEvent event;
  PyObject* value;          // the returned or yielded value, or the exception; null for none
  FrameId* frame_id;        // its time is set from the record's clock reading when `untimed`
  bool untimed;
  const CallSite* call_site;  // null: none
  bool omit_return_locals;
  bool omit_values;  // the stack guard leaves the values of leaving events out
};

// The thread's reusable parts of a record in the making.
struct RecordScratch {
  std::vector<PyObject*> slots;      // borrowed fast locals of the frame being written
  std::vector<LocalsEntry> entries;  // their recorded entries, values owned while in use
  std::vector<PyObject*> owned;      // references the entries hold
  ~RecordScratch();
  void release() noexcept;
};

// Appends the event's record to `out` and answers whether a value took the encoder's
// unsupported-leaf path. Throws PyErrSet with `out` back at its length, or Panic.
bool write_template_record(RecordTemplate& t, const RecordEvent& e, NativeMsgpackEncoder& encoder,
                           RecordScratch& scratch, ByteBuf& out);

}  // namespace tarn
