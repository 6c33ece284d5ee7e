// The native MessagePack encoder of Python values.
//
// Writes the same bytes as `tarn.serialize.dump_msgpack` (msgpack.packb with the serializer's
// default rules) while running no Python code for values whose exact type allows it. Adds a byte
// budget per value (over budget: an extension-12 truncation marker instead), and a single careful
// retry for the failures careful mode can repair.
//
// The encoder is split by concern: encoder.cpp (dispatch, budget, retry), containers.cpp (dicts,
// lists, shared references), extensions.cpp (extension headers, byte strings, packb), leaves.cpp
// (unsupported leaves and the error fallback), payloads.cpp (leaf payloads), reprs.cpp (reprs).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "utils/construction/construction.hpp"
#include "utils/value_serializer/payload.hpp"
#include "utils/value_serializer/state.hpp"

namespace tarn {

struct ValueInterningContext;  // value interning (per backend)
struct ValueInterner;          // per-thread interner
struct SharedContainers;       // shared-reference table (containers.cpp)
struct TypeCacheEntry;         // per-thread type cache slot (leaves.cpp)
class ReprReuse;               // repr reuse handle

// Address index of the repr memo, built once it holds more than 16 entries.
struct ReprMemoIndex {
  boost::unordered_flat_map<const void*, std::uint32_t, PtrHash> positions;
};

// Extension codes of the encoder.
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

class EncodeError {
 public:
  enum class Kind : std::uint8_t { Python, Message, OverBudget };

  static EncodeError python(PendingError e) { return EncodeError(Kind::Python, std::move(e), {}); }
  // Takes the interpreter's current exception.
  static EncodeError fetch() { return python(PendingError::fetch()); }
  static EncodeError message(std::string text) { return EncodeError(Kind::Message, {}, std::move(text)); }
  static EncodeError over_budget() { return EncodeError(Kind::OverBudget, {}, {}); }

  Kind kind() const noexcept { return kind_; }
  PyObject* exception() const noexcept { return exc_.get(); }  // borrowed; Python kind only
  Ref take_exception() noexcept { return exc_.take(); }
  const std::string& text() const noexcept { return text_; }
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

// Careful-retry test: RecursionError; ValueError("recursion limit exceeded[.]") or the released
// memoryview text; UnicodeEncodeError with reason "surrogates not allowed". Exact types only.
bool needs_careful(const EncodeError& error);
bool needs_careful_exception(PyObject* exc);
bool exact_value_error_is(PyObject* exc, const char* text);
bool exact_str_is(PyObject* object, const char* text);

// A repr text: an interpreter str, or a byte range of the encoder's scratch text (valid UTF-8).
struct MemoText {
  Ref str;  // owned; empty for a range
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_range() const noexcept { return !str; }
};

// What a leaf rung hands to the writer.
struct LeafOutcome {
  enum class Kind : std::uint8_t { Failed, Payload, Scratch, Container, DictCopy, FixedText, OverBudget };
  Kind kind = Kind::Failed;
  std::int8_t code = kExtText;
  Payload payload;              // Payload
  std::size_t start = 0;        // Scratch range, or where a Container's reservation begins
  std::size_t end = 0;          // Scratch range end
  Ref copy;                     // owned; DictCopy
  const char* text = nullptr;   // FixedText (static)

  static LeafOutcome failed() { return {}; }
};

class NativeMsgpackEncoder {
 public:
  NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags) noexcept;
  NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags, ValueInterningContext* context) noexcept;
  NativeMsgpackEncoder(const NativeMsgpackEncoder&) = delete;
  NativeMsgpackEncoder& operator=(const NativeMsgpackEncoder&) = delete;
  ~NativeMsgpackEncoder();

  void set_budget(std::optional<std::uint64_t> budget) noexcept { budget_ = budget; }
  std::optional<std::uint64_t> budget() const noexcept { return budget_; }

  // Encodes one value. Never throws for value errors; may throw Panic / bad_alloc.
  EncodeResult encode_value(PyObject* value, ByteBuf& buffer);
  EncodeResult encode_unbudgeted(PyObject* value, ByteBuf& buffer);

  // The error of the last failed encode_value (an internal panic when there is none).
  EncodeError take_error();

  bool unsupported_leaf_mark() const noexcept { return unsupported_leaf_mark_; }
  const SerializerState& state() const noexcept { return state_; }
  std::uint8_t flags() const noexcept { return flags_; }
  bool lightweight() const noexcept { return (flags_ & kLightweightRepr) != 0; }
  bool careful() const noexcept { return careful_; }
  // Objects under construction, as first needed by this encoder.
  ConstructionSnapshot& construction() noexcept { return construction_; }
  ValueInterningContext* interning() const noexcept { return interning_; }
  ValueInterner*& thread_interner() noexcept { return thread_interner_; }
  // The repr-reuse handle of the attached value interning (none without one).
  ReprReuse* repr_reuse() const noexcept { return repr_reuse_; }

  // ---- services of the container, extension and leaf paths ----
  // Packs a nested value; false means failed with the pending error recorded.
  bool pack(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  // Budget test for `size` more bytes; records OverBudget and returns false when over.
  bool budget_ok(const ByteBuf& buffer, std::uint64_t size);
  void over_budget();
  bool set_profiler_flag();
  // Records the interpreter's current exception as the pending error; returns false.
  bool fail_fetch();
  bool fail_with(PyObject* type, const char* text);
  bool fail_error(EncodeError e);
  bool has_pending() const noexcept { return pending_.has_value(); }
  // Writes an extension value; "EXT data is too large" past 2^32 bytes.
  bool write_ext(ByteBuf& buffer, std::int8_t type, std::string_view payload);
  void write_truncation_marker(PyTypeObject* type, ByteBuf& buffer);

  // isinstance for the leaf rungs. `memo`: 0 undecided, 1 the type keeps object's own
  // __class__ and __getattribute__. Returns 1, 0, or -1 with a Python error set.
  int isinstance(PyObject* value, PyObject* cls, std::uint8_t& memo);
  // A global of tarn.serialize by its interned name (new reference), or NULL with NameError / the
  // lookup's error set (also when `name` is NULL: it could not be made).
  PyObject* global(PyObject* name);

  // Scalars and byte strings.
  bool pack_str(PyObject* value, ByteBuf& buffer);
  bool pack_bytes(PyObject* value, ByteBuf& buffer);
  // The common tail of strings and byte strings: value interning for sizes that take part, the
  // budget test, then the str or bin header and the bytes.
  bool pack_internable(PyObject* value, ByteBuf& buffer, const char* data, std::uint64_t len, bool is_str);
  bool pack_bytearray(PyObject* value, ByteBuf& buffer);
  bool pack_with_msgpack(PyObject* value, ByteBuf& buffer);
  bool pack_released_memoryview(PyObject* value, ByteBuf& buffer);
  bool pack_unencodable_str(PyObject* value, ByteBuf& buffer);

  // Containers.
  bool pack_list(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool pack_dict(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool pack_dict_copy(PyObject* instance, PyObject* copy, ByteBuf& buffer, std::int32_t depth);

  // Extension payloads.
  bool pack_extension_items(PyObject* value, PyObject* items, ByteBuf& buffer);
  // Leaves 6 bytes for a header settled later; returns where they start.
  std::size_t reserve_ext_header(ByteBuf& buffer);
  // Writes the final header at `start` for what follows the reservation, closing the gap.
  bool fill_ext_header(ByteBuf& buffer, std::size_t start, std::int8_t code);
  bool enter_extension(PyObject* value);

  // Leaves.
  bool pack_uncommon(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool write_unsupported_leaf(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool handle_default_error(PyObject* value, ByteBuf& buffer);
  // The query-set class known to tarn.serialize (new reference; may be None), or NULL with an error.
  PyObject* queryset_class();
  LeafOutcome default_leaf_payload(PyObject* value, std::uint8_t& answer, bool budget_set, std::uint64_t bytes_left);

  // Reprs.
  // The repr of `value` as a memo text; false with a Python error set on failure.
  bool repr(PyObject* value, bool top_level, MemoText& out);
  bool bound_method_repr(PyObject* method, MemoText& out);
  LeafOutcome unmatched_leaf_payload(PyObject* value);
  std::string_view scratch_view(std::size_t start, std::size_t end) const noexcept {
    return scratch_.view().substr(start, end - start);
  }
  // Memo entries (for tests).
  std::size_t memo_count() const noexcept { return memo_entries_.size(); }
  bool memo_indexed() const noexcept { return memo_index_ != nullptr; }

 private:
  friend struct ContainerPaths;

  bool retry_carefully();
  bool reset_profiler_flag();  // false: a Python error is set
  void release_shared() noexcept;
  void release_snapshot() noexcept;

  // Containers (containers.cpp).
  enum class PrefixEnd : std::uint8_t { Done, StoppedBefore, StoppedAtValue, Failed };
  bool pack_inert(PyObject* value, ByteBuf& buffer, bool& inert);
  PrefixEnd pack_inert_dict_prefix(PyObject* dict, ByteBuf& buffer, std::int32_t depth, Py_ssize_t& pos,
                                   PyObject*& stopped_value);
  PrefixEnd pack_inert_list_prefix(PyObject* list, ByteBuf& buffer, std::int32_t depth, Py_ssize_t& index);
  bool pack_dict_items(PyObject* dict, ByteBuf& buffer, std::int32_t depth);
  bool pack_list_items(PyObject* list, ByteBuf& buffer, std::int32_t depth);
  bool pack_snapshot_from(std::size_t base, ByteBuf& buffer, std::int32_t depth);
  bool nested_body(PyObject* container, ByteBuf& buffer, std::int32_t depth, bool is_dict);
  bool pack_container_carefully(PyObject* container, ByteBuf& buffer, std::int32_t depth, bool is_dict);
  // Shared-reference step: 1 written as a reference, 0 go on.
  bool shared_reference_step(PyObject* container, ByteBuf& buffer);
  void record_completed(PyObject* container, bool eligible);

  // Leaves (leaves.cpp).
  bool write_exact_tuple(PyObject* value, ByteBuf& buffer);
  bool write_outcome(LeafOutcome& outcome, PyObject* value, ByteBuf& buffer, std::int32_t depth, bool& no_fallback);
  bool write_fixed_text(ByteBuf& buffer, const char* text);
  bool write_payload(ByteBuf& buffer, std::int8_t code, const Payload& payload);
  bool type_is_plain(PyTypeObject* type);

  // Reprs (reprs.cpp).
  const MemoText* memo_find(PyObject* value) const noexcept;
  void memo_insert(PyObject* value, const MemoText& text);
  bool native_repr(PyObject* value, MemoText& out, bool& handled);

  const SerializerState& state_;  // shared state outlives every encoder
  std::uint8_t flags_;
  std::optional<std::uint64_t> budget_;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t provisional_ = 0;
  ValueInterningContext* interning_ = nullptr;  // borrowed from the backend
  ValueInterner* thread_interner_ = nullptr;    // borrowed per-thread interner
  ReprReuse* repr_reuse_ = nullptr;             // borrowed from the backend
  std::optional<EncodeError> pending_;
  bool careful_ = false;
  bool profiler_flag_raised_ = false;
  bool profiler_flag_stored_ = false;  // this encode stored True under IN_TARN_PROFILER
  bool unsupported_leaf_mark_ = false;
  std::uint32_t entered_containers_ = 0;
  std::uint32_t container_count_ = 0;
  std::int32_t extension_depth_ = 0;
  std::int32_t dict_copy_depth_ = 0;
  std::uint64_t cycle_markers_ = 0;
  std::unique_ptr<SharedContainers> shared_;
  TypeCacheEntry* type_cache_ = nullptr;  // this thread's type cache, found on first use
  // Strong references to items still to be written; a stack shared by all nesting levels.
  boost::container::small_vector<PyObject*, 16> snapshot_;  // each owned
  std::vector<const void*> careful_stack_;
  ByteBuf scratch_;
  ConstructionSnapshot construction_;

  struct MemoEntry {
    const void* address;
    PyObject* object;  // owned
    MemoText text;
  };
  boost::container::small_vector<MemoEntry, 8> memo_entries_;
  // "<module.qualname" (or "<declared name") of recently seen heap classes, as scratch ranges.
  // Valid while the type's version tag (which moves when __module__ is set) and its qualname
  // object are unchanged.
  struct ClassPrefix {
    const PyTypeObject* type = nullptr;
    std::uint32_t version_tag = 0;
    PyObject* qualname = nullptr;  // owned
    std::size_t start = 0;
    std::size_t end = 0;
  };
  ClassPrefix class_prefixes_[4];
  std::unique_ptr<ReprMemoIndex> memo_index_;
};

// Per-thread count of native encodes running Python code.
std::int32_t native_encodes_in_progress() noexcept;

// Small text helpers shared by the leaf paths; NULL / false with a Python error set on failure.
PyObject* format_field(PyObject* object);                      // new reference to a str
PyObject* concat_text(std::initializer_list<PyObject*> texts);  // new reference
PyObject* call_builtin(PyObject* callable, PyObject* object);   // new reference
// optional_attr: 1 found (out owned), 0 absent, -1 error.
int optional_attr(PyObject* object, const char* name, Ref& out);

}  // namespace tarn
