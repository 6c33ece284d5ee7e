// The native MessagePack encoder of Python values.
//
// Writes the same bytes as `tarn.serialize.dump_msgpack` (msgpack.packb with the serializer's
// default rules) while running no Python code for values whose exact type allows it. Adds a byte
// budget per value (over budget: an extension-12 truncation marker instead), and a single careful
// retry for the failures careful mode can repair.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"
#include "utils/construction/construction.hpp"
#include "utils/value_serializer/state.hpp"

namespace tarn {

struct ValueInterningContext;  // value interning (per backend)
struct ValueInterner;          // per-thread interner
struct SharedContainers;       // shared-reference table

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
bool exact_value_error_is(PyObject* exc, const char* text);
bool exact_str_is(PyObject* object, const char* text);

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
  bool careful() const noexcept { return careful_; }
  // Objects under construction, as first needed by this encoder.
  ConstructionSnapshot& construction() noexcept { return construction_; }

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
  // Writes an extension value; "EXT data is too large" past 2^32 bytes.
  bool write_ext(ByteBuf& buffer, std::int8_t type, std::string_view payload);
  void write_truncation_marker(PyTypeObject* type, ByteBuf& buffer);

  // Paths (each records its failure as the pending error).
  bool pack_str(PyObject* value, ByteBuf& buffer);
  bool pack_bytes(PyObject* value, ByteBuf& buffer);
  bool pack_unencodable_str(PyObject* value, ByteBuf& buffer);
  bool pack_list(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool pack_dict(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool pack_uncommon(PyObject* value, ByteBuf& buffer, std::int32_t depth);
  bool pack_unsupported_leaf(PyObject* value, ByteBuf& buffer, std::int32_t depth);

 private:
  bool retry_carefully();
  bool reset_profiler_flag();  // false: a Python error is set
  void release_shared() noexcept;

  const SerializerState& state_;  // shared state outlives every encoder
  std::uint8_t flags_;
  std::optional<std::uint64_t> budget_;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t provisional_ = 0;
  ValueInterningContext* interning_ = nullptr;  // borrowed from the backend
  ValueInterner* thread_interner_ = nullptr;    // borrowed per-thread interner
  std::optional<EncodeError> pending_;
  bool careful_ = false;
  bool profiler_flag_raised_ = false;
  bool profiler_flag_stored_ = false;  // this encode stored True under IN_TARN_PROFILER
  bool unsupported_leaf_mark_ = false;
  std::uint32_t entered_containers_ = 0;
  std::uint32_t container_count_ = 0;
  std::int32_t extension_depth_ = 0;
  std::vector<const void*> careful_stack_;
  ByteBuf scratch_;
  ConstructionSnapshot construction_;
};

// Per-thread count of native encodes running Python code.
std::int32_t native_encodes_in_progress() noexcept;

}  // namespace tarn
