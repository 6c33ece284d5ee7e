/*
 * Encodes Python values into msgpack bytes natively. encode_value runs pack, which writes None,
 * bools, exact ints, floats, str, bytes, dicts and lists directly, and turns every other value
 * into a construction placeholder or its repr as ext records. A byte budget is checked before the
 * larger writes; exceeding it replaces the whole value with a truncation marker. Failures of a few
 * known kinds are retried once in careful mode. While Python code may run, IN_TARN_PROFILER in the
 * serializer's globals is held True through a process-wide holder count, and a thread-local
 * counter marks a native encode in progress.
 */
#include "utils/value_serializer/encoder.hpp"

#include <climits>
#include <string>

#include "binding/guard.hpp"
#include "msgpack/write.hpp"
#include "utils/value_serializer/interning.hpp"

namespace tarn {
namespace {

// Per-thread count of native encodes in progress: raised while an encoder holds the profiler flag
// and, briefly, while one is destroyed; read through native_encodes_in_progress.
thread_local std::int32_t t_native_encodes = 0;

// Encodes that stored True under IN_TARN_PROFILER and have not finished; False is stored only
// when the last of them ends (nested encodes, other threads). Touched under the interpreter lock.
std::int64_t g_profiler_flag_holders = 0;

// Saturates at UINT64_MAX instead of wrapping, so a huge size can only fail the budget check,
// never pass it.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A null key returns false without touching the globals; a failed dict store returns false with
// its Python error set.
bool store_in_tarn_profiler(const SerializerState& state, PyObject* value) noexcept {
  PyObject* key = in_tarn_profiler_key();
  if (key == nullptr) return false;
  return PyDict_SetItem(state.globals.get(), key, value) == 0;
}

// Passed to Py_EnterRecursiveCall, which adds it to the RecursionError message when the
// interpreter's limit is reached.
constexpr const char kRecursionGuardText[] = " while serializing a Tarn value";

}  // namespace

std::int32_t native_encodes_in_progress() noexcept { return t_native_encodes; }

// A stored exception is restored as it was; a message becomes an OSError, and an over-budget error
// becomes a ValueError naming max_value_mb.
void EncodeError::into_pyerr() {
  switch (kind_) {
    case Kind::Python:
      exc_.restore();
      return;
    case Kind::Message:
      PyErr_SetString(PyExc_OSError, text_.c_str());
      return;
    case Kind::OverBudget:
      PyErr_SetString(PyExc_ValueError, "value exceeds max_value_mb");
      return;
  }
}

// A str that cannot be encoded to UTF-8, such as one with lone surrogates, has its error cleared
// and counts as no match, so no exception is left set.
bool exact_str_is(PyObject* object, const char* text) {
  if (object == nullptr || !PyUnicode_CheckExact(object)) return false;
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &n);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<std::size_t>(n)) == text;
}

// Matches only an exact ValueError whose args tuple holds a single exact str equal to text;
// subclasses and extra arguments do not match.
bool exact_value_error_is(PyObject* exc, const char* text) {
  if (exc == nullptr || Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) return false;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
  return args != nullptr && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
         exact_str_is(PyTuple_GET_ITEM(args, 0), text);
}

// Decides which failures earn a careful retry: a RecursionError, a ValueError with one of three
// exact messages (including the one pack raises when depth runs out), or a UnicodeEncodeError
// whose reason is surrogates not allowed.
bool needs_careful(const EncodeError& error) {
  if (error.kind() != EncodeError::Kind::Python) return false;
  PyObject* exc = error.exception();
  if (exc == nullptr) return false;
  PyTypeObject* type = Py_TYPE(exc);
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_RecursionError)) return true;
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) {
    return exact_value_error_is(exc, "recursion limit exceeded.") ||
           exact_value_error_is(exc, "recursion limit exceeded") ||
           exact_value_error_is(exc, "operation forbidden on released memoryview object");
  }
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError)) {
    // A failed attribute lookup clears its error and declines the retry, leaving the original
    // error pending.
    Ref reason = Ref::steal(PyObject_GetAttrString(exc, "reason"));
    if (!reason) {
      PyErr_Clear();
      return false;
    }
    return exact_str_is(reason.get(), "surrogates not allowed");
  }
  return false;
}

NativeMsgpackEncoder::NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags) noexcept
    : state_(state), flags_(flags) {}

NativeMsgpackEncoder::NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags,
                                           ValueInterningContext* context) noexcept
    : state_(state), flags_(flags), interning_(context) {}

NativeMsgpackEncoder::~NativeMsgpackEncoder() {
  // Finalisers run while references are released must see a native encode in progress.
  ++t_native_encodes;
  release_shared();
  pending_.reset();
  // The flag is still raised only if an encode ended without reset_profiler_flag running: its
  // thread count and holder are released here, and False is stored if this was the last holder; a
  // failed store is cleared because a destructor cannot report it.
  if (profiler_flag_raised_) {
    profiler_flag_raised_ = false;
    --t_native_encodes;
    if (profiler_flag_stored_) {
      profiler_flag_stored_ = false;
      if (--g_profiler_flag_holders == 0) {
        if (!store_in_tarn_profiler(state_, Py_False)) PyErr_Clear();
      }
    }
  }
  --t_native_encodes;
}

// Every failing path records its error first, so a missing one is a broken invariant and panics.
EncodeError NativeMsgpackEncoder::take_error() {
  if (!pending_) panic("a failed encode records its error");
  EncodeError e = std::move(*pending_);
  pending_.reset();
  return e;
}

// Records the current Python error as pending and returns false, so pack paths can return this
// call directly.
bool NativeMsgpackEncoder::fail_fetch() {
  pending_.emplace(EncodeError::fetch());
  return false;
}

bool NativeMsgpackEncoder::fail_with(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  return fail_fetch();
}

bool NativeMsgpackEncoder::fail_error(EncodeError e) {
  pending_.emplace(std::move(e));
  return false;
}

void NativeMsgpackEncoder::over_budget() { pending_.emplace(EncodeError::over_budget()); }

// Compares the buffer end after a write of size bytes, minus provisional_, with the absolute
// limit_. E.g. start 100 and budget 50 give limit 150; a buffer at 140 and a 20-byte write give
// 160 > 150, so it fails.
bool NativeMsgpackEncoder::budget_ok(const ByteBuf& buffer, std::uint64_t size) {
  const std::uint64_t end = sat_add(buffer.size(), size);
  const std::uint64_t counted = end > provisional_ ? end - provisional_ : 0;
  if (counted > limit_) {
    over_budget();
    return false;
  }
  return true;
}

// Only the first call per encode has an effect. Under kLightweightRepr nothing is stored and no
// holder counted, but the thread count still rises; reset_profiler_flag undoes exactly what was
// done.
bool NativeMsgpackEncoder::set_profiler_flag() {
  if (profiler_flag_raised_) return true;
  if (!(flags_ & kLightweightRepr)) {
    // A failed store raises nothing, so no reset is owed.
    if (!store_in_tarn_profiler(state_, Py_True)) return fail_fetch();
    profiler_flag_stored_ = true;
    ++g_profiler_flag_holders;
  }
  profiler_flag_raised_ = true;
  ++t_native_encodes;
  return true;
}

bool NativeMsgpackEncoder::reset_profiler_flag() {
  if (!profiler_flag_raised_) return true;
  profiler_flag_raised_ = false;
  --t_native_encodes;
  if (profiler_flag_stored_) {
    profiler_flag_stored_ = false;
    // Only the last holder, across nested encodes and threads, stores False; a failed store
    // returns false with the Python error set.
    if (--g_profiler_flag_holders == 0) return store_in_tarn_profiler(state_, Py_False);
  }
  return true;
}

void NativeMsgpackEncoder::release_shared() noexcept {
  // The shared-reference table joins with the container paths; nothing is held yet.
  container_count_ = 0;
}

// At most one retry per encode, never while already careful, and only for errors needs_careful
// accepts; the dropped error lets the second pack start clean.
bool NativeMsgpackEncoder::retry_carefully() {
  if (!pending_ || careful_ || !needs_careful(*pending_)) return false;
  pending_.reset();
  return true;
}

EncodeResult NativeMsgpackEncoder::encode_unbudgeted(PyObject* value, ByteBuf& buffer) {
  const auto saved = budget_;
  // With no budget, encode_value sets limit_ to UINT64_MAX; the caller's budget comes back
  // afterwards.
  budget_.reset();
  EncodeResult r = encode_value(value, buffer);
  budget_ = saved;
  return r;
}

EncodeResult NativeMsgpackEncoder::encode_value(PyObject* value, ByteBuf& buffer) {
  const std::size_t start = buffer.size();
  // limit_ is an absolute buffer size, start plus budget (saturating); e.g. start 1000 and budget
  // 64 give 1064.
  limit_ = budget_ ? sat_add(start, *budget_) : UINT64_MAX;
  provisional_ = 0;
  // Each container level and each unsupported leaf consumes one unit of depth; pack fails once
  // depth drops below zero.
  const auto depth = static_cast<std::int32_t>(state_.nesting_limit);

  bool ok = pack(value, buffer, depth);
  if (!ok && retry_carefully()) {
    // The first attempt's partial output is dropped and the shared state reset before packing
    // again in careful mode.
    buffer.truncate(start);
    release_shared();
    provisional_ = 0;
    careful_ = true;
    ok = pack(value, buffer, depth);
    careful_ = false;
    careful_stack_.clear();
  }
  // pack can succeed yet leave the buffer past limit_ through writes that no budget_ok check
  // precedes, so success also needs the final size within the limit.
  if (ok && buffer.size() <= limit_) {
    release_shared();
    // A failed flag reset fails an otherwise good encode and removes its output.
    if (!reset_profiler_flag()) {
      buffer.truncate(start);
      fail_fetch();
      return {false, false};
    }
    return {true, false};
  }
  if (ok) over_budget();

  release_shared();
  PendingError reset_error;
  // A reset failure is kept aside: it takes the error slot only when the value would otherwise end
  // as a truncation marker.
  if (!reset_profiler_flag()) reset_error = PendingError::fetch();
  EncodeError error = take_error();
  buffer.truncate(start);
  // Over budget is not a failure for the caller: the marker replaces the value, and {true, true}
  // reports the truncation.
  if (error.kind() == EncodeError::Kind::OverBudget) {
    write_truncation_marker(Py_TYPE(value), buffer);
    if (!reset_error) return {true, true};
    buffer.truncate(start);
    pending_.emplace(EncodeError::python(std::move(reset_error)));
    return {false, false};
  }
  pending_.emplace(std::move(error));
  return {false, false};
}

// The type's qualified name is cut to 200 code points and encoded with backslashreplace so
// surrogates cannot fail it; any failure clears the error and falls back to "object".
void NativeMsgpackEncoder::write_truncation_marker(PyTypeObject* type, ByteBuf& buffer) {
  std::string text;
  {
    Ref qualname = Ref::steal(PyType_GetQualName(type));
    Ref cut;
    Ref encoded;
    if (qualname && PyUnicode_Check(qualname.get())) {
      cut = Ref::steal(PyUnicode_Substring(qualname.get(), 0, 200));
      if (cut) encoded = Ref::steal(PyUnicode_AsEncodedString(cut.get(), "utf-8", "backslashreplace"));
    }
    if (encoded && PyBytes_Check(encoded.get())) {
      text.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    } else {
      PyErr_Clear();
      text = "object";
    }
  }
  text += " exceeded max_value_mb (";
  // value_or(0) gives 0 when no budget is set.
  text += std::to_string(budget_.value_or(0));
  text += " bytes); raise max_value_mb in .tarn/config.toml or set it to false";
  if (text.size() > UINT32_MAX) panic("a marker is far below the msgpack ext limit");
  mp::write_ext(buffer, kExtTruncated, text);
}

bool NativeMsgpackEncoder::write_ext(ByteBuf& buffer, std::int8_t type, std::string_view payload) {
  // msgpack ext lengths are 32-bit, so a larger payload fails as a ValueError instead of being
  // written.
  if (payload.size() > UINT32_MAX) return fail_with(PyExc_ValueError, "EXT data is too large");
  mp::write_ext(buffer, type, payload);
  return true;
}

bool NativeMsgpackEncoder::pack(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  // Uses the exact message that needs_careful matches, so running out of nesting levels earns a
  // careful retry.
  if (depth < 0) return fail_with(PyExc_ValueError, "recursion limit exceeded.");
  if (value == Py_None) {
    buffer.push(0xc0);
    return true;
  }
  if (value == Py_True) {
    buffer.push(0xc3);
    return true;
  }
  if (value == Py_False) {
    buffer.push(0xc2);
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  // Only exact ints are written here; int subclasses fall through to pack_uncommon.
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      mp::write_int(buffer, v);
      return true;
    }
    // Positive overflow may still fit in 64 unsigned bits, e.g. 2**63 is written as a uint; larger
    // values and anything below -2**63 take the repr path.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(value);
      // -1 is also a valid result, so it means failure only when an error is set.
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        mp::write_uint(buffer, u);
        return true;
      }
      PyErr_Clear();
    }
    return pack_unsupported_leaf(value, buffer, depth - 1);
  }
  if (type == &PyFloat_Type) {
    mp::write_f64(buffer, PyFloat_AS_DOUBLE(value));
    return true;
  }
  if (type == &PyUnicode_Type) return pack_str(value, buffer);
  if (type == &PyBytes_Type) return pack_bytes(value, buffer);
  if (type == &PyDict_Type) return pack_dict(value, buffer, depth - 1);
  if (type == &PyList_Type) return pack_list(value, buffer, depth - 1);
  return pack_uncommon(value, buffer, depth - 1);
}

bool NativeMsgpackEncoder::pack_str(PyObject* value, ByteBuf& buffer) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &n);
  // Lone surrogates make the UTF-8 conversion fail; that error is still current for
  // pack_unencodable_str.
  if (utf8 == nullptr) return pack_unencodable_str(value, buffer);
  const auto len = static_cast<std::uint64_t>(n);
  if (len > UINT32_MAX) return fail_with(PyExc_ValueError, "unicode string is too large");
  // When the interning step is settled, its ok is the result; otherwise the plain write below
  // runs.
  if (interning_ != nullptr && !interning_->interning.disabled() && interning_size_in_range(len)) {
    const InternStep step = intern_or_plain(*this, *interning_, thread_interner_, value, ValueKind::Str,
                                            std::string_view(utf8, len), buffer);
    if (step.settled) return step.ok;
  }
  if (!budget_ok(buffer, len)) return false;
  // The 5 extra bytes cover the largest str header: one marker byte plus a 32-bit length.
  buffer.reserve_more(len + 5);
  mp::write_str_header(buffer, static_cast<std::uint32_t>(len));
  buffer.append(utf8, len);
  return true;
}

bool NativeMsgpackEncoder::pack_bytes(PyObject* value, ByteBuf& buffer) {
  const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
  if (len > UINT32_MAX) return fail_with(PyExc_ValueError, "bytes object is too large");
  if (interning_ != nullptr && !interning_->interning.disabled() && interning_size_in_range(len)) {
    const InternStep step = intern_or_plain(*this, *interning_, thread_interner_, value, ValueKind::Bytes,
                                            std::string_view(PyBytes_AS_STRING(value), len), buffer);
    if (step.settled) return step.ok;
  }
  if (!budget_ok(buffer, len)) return false;
  buffer.reserve_more(len + 5);
  mp::write_bin_header(buffer, static_cast<std::uint32_t>(len));
  buffer.append(PyBytes_AS_STRING(value), len);
  return true;
}

bool NativeMsgpackEncoder::pack_unencodable_str(PyObject* value, ByteBuf& buffer) {
  // The UTF-8 conversion's error is the current exception.
  if (!careful_) return fail_fetch();
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fail_fetch();
  PyErr_Clear();
  const std::size_t entry = buffer.size();
  (void)entry;
  // A first bound on the code-point count before the encoded copy is allocated; the exact byte
  // length is checked again below.
  if (!budget_ok(buffer, static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)))) return false;
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
  if (!encoded) return fail_fetch();
  if (!PyBytes_Check(encoded.get())) return fail_with(PyExc_TypeError, "data must be bytes");
  const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(encoded.get()));
  if (!budget_ok(buffer, len)) return false;
  return write_ext(buffer, kExtNonUtf8Str, std::string_view(PyBytes_AS_STRING(encoded.get()), len));
}

// Containers: items are snapshotted with strong references first, so Python code run while
// encoding an item can never free or shift what is still to be written.
bool NativeMsgpackEncoder::pack_list(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  // Every element takes at least one byte, so n is checked as a lower bound on the output before
  // any snapshot is made.
  const auto n = static_cast<std::uint64_t>(PyList_GET_SIZE(value));
  if (n > UINT32_MAX) return fail_with(PyExc_ValueError, "list is too large");
  if (!budget_ok(buffer, n)) return false;
  std::vector<Ref> items;
  items.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) items.push_back(Ref::incref(PyList_GET_ITEM(value, i)));
  // Entered only after the snapshot, so an early return holds no recursion level; every path after
  // this point leaves it again.
  if (Py_EnterRecursiveCall(kRecursionGuardText) != 0) return fail_fetch();
  ++entered_containers_;
  mp::write_array_header(buffer, static_cast<std::uint32_t>(n));
  bool ok = true;
  for (const Ref& item : items) {
    // The first failing item stops the loop; its error is already pending.
    if (!pack(item.get(), buffer, depth)) {
      ok = false;
      break;
    }
  }
  --entered_containers_;
  Py_LeaveRecursiveCall();
  return ok;
}

bool NativeMsgpackEncoder::pack_dict(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  const auto n = static_cast<std::uint64_t>(PyDict_GET_SIZE(value));
  if (n > UINT32_MAX) return fail_with(PyExc_ValueError, "dict is too large");
  if (!budget_ok(buffer, 2 * n)) return false;
  std::vector<Ref> items;
  items.reserve(2 * n);
  Py_ssize_t pos = 0;
  PyObject* k;
  PyObject* v;
  // Keys and values interleave in items, so the header below counts the pairs in the snapshot.
  while (PyDict_Next(value, &pos, &k, &v)) {
    items.push_back(Ref::incref(k));
    items.push_back(Ref::incref(v));
  }
  if (Py_EnterRecursiveCall(kRecursionGuardText) != 0) return fail_fetch();
  ++entered_containers_;
  mp::write_map_header(buffer, static_cast<std::uint32_t>(items.size() / 2));
  bool ok = true;
  for (const Ref& item : items) {
    if (!pack(item.get(), buffer, depth)) {
      ok = false;
      break;
    }
  }
  --entered_containers_;
  Py_LeaveRecursiveCall();
  return ok;
}

bool NativeMsgpackEncoder::pack_uncommon(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  return pack_unsupported_leaf(value, buffer, depth);
}

// Until the serializer's default rules are mirrored natively, every other value is its repr.
bool NativeMsgpackEncoder::pack_unsupported_leaf(PyObject* value, ByteBuf& buffer, std::int32_t) {
  unsupported_leaf_mark_ = true;
  // Raised before any Python code can run here (construction_default or repr); encode_value lowers
  // it.
  if (!set_profiler_flag()) return false;
  {
    PyTypeObject* type = Py_TYPE(value);
    const bool method = type == reinterpret_cast<PyTypeObject*>(state_.method_type.get());
    // Methods (unless kLightweightRepr is set) and heap types try a construction placeholder, but
    // only when construction_ may hold any; otherwise, or when it does not apply, the repr is
    // used.
    if (((method && !(flags_ & kLightweightRepr)) || (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) &&
        construction_.may_hold_any()) {
      ConstructionPlaceholder placeholder;
      switch (construction_default(*this, construction_, value, false, placeholder)) {
        case ConstructionOutcome::Failed:
          return false;
        case ConstructionOutcome::Placeholder:
          // The placeholder bytes are budgeted and written as an ext under the placeholder's own
          // code.
          if (!budget_ok(buffer, placeholder.bytes.size())) return false;
          return write_ext(buffer, placeholder.code, placeholder.bytes);
        case ConstructionOutcome::NotApplicable:
          break;
      }
    }
  }
  Ref text = Ref::steal(PyObject_Repr(value));
  if (!text) return fail_fetch();
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &n);
  // A repr containing lone surrogates fails its UTF-8 conversion here.
  if (utf8 == nullptr) return fail_fetch();
  if (!budget_ok(buffer, static_cast<std::uint64_t>(n))) return false;
  // The repr is stored as a kExtText ext, not as a msgpack str.
  return write_ext(buffer, kExtText, std::string_view(utf8, static_cast<std::size_t>(n)));
}

}  // namespace tarn
