/*
 * Encodes one Python value as MessagePack. `encode_any` runs `pack` from the state's nesting limit
 * through `encode_with`, which retries once in careful mode, and `finish_encode` settles the
 * result. `finish_encode` tests the whole value against the budget, releases shared-reference
 * state, lowers the profiler flag and replaces an over-budget value with a truncation marker.
 * `pack` tries scalars, strs and bytes first, then wide ints, exact dicts and lists, kept values
 * and finally the uncommon leaf rungs. Each failing step records a pending `EncodeError`, which
 * `take_error` hands out once, and `release_record_state_fully` clears what one record leaves
 * before the next.
 */
#include "values/encoder.hpp"

#include "binding/guard.hpp"
#include "values/interning.hpp"

namespace tarn {
namespace {

// Raised by `ProfilerFlag::raise` and lowered by `lower`, and held up briefly while references are
// released, so finalisers on this thread can see a native encode running.
thread_local std::int32_t t_native_encodes = 0;

// Encodes that stored True under IN_TARN_PROFILER and have not finished; False is stored only
// when the last of them ends (nested encodes, other threads). Touched under the interpreter lock.
std::int64_t g_profiler_flag_holders = 0;

// False when there is no key or when `PyDict_SetItem` fails.
bool store_in_tarn_profiler(const SerializerState& state, PyObject* value) noexcept {
  PyObject* key = in_tarn_profiler_key();
  return key != nullptr && PyDict_SetItem(state.globals.get(), key, value) == 0;
}

}  // namespace

std::int32_t native_encodes_in_progress() noexcept { return t_native_encodes; }

// Python restores the captured exception, Message becomes an OSError with its text, and OverBudget
// becomes a fixed ValueError.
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

bool exact_str_is(PyObject* object, const char* text) {
  return object != nullptr && PyUnicode_CheckExact(object) && PyUnicode_EqualToUTF8(object, text) == 1;
}

// Matches only an exception whose type is exactly ValueError, not a subclass, with one argument
// that is an exact str equal to `text`; ValueError(text, 1) does not match.
bool exact_value_error_is(PyObject* exc, const char* text) {
  if (exc == nullptr || Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) return false;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(exc)->args;
  return args != nullptr && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
         exact_str_is(PyTuple_GET_ITEM(args, 0), text);
}

bool needs_careful_exception(PyObject* exc) {
  if (exc == nullptr) return false;
  PyTypeObject* type = Py_TYPE(exc);
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_RecursionError)) return true;
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_ValueError)) {
    return exact_value_error_is(exc, "recursion limit exceeded.") ||
           exact_value_error_is(exc, "recursion limit exceeded") ||
           exact_value_error_is(exc, "operation forbidden on released memoryview object");
  }
  if (type == reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError)) {
    Ref reason = Ref::steal(PyObject_GetAttrString(exc, "reason"));
    // A failed attribute lookup is cleared, so the test answers false and leaves no Python error
    // set.
    if (!reason) {
      PyErr_Clear();
      return false;
    }
    return exact_str_is(reason.get(), "surrogates not allowed");
  }
  return false;
}

// `native_text_` reads `nests_` through `enters_freely`, so `nests_` must be initialised first.
// Repr reuse is attached only when an interning context is given.
NativeMsgpackEncoder::NativeMsgpackEncoder(const SerializerState& state, std::uint8_t flags,
                                           ValueInterningContext* context) noexcept
    : state_(state),
      flags_(flags),
      nests_(state.nesting_limit >= 1),
      native_text_(enters_freely(true) && !lightweight() && state.builtin_reprs.has_pointer_format),
      interning_(context, context != nullptr ? context->interning.repr_reuse() : nullptr) {}

NativeMsgpackEncoder::~NativeMsgpackEncoder() { release_record_state_fully(); }

void NativeMsgpackEncoder::release_record_state_fully() noexcept {
  unsupported_leaf_mark_ = false;
  careful_.end_careful();
  extension_depth_ = 0;
  shared_.forget_dict_copies();
  construction_.forget();
  // Anything that may hold Python references or a pending error takes the full release; without
  // them only the scratch buffer is cleared.
  const bool holds = profiler_flag_.raised() || !snapshot_.empty() || shared_.tracking() || !memo_.empty() || pending_ ||
                     kept_.holds_dropped();
  if (!holds) {
    scratch_.clear();
    return;
  }
  // Finalisers run while references are released must see a native encode in progress.
  ++t_native_encodes;
  snapshot_.release_from(0);
  shared_.release();
  memo_.release();
  kept_.release_dropped();
  scratch_.clear();
  pending_.reset();
  // Failing to store False cannot be reported from this noexcept path, so its error is dropped.
  if (!profiler_flag_.lower(state_)) PyErr_Clear();
  --t_native_encodes;
}

EncodeError NativeMsgpackEncoder::take_error() {
  if (!pending_) panic("a failed encode records its error");
  EncodeError e = std::move(*pending_);
  pending_.reset();
  return e;
}

bool NativeMsgpackEncoder::fail_fetch() {
  // Moves the interpreter's current exception into the pending error.
  pending_.emplace(EncodeError::python(PendingError::fetch()));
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

bool NativeMsgpackEncoder::budget_ok(const ByteBuf& buffer, std::uint64_t size) {
  // `fits` subtracts the provisional header bytes before comparing with `limit_`, the buffer
  // offset where the budget ends.
  if (fits(buffer, size)) return true;
  over_budget();
  return false;
}

bool ProfilerFlag::raise(const SerializerState& state, bool lightweight) {
  // Lightweight encodes never store True, but they still count the thread as encoding.
  if (!lightweight) {
    if (!store_in_tarn_profiler(state, Py_True)) return false;
    // Set only after a successful store, so a failed store leaves nothing for `lower` to undo.
    stored_ = true;
    ++g_profiler_flag_holders;
  }
  raised_ = true;
  ++t_native_encodes;
  return true;
}

bool ProfilerFlag::lower(const SerializerState& state) {
  // Calling it again does nothing. With two nested storing encodes the holders go 2 → 1 (no store)
  // → 0, and only the outer end stores False.
  if (!raised_) return true;
  raised_ = false;
  --t_native_encodes;
  if (stored_) {
    stored_ = false;
    if (--g_profiler_flag_holders == 0) return store_in_tarn_profiler(state, Py_False);
  }
  return true;
}

// A failed store has its Python error moved into the pending error.
bool NativeMsgpackEncoder::set_profiler_flag() { return raise_profiler_flag() || fail_fetch(); }

EncodeResult NativeMsgpackEncoder::encode_unbudgeted(PyObject* value, ByteBuf& buffer) {
  // Clears the budget for this one value and then puts the caller's budget back.
  const auto saved = budget_;
  set_budget(std::nullopt);
  EncodeResult r = encode_value(value, buffer);
  set_budget(saved);
  return r;
}

EncodeResult NativeMsgpackEncoder::encode_any(PyObject* value, ByteBuf& buffer) {
  return encode_with(buffer, Py_TYPE(value), [&](std::int32_t depth) { return pack(value, buffer, depth); });
}

EncodeResult NativeMsgpackEncoder::finish_encode(bool ok, std::size_t start, PyTypeObject* type, ByteBuf& buffer) {
  // `limit_` is start plus budget, so this measures the whole value's bytes, including ones that
  // passed the per-step tests.
  if (ok && buffer.size() > limit_) {
    ok = false;
    over_budget();
  }
  shared_.release();
  PendingError reset_error;
  if (!profiler_flag_.lower(state_)) reset_error = PendingError::fetch();
  if (!ok) {
    buffer.truncate(start);
    // Any failure other than OverBudget is returned with its error pending. An over-budget value
    // becomes its marker and the encode succeeds as truncated.
    if (!pending_ || pending_->kind() != EncodeError::Kind::OverBudget) return {false, false};
    pending_.reset();
    write_truncation_marker(type, buffer);
  }
  // Failing to store the flag back fails the encode, marker or not.
  if (!reset_error) return {true, !ok};
  buffer.truncate(start);
  pending_.emplace(EncodeError::python(std::move(reset_error)));
  return {false, false};
}

void NativeMsgpackEncoder::write_truncation_marker(PyTypeObject* type, ByteBuf& buffer) {
  // When the qualname is unavailable or not a str, the marker names just "object".
  std::string text = "object";
  try {
    Ref qualname = check(PyType_GetQualName(type));
    if (PyUnicode_Check(qualname.get())) {
      // At most 200 code points of the qualname are kept before escaping.
      Ref cut = check(PyUnicode_Substring(qualname.get(), 0, 200));
      text = str_utf8_escaped(cut.get(), nullptr);
    }
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  text += " exceeded max_value_mb (";
  // A budget of 1048576 yields "Foo exceeded max_value_mb (1048576 bytes); raise …".
  text += std::to_string(budget_.value_or(0));
  text += " bytes); raise max_value_mb in .tarn/config.toml or set it to false";
  if (text.size() > UINT32_MAX) panic("a marker is far below the msgpack ext limit");
  mp::write_ext(buffer, kExtTruncated, text);
}

// Writes `value` when it is of an inert type; `inert` false means nothing was written.
bool NativeMsgpackEncoder::pack_inert(PyObject* value, ByteBuf& buffer, bool& inert) {
  // Set before the rungs, so a false return means an inert value failed; only falling through to
  // the end marks the value as not inert.
  inert = true;
  if (write_scalar(value, buffer, false)) return true;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &n);
    // UTF-8 conversion fails for strs holding lone surrogates, and those take the unencodable-str
    // path.
    if (utf8 == nullptr) return pack_unencodable_str(value, buffer);
    return pack_internable(value, buffer, utf8, static_cast<std::uint64_t>(n), true);
  }
  if (type == &PyBytes_Type) {
    const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    return pack_internable(value, buffer, PyBytes_AS_STRING(value), len, false);
  }
  inert = false;
  return true;
}

bool NativeMsgpackEncoder::pack(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  // The error text is one `needs_careful_exception` accepts, so a value nested too deeply gets the
  // careful retry.
  if (depth < 0) return fail_with(PyExc_ValueError, "recursion limit exceeded.");
  bool inert = false;
  if (!pack_inert(value, buffer, inert)) return false;
  if (inert) return true;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    // Past the signed 64-bit range: the unsigned form, else an extension value.
    if (write_scalar(value, buffer, true)) return true;
    return write_unsupported_leaf(value, buffer, depth - 1);
  }
  if (type == &PyDict_Type || type == &PyList_Type) {
    // Only values at the top depth may be copied from kept bytes; deeper containers pack their
    // items one level down.
    if (may_keep(depth)) return pack_kept(value, buffer, depth);
    return pack_container(value, buffer, depth - 1, type == &PyDict_Type);
  }
  if (type == &PyTuple_Type && may_keep(depth)) return pack_kept(value, buffer, depth);
  return pack_uncommon(value, buffer, depth - 1);
}

bool NativeMsgpackEncoder::pack_internable(PyObject* value, ByteBuf& buffer, const char* data, std::uint64_t len,
                                           bool is_str) {
  // MessagePack str and bin lengths are 32-bit.
  if (len > UINT32_MAX) {
    return fail_with(PyExc_ValueError, is_str ? "unicode string is too large" : "bytes object is too large");
  }
  bool remember = false;
  // Only payloads in the interning size range are offered. Remember means the value is written
  // here and its bytes, from `at` onwards, are recorded afterwards.
  if (interning_.attached() && len >= kInternMinPayload && len <= kInternMaxPayload) {
    std::string error;
    switch (interning_.offer(value, buffer, error)) {
      case InternStep::Written: return true;
      case InternStep::Failed: return fail_error(EncodeError::message(std::move(error)));
      case InternStep::Remember: remember = true; break;
      case InternStep::WriteValue: break;
    }
  }
  if (!budget_ok(buffer, len)) return false;
  const std::size_t at = buffer.size();
  // Five bytes covers the longest header: one tag byte and a four-byte length.
  buffer.reserve_more(len + 5);
  if (is_str) {
    mp::write_str_header(buffer, static_cast<std::uint32_t>(len));
  } else {
    mp::write_bin_header(buffer, static_cast<std::uint32_t>(len));
  }
  buffer.append(data, len);
  if (remember) interning_.remember(value, buffer.view().substr(at));
  return true;
}

bool NativeMsgpackEncoder::pack_uncommon(PyObject* value, ByteBuf& buffer, std::int32_t depth) {
  PyTypeObject* type = Py_TYPE(value);
  // An exact tuple reaches here only when it was not kept.
  if (type == &PyTuple_Type) return write_unsupported_leaf(value, buffer, depth);
  if (type == &PyByteArray_Type) return pack_bytearray(value, buffer);
  const auto t = reinterpret_cast<PyObject*>(type);
  if (t == state_.ext_type.get() || type == &PyMemoryView_Type || t == state_.timestamp.get()) {
    return pack_with_msgpack(value, buffer);
  }
  return write_unsupported_leaf(value, buffer, depth);
}

int NativeMsgpackEncoder::isinstance(PyObject* value, PyObject* cls, std::uint8_t& memo) {
  PyTypeObject* type = Py_TYPE(value);
  // An exact class match answers without any call. When `cls` is exactly a `type` instance, a real
  // subtype answers 1.
  if (reinterpret_cast<PyObject*>(type) == cls) return 1;
  if (Py_IS_TYPE(cls, &PyType_Type)) {
    if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls))) return 1;
    // A memo of 1 means the type keeps object's own `__class__` and `__getattribute__`, so a
    // failed subtype test is final and `PyObject_IsInstance` is skipped on later calls with that
    // memo.
    if (memo == 1) return 0;
    if (keeps_object_attribute_slots(state_, type)) {
      memo = 1;
      return 0;
    }
    memo = 0;
  }
  // Metaclass instances, tuples of classes and undecided types go through the full isinstance,
  // which may run Python code.
  return PyObject_IsInstance(value, cls);
}

}  // namespace tarn
