// Reprs of exceptions whose type keeps the interpreter's own exception repr: the type's name after
// its last dot, then "(arg)" for one argument and the arguments' tuple otherwise ("()", "(a, b)").
// Built natively, byte for byte, when every argument is an exact str, int of a machine word,
// float, bool or None; anything else is left to the interpreter.
#include <charconv>
#include <cstring>

#include "msgpack/read.hpp"
#include "utils/repr_reuse/quoting.hpp"
#include "utils/value_serializer/encoder.hpp"

namespace tarn {

namespace {

void append_decimal(ByteBuf& out, std::uint64_t magnitude, bool negative) {
  char digits[24];
  char* p = digits;
  if (negative) *p++ = '-';
  p = std::to_chars(p, digits + sizeof digits, magnitude).ptr;
  out.append(digits, static_cast<std::size_t>(p - digits));
}

// An exact int that fits 64 bits (unsigned when positive); false for a larger one.
bool append_int(ByteBuf& out, PyObject* number) {
  auto* n = reinterpret_cast<PyLongObject*>(number);
  long long v = 0;
  if (PyUnstable_Long_IsCompact(n)) {
    v = PyUnstable_Long_CompactValue(n);
  } else {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow < 0) return false;
    if (overflow > 0) {
      std::uint64_t u = 0;
      const Py_ssize_t need = PyLong_AsNativeBytes(
          number, &u, sizeof u, Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
      if (need < 0) PyErr_Clear();
      if (need < 0 || static_cast<std::size_t>(need) > sizeof u) return false;
      append_decimal(out, u, false);
      return true;
    }
  }
  const bool negative = v < 0;
  append_decimal(out, negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), negative);
  return true;
}

// The float repr's own shortest form ("1e+16", "-0.0", "inf", "nan").
bool append_float(ByteBuf& out, PyObject* number) {
  char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(number), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.append(text, std::strlen(text));
  PyMem_Free(text);
  return true;
}

void append_str(ByteBuf& out, PyObject* s) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  const repr_reuse::StrRepr r = repr_reuse::measure_str_repr(kind, data, length);
  char* at = reinterpret_cast<char*>(out.room(r.size));
  out.advance(static_cast<std::size_t>(repr_reuse::write_str_repr(r, kind, data, length, at) - at));
}

// Appends the repr of an argument of a kind written here; false for any other.
bool append_arg(ByteBuf& out, PyObject* arg) {
  PyTypeObject* type = Py_TYPE(arg);
  if (type == &PyUnicode_Type) {
    append_str(out, arg);
    return true;
  }
  if (type == &PyLong_Type) return append_int(out, arg);
  if (type == &PyFloat_Type) return append_float(out, arg);
  if (arg == Py_None || arg == Py_True || arg == Py_False) {
    const std::string_view text = arg == Py_None ? "None" : arg == Py_True ? "True" : "False";
    out.append(text);
    return true;
  }
  return false;
}

}  // namespace

bool NativeMsgpackEncoder::exception_repr(PyObject* value, MemoText& out) {
  if (!PyExceptionInstance_Check(value)) return false;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
  if (args == nullptr || !PyTuple_CheckExact(args)) return false;
  const char* name = Py_TYPE(value)->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  if (!mp::valid_utf8(name)) return false;
  // Near the recursion limit the interpreter's repr fails where this one would not: it decides.
  if (Py_EnterRecursiveCall(kReprGuardText) != 0) {
    PyErr_Clear();
    return false;
  }
  Py_LeaveRecursiveCall();

  // No Python code runs below, so the arguments stay as they were read. One argument is written
  // bare, the others as their tuple's repr: the same text, as a one-item tuple's comma is not.
  const std::size_t start = scratch_.size();
  scratch_.append(name, std::strlen(name));
  scratch_.push('(');
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i > 0) scratch_.append(", ", 2);
    if (!append_arg(scratch_, PyTuple_GET_ITEM(args, i))) {
      scratch_.truncate(start);
      return false;
    }
  }
  scratch_.push(')');
  out.str.reset();
  out.start = start;
  out.end = scratch_.size();
  return true;
}

}  // namespace tarn
