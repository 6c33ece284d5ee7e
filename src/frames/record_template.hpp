// The template path's frame records (recorder/record_event.hpp): the same bytes as the frame writer
// (frame_writer.hpp, which stays the reference), made from what never changes for a code object
// prepared once, so that an event costs a few copies and the fields that change.
//
// Front-end-neutral: given a code object's template, its running interpreter frame, the event, its
// value, frame id and call site, it appends one record to a buffer with the thread's encoder. What
// a front end admits and how it keeps ids and stores records is its own.
//
// Record with values (the frame writer's layout):
//   8a | a4 "path" str(path ":" line) | a7 "co_name" str | a8 "qualname" str(module "." qualname)
//      | a5 "event" word | a8 "frame_id" be <30 bytes> | a3 "arg" value (a9 "exception" value)
//      | a6 "locals" map | a9 "timestamp" cb <8 bytes> | a4 "type" a5 "frame"
//      | b3 "user_code_call_site" (c0 | 82 ad "call_frame_id" be <30> ab "line_number" int|c0)
// Without values: 8b, the same with a nil value and an empty map (80) for the locals, then
//   ae "values_omitted" ab "stack_limit".
// A template keeps, per event and line (found by the event's instruction), the bytes from the
// header to the frame id's str header.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "msgpack/write.hpp"
#include "interp/frame_layout.hpp"
#include "frames/frame_path.hpp"
#include "frames/call_frames.hpp"
#include "frames/event_kinds.hpp"
#include "frames/ids.hpp"
#include "frames/qualname.hpp"
#include "values/encoder.hpp"

namespace tarn {

// How a code object's fast locals become a record's "locals", decided once per code object.
struct LocalsLayout {
  // What a slot's key and a simple value of up to 9 bytes take at most: a short key is copied as
  // one 16-byte block, from the slot's own copy (`keys` ends in that many spare bytes to read too).
  static constexpr std::uint32_t kKeyBlock = 16;
  struct Slot {
    // The encoded name when it is at most kKeyBlock bytes long, the rest zeros: the writer of every
    // record copies it from here, with no base address of `keys` kept at hand.
    char key[kKeyBlock] = {};
    std::uint32_t key_at = 0;   // the encoded name within `keys`
    std::uint32_t key_len = 0;
    std::uint32_t payload = 0;  // the name's UTF-8 length
    // Room kept past this slot's value: the later slots' (slot_room), the two bytes a header of 16
    // or more entries takes over the one-byte header written first, and the record's tail.
    std::uint32_t rest = 0;
    std::uint8_t kind = 0;      // the interpreter's kind byte of the slot
    bool skip = false;          // "__builtins__": never recorded
  };
  static std::uint32_t slot_room(std::uint32_t key_len) noexcept {
    return (key_len < kKeyBlock ? kKeyBlock : key_len) + 9;
  }
  bool direct = false;     // written straight from the fast locals (an optimised code object)
  // No cell, no skipped name, no ".0", a map16 header: every set slot is an entry as it is.
  bool slots_as_entries = false;
  std::int32_t dot0 = -1;  // a comprehension's ".0" slot, whose value is checked as it is recorded
  std::vector<Slot> slots;
  std::uint32_t count = 0;  // slots.size(), kept for the writer of every record
  std::string keys;
  std::size_t room = 0;  // "locals", the widest map header and every slot's room
};

// What a code object's records share. Built once per code object by its front end (with the
// interpreter lock); the module part follows its frames' globals, and the heads are made as events
// meet new instructions (both only with the interpreter lock held, by code that runs no Python
// code).
struct RecordTemplate {
  // Throws PyErrSet when the code's fast-locals names cannot be read.
  RecordTemplate(PyObject* code, std::string relative_path, std::string_view co_name, std::string_view qualname);

  std::string path;          // relative path, without the line
  std::string qualname;      // the code's own qualified name
  std::string co_name_pair;  // a7 "co_name" and its value
  LocalsLayout locals;

  // The "co_name" and "qualname" entries for the module whose globals are `module_globals`: valid
  // while those globals' "__name__" is `module_name` (an exact str).
  std::string names;
  PyObject* module_globals = nullptr;  // identity only
  Ref module_name;                     // owned
  std::uint64_t module_epoch = 0;      // g_module_names_epoch when made, when watched
  bool module_watched = false;

  // Each event's head: the bytes from the header to the frame id's str header, one per event and
  // line met, made with the current `names` (all forgotten when those are made again). A deque, so
  // that a head stays where it is while more are made.
  std::deque<std::string> heads;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> head_of_line;  // event and line -> index in `heads`
  // For each event, the head (its bytes in `heads`; empty: none yet) by the code unit of the
  // instruction it is at (lasti / 2 + 1; 0 before the first): filled for frames whose line is the
  // code's line table's (no line of their own, no line instrumentation), and only while the names
  // are watched for frames of `heads_globals`.
  std::vector<std::string_view> heads_by_unit[kFrameEventKinds];
  PyObject* heads_globals = nullptr;  // identity only: `module_globals` while it is watched

  // The index in `heads_by_unit` of the instruction at `lasti` (even, or -1 or -2 before the
  // first): lasti / 2 + 1, and 0 for -1 and -2, with no branch.
  static std::size_t unit_of(int lasti) noexcept { return static_cast<std::uint32_t>(lasti + 2) >> 1; }
  // The cached head of an event of `code` at the instruction `facts` tell, or empty: then the slow
  // path (record_bytes::make_head) finds it and keeps it.
  std::string_view head_at(FrameEvent event, const FrameLineFacts& facts, PyObject* globals,
                           PyObject* code) const noexcept {
    if (facts.stored_lineno != 0 || globals != heads_globals || g_module_names_epoch != module_epoch) return {};
    const std::vector<std::string_view>& table = heads_by_unit[static_cast<std::size_t>(event)];
    const std::size_t unit = unit_of(facts.lasti);
    if (unit >= table.size()) return {};
    // A head is cached only once native line reading is allowed: its code's instrumentation is
    // read. Line instrumentation sends every event to the slow path, which finds the same head
    // (before the first instruction, and where none is cached yet, without it).
    if (code_has_line_instrumentation(code)) return {};
    return table[unit];
  }
  // Forgets every head (the names they hold were made again).
  void forget_heads() noexcept {
    heads.clear();
    head_of_line.clear();
    for (std::vector<std::string_view>& table : heads_by_unit) table.clear();
  }
};

// One event as the template's record needs it. The template path fills it in as it goes (its frame
// facts, id and call site are read into it, not copied in at the end).
struct RecordEvent {
  RecordEvent(PyObject* code_, FrameEvent event_, PyObject* value_, IdGenerator* generator_, bool omit_return_locals_,
              bool omit_values_, bool roomy_) noexcept
      : code(code_), event(event_), value(value_), id(FrameId::unwritten()), stamp(this), generator(generator_),
        omit_return_locals(omit_return_locals_), omit_values(omit_values_), roomy(roomy_) {}

  // `frame`, `facts` and `lines` are filled in by the template path before anything reads them.
  InterpreterFrame* frame;  // running `code`
  RunningFrameFacts facts;  // read of `frame` for this event
  PyObject* code;           // borrowed
  CodeLines* lines;         // the code's line table, or null
  FrameEvent event;
  PyObject* value;  // the returned or yielded value, or the exception; null for none
  FrameId id;       // its time is set from the record's clock reading when `untimed`
  bool untimed = true;
  RecordStamp stamp;  // the record's clock reading
  // An event nested in this record's writing has put its entry on the stack of running frames,
  // with its id timed then (the record's own clock reading then times only the record).
  bool opened = false;
  IdGenerator* generator;       // the thread's, which keeps the time text of the current millisecond
  std::optional<CallSite> site;  // the call site, if any
  bool omit_return_locals;
  bool omit_values;  // the stack guard leaves the values of leaving events out
  bool roomy;        // the native stack has room for any recursion guard (StackCheck::roomy)
};

// The thread's reusable parts of a record in the making.
struct RecordScratch {
  std::vector<PyObject*> slots;      // borrowed fast locals of the frame being written
  std::vector<LocalsEntry> entries;  // their recorded entries, each value a reference held
  bool simple = false;               // the last record's values were all simple: the encoder kept nothing
  std::string head;                  // a head made for one record only, when its names cannot be cached
  RecordScratch() {
    slots.reserve(32);
    entries.reserve(32);
  }
  RecordScratch(const RecordScratch&) = delete;
  RecordScratch& operator=(const RecordScratch&) = delete;
  ~RecordScratch() { release(); }
  void release() noexcept {
    // One at a time from the end: a finaliser run by a release finds the rest still listed.
    while (!entries.empty()) {
      PyObject* value = entries.back().value;
      entries.pop_back();
      Py_DECREF(value);
    }
  }
};

namespace record_bytes {

// Each event's word with the key around it, up to the frame id's str header: a5 "event", the word
// as a str, a8 "frame_id" and the header of the id's 30 bytes.
struct EventHead {
  char bytes[48] = {};
  std::size_t size = 0;
  constexpr std::string_view view() const noexcept { return {bytes, size}; }
};
constexpr EventHead event_head(std::string_view word) noexcept {
  EventHead head;
  auto put = [&](std::string_view part) {
    for (char c : part) head.bytes[head.size++] = c;
  };
  put("\xa5" "event");
  head.bytes[head.size++] = static_cast<char>(0xa0 | word.size());  // a word is a fixstr (at most 31)
  put(word);
  put("\xa8" "frame_id" "\xbe");
  return head;
}
inline constexpr auto kEventHeads = [] {
  std::array<EventHead, kFrameEventKinds> heads{};
  for (std::size_t i = 0; i < kFrameEventKinds; ++i) heads[i] = event_head(kEventKinds[i].name);
  return heads;
}();
inline constexpr char kArgKey[] = "\xa3" "arg";
inline constexpr char kExceptionKey[] = "\xa9" "exception";
inline constexpr char kLocalsKey[] = "\xa6" "locals";
inline constexpr char kTimestampKey[] = "\xa9" "timestamp" "\xcb";
// A record's tail made in advance, up to the call site's frame id: the timestamp (8 bytes at
// kTailTimeAt, put in for each record), type, and the call site's key with nil or with the map
// up to the frame id's str header.
inline constexpr char kTailWithoutSite[] =
    "\xa9" "timestamp" "\xcb" "\0\0\0\0\0\0\0\0" "\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site" "\xc0";
inline constexpr char kTailWithSite[] =
    "\xa9" "timestamp" "\xcb" "\0\0\0\0\0\0\0\0" "\xa4" "type" "\xa5" "frame" "\xb3" "user_code_call_site"
    "\x82" "\xad" "call_frame_id" "\xbe";
inline constexpr std::size_t kTailTimeAt = sizeof kTimestampKey - 1;
inline constexpr char kLineNumberKey[] = "\xab" "line_number";

template <std::size_t N>
inline std::uint8_t* put(std::uint8_t* p, const char (&text)[N]) noexcept {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

constexpr bool carries_exception(FrameEvent event) noexcept { return value_kind_of(event) == EventValueKind::Exception; }

// The most a record's tail takes.
inline constexpr std::size_t kTailRoom = sizeof kTailWithSite - 1 + kIdLen + sizeof kLineNumberKey - 1 + 9;

// Timestamp, type and call site, from the record's one reading of the clock (taken now, unless an
// event nested in its writing took it), which also times an untimed id written at `id_at`: the tail
// made in advance copied as one block, the timestamp put in. `out` has kTailRoom bytes of room.
[[gnu::always_inline]] inline void write_tail_in_room(ByteBuf& out, std::size_t id_at, RecordEvent& e) {
  timespec now;
  if (e.stamp.taken()) [[unlikely]] {
    now = e.stamp.taken_at();
  } else {
    read_wall_clock(now);
  }
  if (e.untimed) {
    if (!e.opened) [[likely]] e.id.set_time(e.generator->time_text(now));
    std::memcpy(out.data() + id_at + 4, e.id.data() + 4, kUlidLen - 16);
  }
  std::uint8_t* const begin = out.data() + out.size();
  std::uint8_t* p;
  if (!e.site) {
    p = put(begin, kTailWithoutSite);
  } else {
    p = put(begin, kTailWithSite);
    std::memcpy(p, e.site->call_frame_id.data(), kIdLen);
    p = put(p + kIdLen, kLineNumberKey);
    if (e.site->line_number) {
      p += mp::put_int(p, *e.site->line_number);
    } else {
      *p++ = 0xc0;
    }
  }
  mp::put_be64(begin + kTailTimeAt, std::bit_cast<std::uint64_t>(wall_seconds(now)));
  out.advance(static_cast<std::size_t>(p - begin));
}
inline void write_tail(ByteBuf& out, std::size_t id_at, RecordEvent& e) {
  out.reserve_more(kTailRoom);
  write_tail_in_room(out, id_at, e);
}

// Reads the frame's fast locals into `s.entries` (each value a new reference), in the order and
// with the rules of the locals dictionary.
enum class TakenLocals : std::uint8_t {
  Taken,
  None,       // the record's locals are nil
  Indirect,   // read through the interpreter
  Failed,     // a Python error is set
};
TakenLocals take_direct_locals(const LocalsLayout& layout, InterpreterFrame* frame, PyObject* code,
                               RecordScratch& s) noexcept;

// "locals" and the frame's fast locals when every one is a simple value (a layout whose slots are
// its entries): what the locals dictionary's path writes for them, with no reference taken, since
// no Python code runs. The caller has made room for every slot's key and a value of up to 9 bytes
// (`layout.room`) and for the tail after them (kTailRoom), so keys, ints, floats and the constants
// go in unchecked; a str is checked against the room the later slots and the tail keep. The values
// are read from the frame as they are written, so the map's header, whose width depends on how many
// are set, is put in last. False, with `out` to be cut back, for anything else. Forced inline into
// the record writer: no call per record, nor (as GCC 12 compiles it, measured in instructions per
// call) the register saves around one. `thread` is the event's (`e.facts.thread`), read once.
[[gnu::always_inline]] inline bool write_simple_locals(const LocalsLayout& layout, const RecordEvent& e,
                                                       PyThreadState* thread, bool roomy,
                                                       NativeMsgpackEncoder& encoder, ByteBuf& out) {
  const std::size_t n = layout.count;
  const std::uint64_t room = encoder.value_room();
  if (room < 9) [[unlikely]] return false;  // a tiny budget checks every value
  const std::uintptr_t* const words = e.facts.locals != nullptr
                                         ? e.facts.locals
                                         : fast_locals_words(e.frame, e.code, static_cast<Py_ssize_t>(n));
  if (words == nullptr) return false;
  // The recursion guard the dictionary's encoding takes (which cannot fail with a roomy stack).
  const bool guarded = !encoder.enters_freely(roomy);
  if (guarded && !encoder.may_enter_container()) return false;
  std::uint8_t* const begin = out.data() + out.size();
  // What each slot keeps free past its value (`rest`) counts from the room's end.
  const std::uint8_t* const end = out.data() + out.capacity();
  std::uint8_t* const header = put(begin, kLocalsKey);
  std::uint8_t* p = header + 1;
  std::size_t set = 0;
  // The slots are read through a pointer of their own, and each field once: the compiler cannot
  // tell them from the bytes written meanwhile. The loop keeps two pointers and an end (fewer
  // values held in registers than an index, a count and the keys' base).
  const LocalsLayout::Slot* slot = layout.slots.data();
  const LocalsLayout::Slot* const slots_end = slot + n;
  for (const std::uintptr_t* word = words; slot != slots_end; ++slot, ++word) {
    PyObject* value = fast_local(*word);
    if (value == nullptr) continue;
    ++set;
    const std::uint32_t key_len = slot->key_len;
    if (key_len <= LocalsLayout::kKeyBlock) [[likely]] {
      std::memcpy(p, slot->key, LocalsLayout::kKeyBlock);
    } else {
      copy_bytes(p, layout.keys.data() + slot->key_at, key_len);
    }
    p += key_len;
    if (Py_TYPE(value) == &PyLong_Type) {
      if (std::uint8_t* const after = NativeMsgpackEncoder::put_exact_int(p, reinterpret_cast<PyLongObject*>(value))) {
        p = after;
        continue;
      }
    }
    std::uint8_t* const at = p;
    p = NativeMsgpackEncoder::put_simple(value, at, end - slot->rest, room);
    if (p == nullptr) [[unlikely]] {
      p = encoder.put_default_repr(value, at, end - slot->rest, thread, !guarded);
      if (p == nullptr) break;
    }
  }
  if (guarded) encoder.leave_container();
  if (p == nullptr) return false;
  if (set < 16) {
    *header = static_cast<std::uint8_t>(0x80 | set);
  } else {
    std::memmove(header + 3, header + 1, static_cast<std::size_t>(p - (header + 1)));
    *header = 0xde;
    mp::put_be16(header + 1, static_cast<std::uint16_t>(set));
    p += 2;
  }
  if (!encoder.fits_budget(static_cast<std::size_t>(p - header))) return false;
  out.advance(static_cast<std::size_t>(p - begin));
  return true;
}

// The head bytes of the event (header byte included), made and cached in the template (or in `own`
// when the names cannot be cached). Throws PyErrSet.
const std::string& make_head(RecordTemplate& t, const RecordEvent& e, std::string& own);

// The rest of a record once its head is written, when its locals were not taken directly: nil or
// through the interpreter, or their taking failed. Answers as write_template_record.
bool finish_record_slowly(RecordTemplate& t, RecordEvent& e, NativeMsgpackEncoder& encoder, RecordScratch& s,
                          ByteBuf& out, std::size_t start, std::size_t id_at, TakenLocals taken);
// A record whose values failed with the encoder's recorded error: cut back to `start`, then the
// record without values for a recursion error, else the error is raised (throws PyErrSet).
bool fail_record(RecordTemplate& t, RecordEvent& e, NativeMsgpackEncoder& encoder, RecordScratch& s,
                 ByteBuf& out, std::size_t start);

// The record without values (a leaving event near the end of the native stack).
void write_without_values(RecordTemplate& t, RecordEvent& e, ByteBuf& out);

}  // namespace record_bytes

// Appends the event's record to `out` and answers whether a value took the encoder's
// unsupported-leaf path. Throws PyErrSet with `out` back at its length, or Panic. Made once per
// event kind (`e.event`) and for the fast paths' events (`fast`: a roomy stack, values kept), so
// that what those decide (the head's table, the value's key, the locals, the guards) is decided
// there; kept out of line, as the template path keeps fewer values alive across a call than
// through the record's writing.
template <FrameEvent event, bool fast>
[[gnu::noinline]] bool write_template_record(RecordTemplate& t, RecordEvent& e, NativeMsgpackEncoder& encoder,
                                             RecordScratch& s, ByteBuf& out) {
  using namespace record_bytes;
  if (!fast && e.omit_values && is_leaving(event)) [[unlikely]] {
    write_without_values(t, e, out);
    return false;
  }
  const bool roomy = fast || e.roomy;
  // The event's frame was read with the thread's state (read_event_frame), which is never null
  // then: read once, and not tested again at each value's signal check.
  PyThreadState* const thread = e.facts.thread;
  if (thread == nullptr) __builtin_unreachable();
  const std::size_t start = out.size();
  std::string_view head = t.head_at(event, e.facts.line, e.facts.globals, e.code);
  if (head.empty()) [[unlikely]] head = make_head(t, e, s.head);
  // Room for the head, id and value key, a value as the simple way puts it, the locals and the
  // tail: a value put there needs no room made of its own, nor any made again after it.
  const std::size_t after_value = t.locals.room + kTailRoom;
  std::uint8_t* p = out.room(head.size() + kIdLen + 16 + kDefaultReprMax + after_value);
  static_assert(std::ranges::all_of(kEventHeads, [](const EventHead& part) { return part.size >= 16; }),
                "a head, which ends in its event's part, is at least 16 bytes long");
  copy_long(p, head.data(), head.size());
  p += head.size();
  std::memcpy(p, e.id.data(), kIdLen);
  p += kIdLen;
  p = carries_exception(event) ? put(p, kExceptionKey) : put(p, kArgKey);
  // Counted from the lengths, not from `p` (the buffer's address would be read again: the compiler
  // cannot tell it from the bytes written).
  constexpr std::size_t kValueKeyLen = carries_exception(event) ? sizeof kExceptionKey - 1 : sizeof kArgKey - 1;
  const std::size_t id_at = start + head.size();
  const std::size_t value_at = id_at + kIdLen + kValueKeyLen;
  // An event without a value (a call's) has nil, one byte of the room made above, for any budget
  // but none. An event of a kind that has none (the template path gives it none) is told so by
  // its kind, with no value read.
  const bool nil =
      (value_kind_of(event) == EventValueKind::None || e.value == nullptr) && encoder.value_room() != 0;
  if (nil) *p = 0xc0;
  out.advance(value_at - start + (nil ? 1 : 0));

  // The locals are taken before any value is encoded, as the locals dictionary's path takes them.
  // When the value is simple no Python code runs before the locals are read, and simple locals go
  // straight from the frame into the record; everything else takes them first, the slow path when
  // needed.
  const bool no_locals = event == FrameEvent::Return && e.omit_return_locals;
  if (!no_locals && t.locals.slots_as_entries) [[likely]] {
    bool value_written = nil;
    if (!nil) {
      PyObject* const value = e.value != nullptr ? e.value : Py_None;
      std::uint8_t* const at = out.data() + out.size();
      if (std::uint8_t* const written =
              encoder.put_simple_or_default_repr(value, at, at + kDefaultReprMax, thread, roomy)) [[likely]] {
        out.advance(static_cast<std::size_t>(written - at));
        value_written = true;
      } else if (encoder.write_str_or_exception_repr(value, out, thread, roomy)) {
        out.reserve_more(after_value);  // the value may have taken some of the room made above
        value_written = true;
      }
    }
    if (value_written && write_simple_locals(t.locals, e, thread, roomy, encoder, out)) {
      write_tail_in_room(out, id_at, e);
      // A default object repr took the unsupported-leaf path, which leaves nothing else behind.
      s.simple = true;
      return encoder.take_unsupported_leaf_mark();
    }
  }
  out.truncate(value_at);  // the value goes the encoder's general path
  PyObject* const value = e.value != nullptr ? e.value : Py_None;
  const TakenLocals taken = no_locals           ? TakenLocals::None
                            : t.locals.direct ? take_direct_locals(t.locals, e.frame, e.code, s)
                                              : TakenLocals::Indirect;
  if (taken != TakenLocals::Taken) [[unlikely]] {
    return finish_record_slowly(t, e, encoder, s, out, start, id_at, taken);
  }
  if (!encoder.encode_value(value, out).ok) [[unlikely]] {
    return fail_record(t, e, encoder, s, out, start);
  }
  out.append(kLocalsKey, sizeof kLocalsKey - 1);
  const std::size_t locals_at = out.size();
  const EncodeResult r = encoder.encode_locals(s.entries.data(), s.entries.size(), out);
  if (!r.ok) [[unlikely]] return fail_record(t, e, encoder, s, out, start);
  if (r.truncated) [[unlikely]] {
    // Over budget as a whole: each value on its own budget instead.
    out.truncate(locals_at);
    if (!encoder.write_locals_entries(s.entries.data(), s.entries.size(), out)) {
      return fail_record(t, e, encoder, s, out, start);
    }
  }
  write_tail(out, id_at, e);
  s.release();
  return encoder.unsupported_leaf_mark();
}

}  // namespace tarn
