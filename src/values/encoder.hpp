// The native MessagePack encoder of Python values.
//
// Writes the same bytes as `tarn.serialize.dump_msgpack` (msgpack.packb with the serializer's
// default rules) while running no Python code for values whose exact type allows it. Adds a byte
// budget per value (over budget: an extension-12 truncation marker instead), and a single careful
// retry for the failures careful mode can repair. Split by concern: encoder.cpp (dispatch, budget,
// retry), containers.cpp, extensions.cpp, leaves.cpp (unsupported leaves, the error fallback),
// payloads.cpp, reprs.cpp, exception_repr.cpp; its parts are listed in README.md.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/ref.hpp"
#include "interp/frame_layout.hpp"
#include "interp/object_layout.hpp"
#include "msgpack/buffer.hpp"
#include "msgpack/write.hpp"
#include "storage/saturating.hpp"
#include "values/construction.hpp"
#include "values/containers.hpp"
#include "values/intern_hook.hpp"
#include "values/kept_values.hpp"
#include "values/payload.hpp"
#include "values/repr_caches.hpp"
#include "values/state.hpp"

namespace tarn {

enum ExtCode : std::int8_t {
  kExtText = 0,
  kExtDatetime = 1,
  kExtDate = 2,
  kExtTime = 3,
  kExtBigInt = 4,
  kExtDecimal = 5,
  kExtTuple = 6,
  kExtSet = 7,
  kExtFrozenset = 8,
  kExtValueRef = 9,
  kExtNonUtf8Str = 10,
  kExtSharedRef = 11,
  kExtTruncated = 12,
  kExtFallback = 127,
};

inline constexpr std::uint8_t kLightweightRepr = 0x01;
// What a recursion error met while encoding says it was doing.
inline constexpr const char kRecursionGuardText[] = " while serializing a Tarn value";
// What a recursion error met while making a repr says, as the interpreter's repr() says it.
inline constexpr const char kReprGuardText[] = " while getting the repr of an object";

// The type cache of the leaf paths (leaves.cpp): whether no default rule can match a value of a
// type. One slot per (type, flags); holds no Python references (a type is named by its address and
// version tag, which the interpreter never reuses together), so the cache needs no release. Shared
// by every thread: read and written only under the interpreter lock, in the one interpreter the
// module loads in. Kept out of thread-local storage, whose block then stays small enough for the
// loader to place it with the program's own, where every thread-local read is cheap.
struct TypeCacheEntry {
  const PyTypeObject* type;
  std::uint64_t generation;
  std::uint32_t version_tag;
  std::uint8_t flags;
  bool plain;
};
extern TypeCacheEntry g_type_cache[256];
inline std::size_t type_cache_slot(const PyTypeObject* type, std::uint8_t flags) noexcept {
  const auto a = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(type));
  return ((a >> 4) ^ (a >> 12) ^ flags) & 0xff;
}

class EncodeError {
 public:
  enum class Kind : std::uint8_t { Python, Message, OverBudget };

  static EncodeError python(PendingError e) { return EncodeError(Kind::Python, std::move(e), {}); }
  static EncodeError message(std::string text) { return EncodeError(Kind::Message, {}, std::move(text)); }
  static EncodeError over_budget() { return EncodeError(Kind::OverBudget, {}, {}); }

  Kind kind() const noexcept { return kind_; }
  PyObject* exception() const noexcept { return exc_.get(); }  // borrowed; Python kind only
  // Sets the matching Python exception (consumes the error).
  void into_pyerr();

 private:
  EncodeError(Kind k, PendingError e, std::string t) : kind_(k), exc_(std::move(e)), text_(std::move(t)) {}
  Kind kind_;
  PendingError exc_;  // owned exception (Python kind)
  std::string text_;
};

struct EncodeResult {
  bool ok;         // false: take_error() holds the reason, the buffer is back at its start
  bool truncated;  // the value was replaced by its truncation marker
};

// One entry of a frame's locals given to the encoder as a dictionary it never has to build: the
// name already encoded (a MessagePack str of an exact str shorter than 4,096 bytes, so never
// interned) and the value, which the caller holds for the encode's length.
struct LocalsEntry {
  const char* key;
  std::uint32_t key_len;      // encoded bytes
  std::uint32_t key_payload;  // the name's UTF-8 length
  PyObject* value;
};

// None, booleans, exact floats and exact ints as every encode writes them: false, with nothing
// written, for any other value, and for an int past 64 signed bits unless `wide` (then in the
// unsigned form, where it has one).
[[gnu::always_inline]] inline bool write_scalar(PyObject* value, ByteBuf& buffer, bool wide) {
  if (value == Py_None || value == Py_True || value == Py_False) {
    buffer.push(value == Py_None ? 0xc0 : value == Py_True ? 0xc3 : 0xc2);
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      mp::write_int(buffer, v);
      return true;
    }
    if (!wide) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    mp::write_uint(buffer, u);
    return true;
  }
  if (type == &PyFloat_Type) {
    mp::write_f64(buffer, PyFloat_AS_DOUBLE(value));
    return true;
  }
  return false;
}

// Careful-retry test: RecursionError; ValueError("recursion limit exceeded[.]") or the released
// memoryview text; UnicodeEncodeError with reason "surrogates not allowed". Exact types only.
bool needs_careful_exception(PyObject* exc);
bool exact_value_error_is(PyObject* exc, const char* text);
bool exact_str_is(PyObject* object, const char* text);

// What a leaf rung hands to the writer.
struct LeafOutcome {
  enum class Kind : std::uint8_t { Failed, Payload, Scratch, Container, DictCopy, FixedText, OverBudget };
  Kind kind = Kind::Failed;
  std::int8_t code = kExtText;
  Payload payload;              // Payload
  std::size_t start = 0;        // Scratch range
  std::size_t end = 0;          // Scratch range end
  Ref copy;                     // owned; DictCopy
  const char* text = nullptr;   // FixedText (static)

  static LeafOutcome failed() { return {}; }
  // `text` (a new reference, null after a failed call) as a text payload by the utf8_payload rule.
  static LeafOutcome text_payload(PyObject* text, std::int8_t code);
};

// The careful pass's state. A value whose first pass failed in a way care may mend is encoded once
// more, carefully (encoder.cpp begins and ends that pass): a container or extension value met again
// while it is being written is a cycle, written as a marker text ("[...]", "{...}", "(...)")
// instead of failing (containers.cpp, extensions.cpp, leaves.cpp).
class CarefulPass {
 public:
  // Whether the pass running is the careful one.
  bool on() const noexcept { return on_; }

  void begin_careful() noexcept { on_ = true; }
  // Also back to the first pass's state after an interrupted encode, for the next record.
  void end_careful() noexcept {
    on_ = false;
    stack_.clear();
  }

  // The values being written, innermost last: dicts and lists in the careful pass, and in either
  // pass extension values past 8 levels and deep dict subclasses, whose cycles would otherwise run
  // to the nesting limit.
  bool holds(const void* value) const noexcept {
    return std::find(stack_.begin(), stack_.end(), value) != stack_.end();
  }
  void push(const void* value) { stack_.push_back(value); }
  void pop() noexcept {
    if (!stack_.empty()) stack_.pop_back();
  }

  // The cycle markers written so far: a container whose items gained one while it was written is
  // not kept for shared references (its bytes depend on where it was met).
  std::uint64_t markers() const noexcept { return markers_; }
  void count_marker() noexcept { ++markers_; }

  bool idle() const noexcept { return !on_ && stack_.empty(); }

 private:
  bool on_ = false;
  std::uint64_t markers_ = 0;
  std::vector<const void*> stack_;
};

// The profiler flag of one encode (encoder.cpp): raised once, right before the first Python code
// the encode may run, and lowered at its end. Raised, the thread counts as running a native encode
// (`native_encodes_in_progress`) and, but for lightweight reprs, True is stored under
// IN_TARN_PROFILER in the serializer's globals; False goes back only when the last encode that
// stored True ends (nested encodes, other threads).
class ProfilerFlag {
 public:
  bool raised() const noexcept { return raised_; }
  // False, not raised, with the Python error set when the store failed.
  bool raise(const SerializerState& state, bool lightweight);
  // Lowered either way; false with the Python error set when storing False failed.
  bool lower(const SerializerState& state);

 private:
  bool raised_ = false;
  bool stored_ = false;  // this encode stored True under IN_TARN_PROFILER
};

class NativeMsgpackEncoder {
 public:
  NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags,
                      ValueInterningContext* context = nullptr) noexcept;
  ~NativeMsgpackEncoder();

  void set_budget(std::optional<std::uint64_t> budget) noexcept {
    budget_ = budget;
    room_ = budget ? *budget : UINT64_MAX;
  }

  // Encodes one value. Never throws for value errors; may throw Panic / bad_alloc.
  EncodeResult encode_value(PyObject* value, ByteBuf& buffer) {
    if (write_simple(value, buffer)) return {true, false};
    return encode_any(value, buffer);
  }
  EncodeResult encode_unbudgeted(PyObject* value, ByteBuf& buffer);
  // None, booleans, small exact ints, exact floats and short ASCII strs that fit the budget,
  // written as the full encoding would write them (running no Python code); false (nothing written)
  // for anything else.
  [[gnu::always_inline]] bool write_simple(PyObject* value, ByteBuf& buffer) {
    std::uint8_t* const p = buffer.room(9);
    std::uint8_t* const end = put_simple(value, p, buffer.data() + buffer.capacity(), value_room());
    if (end == nullptr) [[unlikely]] return write_simple_str(value, buffer);
    buffer.advance(static_cast<std::size_t>(end - p));
    return true;
  }
  // A short str longer than the buffer's room.
  bool write_simple_str(PyObject* value, ByteBuf& buffer) {
    if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_COMPACT_ASCII(value)) return false;
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value));
    if (n >= 4096) return false;
    std::uint8_t* const p = buffer.room(n + 5);
    std::uint8_t* const end = put_simple(value, p, p + n + 5, value_room());
    if (end == nullptr) return false;
    buffer.advance(static_cast<std::size_t>(end - p));
    return true;
  }
  // An exact int's shortest form at `p` (room for 9 bytes), or null when it is not compact. One
  // positive digit below 128, the commonest, is its own byte, told from the tag and digit alone.
  [[gnu::always_inline]] static std::uint8_t* put_exact_int(std::uint8_t* p, const PyLongObject* number) noexcept {
    if (const int byte = small_positive_int(number); byte >= 0) {
      *p = static_cast<std::uint8_t>(byte);
      return p + 1;
    }
    if (!PyUnstable_Long_IsCompact(number)) return nullptr;
    const Py_ssize_t value = PyUnstable_Long_CompactValue(number);
    if (static_cast<std::size_t>(value) < 128) {
      *p = static_cast<std::uint8_t>(value);
      return p + 1;
    }
    return p + mp::put_int(p, value);
  }
  // What `write_simple` writes for `value`, put at `p` with no room check of the buffer's own: the
  // end of the bytes, or null for a value it would not write, or when they would pass `end`.
  // `room` is the budget as `write_simple` reads it (`value_room()`).
  [[gnu::always_inline]] static std::uint8_t* put_simple(PyObject* value, std::uint8_t* p, const std::uint8_t* end,
                                                        std::uint64_t room) noexcept {
    // Ints first: the commonest, and recognised by their type alone (booleans are of their own
    // type).
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) {
      if (room < 9 || end - p < 9) return nullptr;
      return put_exact_int(p, reinterpret_cast<PyLongObject*>(value));
    }
    // Every other simple value's type is a static one: an instance of a class made in Python (an
    // object shown by its default repr, the next commonest) is told by one flag test.
    if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    // Then None, floats and booleans, in the order they are commonest.
    if (value == Py_None) {
      if (room == 0 || p == end) return nullptr;
      *p = 0xc0;
      return p + 1;
    }
    if (type == &PyFloat_Type) {
      if (room < 9 || end - p < 9) return nullptr;
      p[0] = 0xcb;
      mp::put_be64(p + 1, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(value)));
      return p + 9;
    }
    if (value == Py_True || value == Py_False) {
      if (room == 0 || p == end) return nullptr;
      *p = value == Py_True ? 0xc3 : 0xc2;
      return p + 1;
    }
    if (type == &PyUnicode_Type) {
      // Shorter than the size value interning starts at, so it is always written in full.
      if (!PyUnicode_IS_COMPACT_ASCII(value)) return nullptr;
      const auto n = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value));
      const std::uint64_t header = n < 32 ? 1 : n < 256 ? 2 : 3;  // for the lengths written here
      if (n >= 4096 || n + header > room || static_cast<std::uint64_t>(end - p) < n + header) return nullptr;
      if (n < 32) {
        *p++ = static_cast<std::uint8_t>(0xa0 | n);
      } else if (n < 256) {
        *p++ = 0xd9;
        *p++ = static_cast<std::uint8_t>(n);
      } else {
        *p++ = 0xda;
        mp::put_be16(p, static_cast<std::uint16_t>(n));
        p += 2;
      }
      std::memcpy(p, PyUnicode_DATA(value), n);
      return p + n;
    }
    return nullptr;
  }
  // The default object repr of `value` as its text extension value, put at `p` with no Python code
  // run, when its class keeps that repr, no serializer rule can match it (known from the type
  // cache), its name text is cached, nothing is due at a signal check and the stack is `roomy`: the
  // end of the bytes (the unsupported-leaf mark raised, as the full encoding raises it), or null
  // with nothing written. `end` as for `put_simple`; `thread` is the calling thread's state (as
  // `known_thread_state` gives it). No call on the way of an address shown just before with an
  // object of the same class: its whole repr is kept.
  [[gnu::always_inline]] std::uint8_t* put_default_repr(PyObject* value, std::uint8_t* p, const std::uint8_t* end,
                                                        PyThreadState* thread, bool roomy) noexcept {
    // A roomy stack: the recursion guard the repr takes cannot fail.
    if (!native_text_allowed(roomy)) return nullptr;
    if (end - p < static_cast<std::ptrdiff_t>(kDefaultReprMax) || value_room() < kDefaultReprMax) return nullptr;
    // The whole repr an object at this address was last shown with, when it still shows this one.
    const AddressTexts::Entry* const seen = address_texts_.cached(value);
    if (seen == nullptr || !AddressTexts::shows(*seen, Py_TYPE(value)) || python_due_at_signal_check(thread))
        [[unlikely]] {
      // What needs a call goes apart.
      return put_default_repr_slowly(value, p, thread);
    }
    unsupported_leaf_mark_ = true;
    return AddressTexts::put_whole(*seen, p);
  }
  // An exception whose class keeps the interpreter's exception repr, as its text extension value
  // with no Python code run, when the native repr can be made for its arguments and the full
  // encoding would write just that: no serializer rule can match it (known from the type cache),
  // nothing is due at a signal check, the encoder holds no repr of the record yet, one of the
  // program's own classes is known from the frame walk not to be under construction, the text
  // fits the budget and the stack is `roomy`. False with nothing written otherwise (the
  // unsupported-leaf mark raised when written, as the full encoding raises it).
  // `thread` as for `put_default_repr`.
  bool write_exception_repr(PyObject* value, ByteBuf& buffer, PyThreadState* thread, bool roomy);
  // What `put_simple`, then `put_default_repr`, put at `p` (an object shown by its default repr is
  // tried before a str longer than the room, which no other of these writes: no call on its way),
  // for a caller that has made the room already (`end - p` at least kDefaultReprMax for a default
  // repr). The end of the bytes, or null with nothing written: then `write_str_or_exception_repr`.
  [[gnu::always_inline]] std::uint8_t* put_simple_or_default_repr(PyObject* value, std::uint8_t* p,
                                                                  const std::uint8_t* end, PyThreadState* thread,
                                                                  bool roomy) noexcept {
    std::uint8_t* const written = put_simple(value, p, end, value_room());
    if (written != nullptr) [[likely]] return written;
    return put_default_repr(value, p, end, thread, roomy);
  }
  // `write_simple_str`, or an exception's repr as `write_exception_repr` writes it: the values the
  // simple way writes that make their own room. An exact str is never an exception, so one test of
  // the type tells which to ask. Out of line: the record writers that fall back on it keep their
  // registers for the common way.
  [[gnu::noinline]] bool write_str_or_exception_repr(PyObject* value, ByteBuf& buffer, PyThreadState* thread, bool roomy) {
    if (PyUnicode_CheckExact(value)) return write_simple_str(value, buffer);
    return write_exception_repr(value, buffer, thread, roomy);
  }
  std::uint64_t value_room() const noexcept { return room_; }
  // Exactly what `encode_value` does for an exact dict holding `entries` in this order (the same
  // bytes, budget tests, careful retry and truncation marker), without the dict.
  EncodeResult encode_locals(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer) {
    // Locals of simple values that fit the budget come out the same written directly: no Python
    // code runs, and every budget test on the way measures a part of what was written. The
    // recursion guard is still taken, as the dictionary's.
    const std::size_t start = buffer.size();
    if (may_enter_container()) {
      mp::write_map_header(buffer, static_cast<std::uint32_t>(count));
      std::size_t i = 0;
      for (; i < count; ++i) {
        copy_bytes(buffer.room(entries[i].key_len), entries[i].key, entries[i].key_len);
        buffer.advance(entries[i].key_len);
        if (!write_simple(entries[i].value, buffer)) break;
      }
      leave_container();
      if (i == count && fits_budget(buffer.size() - start)) return {true, false};
      buffer.truncate(start);
    }
    return encode_locals_fully(entries, count, buffer);
  }
  // The recursion guard a container's encoding takes, as `encode_locals` takes it for a frame's
  // locals (then `leave_container`): false, with nothing left set, when it would fail (the full
  // encoding meets the failure again).
  bool may_enter_container() noexcept {
    if (state_.nesting_limit < 1) return false;
    if (Py_EnterRecursiveCall(kRecursionGuardText) == 0) return true;
    PyErr_Clear();
    return false;
  }
  void leave_container() noexcept { Py_LeaveRecursiveCall(); }
  // Whether `may_enter_container` would pass without asking the interpreter: a stack with room
  // for any recursion guard (StackCheck::roomy) and a nesting limit that lets a container in.
  bool enters_freely(bool roomy) const noexcept { return roomy && nests_; }
  // Whether a leaf's repr text may be made here as the full encoding would make it, with no Python
  // code run: a roomy stack, the full (not lightweight) representation, the probed pointer format
  // and a nesting limit that lets a value in.
  bool native_text_allowed(bool roomy) const noexcept { return roomy && native_text_; }
  // Whether a value of `size` bytes is within the budget.
  bool fits_budget(std::uint64_t size) const noexcept { return size <= room_; }
  // The same entries as a map in which each value has its own budget (locals over budget).
  bool write_locals_entries(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer);

  // Makes the encoder fresh for another record, keeping its switches, budget and per-thread caches:
  // what it holds of the values it encoded is released (which may run Python code).
  void release_record_state() noexcept {
    // A record of simple values leaves nothing behind.
    if (!unsupported_leaf_mark_ && careful_.idle() && !construction_.taken() && !profiler_flag_.raised() &&
        snapshot_.empty() && shared_.idle() && memo_.empty() && !pending_ && scratch_.empty() &&
        extension_depth_ == 0 && !kept_.holds_dropped()) {
      return;
    }
    release_record_state_fully();
  }
  void release_record_state_fully() noexcept;

  // The error of the last failed encode_value (an internal panic when there is none).
  EncodeError take_error();

  bool unsupported_leaf_mark() const noexcept { return unsupported_leaf_mark_; }
  // The mark, reset: after a record whose values took no reference and left no state (the simple
  // way's default reprs) it is all there is to release.
  bool take_unsupported_leaf_mark() noexcept { return std::exchange(unsupported_leaf_mark_, false); }
  const SerializerState& state() const noexcept { return state_; }
  std::uint8_t flags() const noexcept { return flags_; }
  bool lightweight() const noexcept { return (flags_ & kLightweightRepr) != 0; }
  // Objects under construction, as first needed by this encoder.
  ConstructionSnapshot& construction() noexcept { return construction_; }
  // Records the interpreter's current exception as the pending error; returns false.
  bool fail_fetch();

  // Plain data kept from earlier records (for tests).
  const KeptValues& kept_values() const noexcept { return kept_; }
  // The reprs made in this record (for tests).
  const ReprMemo& repr_memo() const noexcept { return memo_; }
  // The class name texts kept across records (for tests).
  const ClassTexts& class_texts() const noexcept { return class_texts_; }

 private:
  // ---- services of the container, extension and leaf paths ----
  // Packs a nested value; false means failed with the pending error recorded.
  bool pack(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  // Budget test for `size` more bytes; records OverBudget and returns false when over.
  bool budget_ok(const ByteBuf& buffer, std::uint64_t size);
  void over_budget();
  // Raises the profiler flag, once per encode, right before the first Python code the encode may
  // run (never for values written without any): false with the failure recorded as the pending
  // error (`set_profiler_flag`), or with the Python error set (`raise_profiler_flag`).
  bool set_profiler_flag();
  bool raise_profiler_flag() {
    if (profiler_flag_.raised()) [[likely]] return true;
    return profiler_flag_.raise(state_, lightweight());
  }
  // Records `type` raised with `text` as the pending error; returns false.
  bool fail_with(PyObject* type, const char* text);
  bool fail_error(EncodeError e);
  // Writes an extension value; "EXT data is too large" past 2^32 bytes.
  bool write_ext(ByteBuf& buffer, std::int8_t type, std::string_view payload);
  void write_truncation_marker(PyTypeObject* type, ByteBuf& buffer);

  // isinstance for the leaf rungs. `memo`: 0 undecided, 1 the type keeps object's own
  // __class__ and __getattribute__. Returns 1, 0, or -1 with a Python error set.
  int isinstance(PyObject* value, PyObject* cls, std::uint8_t& memo);

  // Scalars and byte strings.
  // The common tail of strings and byte strings: the size limit, value interning for sizes that take
  // part, the budget test, then the str or bin header and the bytes.
  bool pack_internable(PyObject* value, ByteBuf& buffer, const char* data, std::uint64_t len, bool is_str);
  bool pack_bytearray(PyObject* value, ByteBuf& buffer);
  bool pack_with_msgpack(PyObject* value, ByteBuf& buffer);
  bool pack_released_memoryview(PyObject* value, ByteBuf& buffer);
  bool pack_unencodable_str(PyObject* value, ByteBuf& buffer);

  // An extension value of `code` around what `body()` writes of `value`'s items (leaves.cpp): room
  // for the longest header first, counted as provisional bytes by the budget and settled once the
  // length is known; inside, one level deeper into extensions, with the depth limits and, in
  // careful mode or past 8 levels, `value` on the stack of values being written (met again there,
  // it is a cycle). False with the failure recorded; `header_failed` set for a header past 2^32.
  template <class Body>
  bool write_extension(PyObject* value, ByteBuf& buffer, std::int8_t code, bool& header_failed, Body&& body);
  // `body()` inside the recursion guard a container's items are written in: false with the
  // guard's error recorded when it cannot be taken.
  template <class Body>
  bool in_container_guard(Body&& body) {
    if (Py_EnterRecursiveCall(kRecursionGuardText) != 0) return fail_fetch();
    const bool ok = body();
    Py_LeaveRecursiveCall();
    return ok;
  }

  std::string_view scratch_view(std::size_t start, std::size_t end) const noexcept {
    return scratch_.view().substr(start, end - start);
  }
  EncodeResult encode_any(PyObject* value, ByteBuf& buffer);
  EncodeResult encode_locals_fully(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer);
  // The end of every encode: the over-budget test, releases, and the marker for `type`.
  EncodeResult finish_encode(bool ok, std::size_t start, PyTypeObject* type, ByteBuf& buffer);
  // One encode at the end of `buffer` by `pack(depth)`, run again carefully when the first pass
  // failed in a way care may mend, finished for `type`.
  template <class Pack>
  EncodeResult encode_with(ByteBuf& buffer, PyTypeObject* type, Pack&& pack) {
    const std::size_t start = buffer.size();
    limit_ = budget_ ? sat_add(start, *budget_) : UINT64_MAX;  // the budget's end
    provisional_ = 0;
    const auto depth = static_cast<std::int32_t>(state_.nesting_limit);
    keep_depth_ = depth;
    bool ok = pack(depth);
    if (!ok && pending_ && !careful_.on() && pending_->kind() == EncodeError::Kind::Python &&
        needs_careful_exception(pending_->exception())) {
      pending_.reset();
      buffer.truncate(start);
      shared_.release();
      provisional_ = 0;
      careful_.begin_careful();
      ok = pack(depth);
      careful_.end_careful();
    }
    return finish_encode(ok, start, type, buffer);
  }
  bool pack_locals(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer, std::int32_t depth);
  bool pack_locals_items(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer, std::int32_t depth);

  // Plain data kept from earlier records (kept_paths.cpp): where a value may be copied from what this
  // thread last wrote for it, a list, dict or tuple at the top of a record's value, outside any
  // extension, dict copy or careful pass, before the shared-reference rule tracks.
  bool may_keep(std::int32_t depth) const noexcept {
    return depth == keep_depth_ && interning_.attached() && extension_depth_ == 0 && !careful_.on() && shared_.idle();
  }
  bool pack_kept(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  // What this encoder tells its kept values of the leaves it writes (kept_paths.cpp).
  class KeptLeafFacts;
  // Whether `size` more bytes fit the budget (nothing recorded when not).
  bool fits(const ByteBuf& buffer, std::uint64_t size) const noexcept {
    const std::uint64_t end = sat_add(buffer.size(), size);
    return (end > provisional_ ? end - provisional_ : 0) <= limit_;
  }
  // The containers of kept bytes copied into the value, counted and kept as writing them counts and
  // keeps them: `entered` of them entered, `before` counted ahead of the value.
  void replay_containers(std::uint32_t before, std::uint32_t entered, std::span<const KeptValues::Counted> completed);
  enum class KeptList : std::uint8_t { Written, Failed, NotUsed };
  KeptList pack_list_from_kept(PyObject* list, KeptValues::Entry& entry, std::size_t same, ByteBuf& buffer,
                               std::int32_t depth);

  // Containers (containers.cpp).
  // An exact list, or an exact dict when `is_dict`.
  bool pack_container(PyObject* value, ByteBuf& buffer, std::int32_t depth, bool is_dict);
  bool pack_dict_copy(PyObject* instance, PyObject* copy, ByteBuf& buffer, std::int32_t depth);
  bool pack_inert(PyObject* value, ByteBuf& buffer, bool& inert);
  bool pack_dict_items(PyObject* dict, ByteBuf& buffer, std::int32_t depth);
  bool pack_list_items(PyObject* list, ByteBuf& buffer, std::int32_t depth);
  bool pack_snapshot_from(std::size_t base, ByteBuf& buffer, std::int32_t depth);
  // The items of a container whose budget test is done, and its place in the shared-reference table
  // once that tracks; in the careful pass, on the stack of values being written (met again, it is
  // written as its cycle marker).
  bool nested_body(PyObject* container, ByteBuf& buffer, std::int32_t depth, bool is_dict);
  // Where the shared-reference rule applies: not inside an extension's items or a dict copy.
  bool shares_references() const noexcept { return extension_depth_ == 0 && !shared_.in_dict_copy(); }

  // Leaves (leaves.cpp).
  bool pack_uncommon(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool write_unsupported_leaf(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool handle_default_error(PyObject* value, ByteBuf& buffer);
  LeafOutcome default_leaf_payload(PyObject* value, std::uint8_t& answer, bool budget_set, std::uint64_t bytes_left);
  bool write_exact_tuple(PyObject* value, ByteBuf& buffer);
  bool write_outcome(LeafOutcome& outcome, PyObject* value, ByteBuf& buffer, std::int32_t depth, bool& no_fallback);
  bool write_fixed_text(ByteBuf& buffer, const char* text);
  bool type_is_plain(PyTypeObject* type) noexcept;

  // Reprs (reprs.cpp).
  // The repr of `value` as a memo text; false with a Python error set on failure.
  bool repr(PyObject* value, bool top_level, MemoText& out);
  bool bound_method_repr(PyObject* method, MemoText& out);
  LeafOutcome unmatched_leaf_payload(PyObject* value);
  bool native_repr(PyObject* value, MemoText& out, bool& handled);
  // The default object repr of `value` straight into `buffer` as a text extension value, from the
  // name text cached for its class: Written, Failed (the repr's error pending), OverBudget, or
  // Missed (nothing written; the general path makes and caches the name text).
  enum class CachedRepr : std::uint8_t { Written, Failed, OverBudget, Missed };
  CachedRepr write_cached_object_repr(PyObject* value, ByteBuf& buffer);
  // The repr of an exception keeping the interpreter's own, appended to `into`: false (nothing
  // written, no error set) when the interpreter's repr has to make it. `roomy`: the native stack has
  // room for any recursion guard (StackCheck::roomy), so none is taken.
  bool append_exception_repr(PyObject* value, ByteBuf& into, bool roomy);

  // What every path shares.
  const SerializerState& state_;  // shared state outlives every encoder
  std::uint8_t flags_;
  // The nesting limit lets a container in: read once from the state, which never changes it.
  bool nests_;
  // `native_text_allowed` but for the stack: decided once, from the state and flags, which never
  // change.
  bool native_text_;
  bool unsupported_leaf_mark_ = false;
  std::optional<std::uint64_t> budget_;
  std::uint64_t room_ = UINT64_MAX;  // the budget, or no limit: kept with `budget_` (set_budget)
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t provisional_ = 0;
  std::optional<EncodeError> pending_;
  std::int32_t extension_depth_ = 0;
  // The depth at which the values at the top of a record's value are packed (`may_keep`).
  std::int32_t keep_depth_ = -1;
  ByteBuf scratch_;

  // The parts, by the files that change them.
  ProfilerFlag profiler_flag_;         // encoder.cpp
  CarefulPass careful_;                // begun in encoder.cpp; containers, extensions, leaves
  InterningHooks interning_;           // encoder.cpp (large strs and bytes), reprs.cpp (repr reuse)
  ItemSnapshot snapshot_;              // containers.cpp
  SharedReferences shared_;            // containers.cpp
  ConstructionSnapshot construction_;  // construction.cpp, through `construction()`
  ReprMemo memo_;                      // reprs.cpp
  ExceptionNames exception_names_;     // exception_repr.cpp
  AddressTexts address_texts_;         // reprs.cpp
  ClassTexts class_texts_;             // reprs.cpp
  KeptValues kept_;                    // kept_paths.cpp

  // `put_default_repr` once the stack and the room are known to do, when no whole repr kept for the
  // address shows the object: from its class's cached name text, with the calls that may need, and
  // kept whole for the address.
  [[gnu::noinline]] std::uint8_t* put_default_repr_slowly(PyObject* value, std::uint8_t* p,
                                                          PyThreadState* thread) noexcept;
  // The type cache's entry for `type` when it holds the type's answer as things are now (the type
  // and the serializer globals unchanged since), else null.
  const TypeCacheEntry* type_cache_hit(const PyTypeObject* type) const noexcept {
    if (!state_.globals_watched) return nullptr;
    const TypeCacheEntry& entry = g_type_cache[type_cache_slot(type, flags_)];
    const std::uint32_t tag = type->tp_version_tag;
    const bool hit = tag != 0 && entry.type == type && entry.version_tag == tag && entry.flags == flags_ &&
                     entry.generation == serialize_globals_generation();
    return hit ? &entry : nullptr;
  }
  // Whether the type cache already knows the type as plain (`type_is_plain` without filling it).
  bool type_known_plain(const PyTypeObject* type) const noexcept {
    const TypeCacheEntry* known = type_cache_hit(type);
    return known != nullptr && known->plain;
  }
};

// Per-thread count of native encodes running Python code.
std::int32_t native_encodes_in_progress() noexcept;

// A text helper shared by the leaf paths; NULL with a Python error set on failure.
PyObject* format_field(PyObject* object);                      // new reference to a str

// Module functions exposing the native encoder (functions.cpp).
extern PyMethodDef kNativeDumpMsgpackDef;
extern PyMethodDef kCountPlainContainersDef;
extern PyMethodDef kNativeEncodeInProgressDef;

}  // namespace tarn
