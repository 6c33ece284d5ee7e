// Extension values, byte strings, and the few exact types handed to msgpack.packb: ExtType,
// Timestamp and memoryview.
#include "values/encoder.hpp"

#include "binding/names.hpp"

namespace tarn {

// Msgpack ext lengths are at most 32 bits, so a payload above UINT32_MAX raises ValueError and
// writes nothing; otherwise the header and payload are written and the call succeeds.
bool NativeMsgpackEncoder::write_ext(ByteBuf& buffer, std::int8_t type, std::string_view payload) {
  if (payload.size() > UINT32_MAX) return fail_with(PyExc_ValueError, "EXT data is too large");
  mp::write_ext(buffer, type, payload);
  return true;
}

bool NativeMsgpackEncoder::pack_bytearray(PyObject* value, ByteBuf& buffer) {
  const auto len = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(value));
  // The budget is checked before the size limit, so an over-budget bytearray fails on budget even
  // when it is also too large for msgpack.
  if (!budget_ok(buffer, len)) return false;
  if (len > UINT32_MAX) return fail_with(PyExc_ValueError, "bytearray object is too large");
  // Five bytes cover the largest bin header (bin 32: one marker byte and a 4-byte length), so
  // header and data need at most one reservation.
  buffer.reserve_more(len + 5);
  mp::write_bin_header(buffer, static_cast<std::uint32_t>(len));
  buffer.append(PyByteArray_AS_STRING(value), len);
  return true;
}

// Hands the value to packb, but first estimates its size so the budget can refuse a large
// memoryview or ExtType before any Python code runs; the real output length is checked again
// afterwards.
bool NativeMsgpackEncoder::pack_with_msgpack(PyObject* value, ByteBuf& buffer) {
  std::uint64_t estimate = 0;
  if (Py_TYPE(value) == &PyMemoryView_Type) {
    Ref nbytes = Ref::steal(PyObject_GetAttrString(value, "nbytes"));
    if (nbytes && PyLong_Check(nbytes.get())) {
      const unsigned long long n = PyLong_AsUnsignedLongLong(nbytes.get());
      // PyLong_AsUnsignedLongLong signals failure as -1 with an error set, so only then is the
      // estimate left at 0.
      if (!(n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) estimate = n;
    }
    // A missing attribute or failed conversion is dropped rather than reported; the budget check
    // then runs on whatever estimate was reached.
    PyErr_Clear();
  } else if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == state_.ext_type.get()) {
    Ref data = Ref::steal(PyObject_GetAttrString(value, "data"));
    if (data && PyBytes_CheckExact(data.get())) estimate = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.get()));
    PyErr_Clear();
  }
  if (!budget_ok(buffer, estimate)) return false;
  if (!set_profiler_flag()) return false;
  PyObject* kwnames = py_kwnames_or_null<"strict_types">();
  if (kwnames == nullptr) return fail_fetch();
  // Vectorcall takes one positional argument; the trailing value pairs with the single keyword
  // name, giving packb(value, strict_types=True).
  PyObject* args[2] = {value, Py_True};
  Ref packed = Ref::steal(PyObject_Vectorcall(state_.packb.get(), args, 1, kwnames));
  if (!packed) {
    PendingError error = PendingError::fetch();
    // Only in careful mode, and only for that exact ValueError text, is a released memoryview
    // written as text instead of failing the encode.
    if (careful_.on() && Py_TYPE(value) == &PyMemoryView_Type &&
        exact_value_error_is(error.get(), "operation forbidden on released memoryview object")) {
      return pack_released_memoryview(value, buffer);
    }
    return fail_error(EncodeError::python(std::move(error)));
  }
  if (!PyBytes_Check(packed.get())) {
    return fail_with(PyExc_TypeError, "packb() did not return bytes");
  }
  const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(packed.get()));
  if (!budget_ok(buffer, len)) return false;
  // The packed bytes are already complete msgpack, so they are appended unchanged.
  buffer.append(PyBytes_AS_STRING(packed.get()), len);
  return true;
}

bool NativeMsgpackEncoder::pack_released_memoryview(PyObject* value, ByteBuf& buffer) {
  MemoText text;
  if (!repr(value, true, text)) return fail_fetch();
  // A repr that sits in the scratch buffer is written from there directly; an owned string goes
  // through the UTF-8 payload path first.
  if (text.is_range()) return write_ext(buffer, kExtText, scratch_view(text.start, text.end));
  Payload payload;
  std::string_view bytes;
  if (!utf8_payload(std::move(text.str), payload) || !payload.packed(bytes)) return fail_fetch();
  return write_ext(buffer, kExtText, bytes);
}

bool NativeMsgpackEncoder::pack_unencodable_str(PyObject* value, ByteBuf& buffer) {
  // The UTF-8 conversion's error is the current exception.
  if (!careful_.on() || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return fail_fetch();
  PyErr_Clear();
  // The code-point count is a lower bound on the encoded length, so an over-budget string is
  // refused before encoding allocates; the real length is checked at 82.
  if (!budget_ok(buffer, static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)))) return false;
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
  if (!encoded) return fail_fetch();
  if (!PyBytes_Check(encoded.get())) return fail_with(PyExc_TypeError, "data must be bytes");
  const auto len = static_cast<std::uint64_t>(PyBytes_GET_SIZE(encoded.get()));
  if (!budget_ok(buffer, len)) return false;
  return write_ext(buffer, kExtNonUtf8Str, std::string_view(PyBytes_AS_STRING(encoded.get()), len));
}

}  // namespace tarn
