// Reprs of exceptions whose type keeps the interpreter's own exception repr: the type's name after
// its last dot, then "(arg)" for one argument and the arguments' tuple otherwise ("()", "(a, b)").
// Built natively, byte for byte, when every argument is an exact str, int of a machine word,
// float, bool or None; anything else is left to the interpreter.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "repr_reuse/quoting.hpp"
#include "values/encoder.hpp"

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

// The 8 decimal digits of v (below 10^8), leading zeros kept, as digit values (not yet text) in
// the bytes of a word, the first in its lowest byte. Split in halves, quarters and digits, each
// step dividing all the halves (or quarters) at once by a multiplication and a shift.
constexpr std::uint64_t eight_digits(std::uint32_t v) noexcept {
  const std::uint64_t high = (std::uint64_t{v} * 109951163) >> 40;  // v / 10000
  std::uint64_t x = high | ((v - high * 10000) << 32);
  const std::uint64_t hundreds = ((x * 5243) >> 19) & 0x0000007f0000007fULL;  // each half / 100
  x = (x << 16) - hundreds * ((100 << 16) - 1);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000f000f000f000fULL;  // each quarter / 10
  return (x << 8) - tens * ((10 << 8) - 1);
}
static_assert(eight_digits(12345678) == 0x0807060504030201ULL && eight_digits(99999999) == 0x0909090909090909ULL &&
              eight_digits(0) == 0 && eight_digits(10000009) == 0x0900000000000001ULL);

// Writes `digits` / 10^places (digits below 10^17, places 0 to 20, a value below 10^16) in
// the float repr's positional form: "0.000123", "12.5", "1500.0". The digits are laid out as 24
// with leading zeros, where the point falls at 24 - places; the zeros before the first digit (but
// one before the point) and after the last (but one after it) are left out. Found from the digit
// words themselves and copied in moves of fixed length, with no test of how many digits there are
// or where the point is: a move may run past the digits it is for, and what follows is put over
// that.
// Inline in each caller: no call, nor the register saves around one.
[[gnu::always_inline]] inline void append_positional(ByteBuf& out, bool negative, std::uint64_t digits,
                                                     int places) noexcept {
  static_assert(std::endian::native == std::endian::little, "the first digit is a word's lowest byte");
  constexpr std::uint64_t kZeros = 0x3030303030303030ULL;  // "00000000"
  const std::uint64_t rest = digits % 10000000000000000ULL;
  const std::uint64_t words[3] = {(digits / 10000000000000000ULL) << 56,
                                  eight_digits(static_cast<std::uint32_t>(rest / 100000000)),
                                  eight_digits(static_cast<std::uint32_t>(rest % 100000000))};
  // The first digit other than 0 and the one after the last (24 and 8 for zero, which the point's
  // bounds below make "0.0").
  const std::size_t first = words[0] != 0   ? 7
                            : words[1] != 0 ? 8 + static_cast<unsigned>(std::countr_zero(words[1])) / 8
                                            : 16 + static_cast<unsigned>(std::countr_zero(words[2])) / 8;
  const std::size_t last_end = words[2] != 0   ? 24 - static_cast<unsigned>(std::countl_zero(words[2])) / 8
                               : words[1] != 0 ? 16 - static_cast<unsigned>(std::countl_zero(words[1])) / 8
                                               : 8;
  // The 24 digits as text, then zeros (a ".0" after them, and what the moves below read past).
  char text[48];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t word = words[i] | kZeros;
    std::memcpy(text + 8 * i, &word, 8);
  }
  for (std::size_t i = 24; i < sizeof text; i += 8) std::memcpy(text + i, &kZeros, 8);
  const auto point = static_cast<std::size_t>(24 - places);
  const std::size_t begin = first < point ? first : point - 1;
  const std::size_t end = last_end > point ? last_end : point + 1;
  std::uint8_t* const at = out.room(1 + 24 + 1 + 24);
  std::uint8_t* p = at;
  *p = '-';
  p += negative ? 1 : 0;
  std::memcpy(p, text + begin, 24);
  p += point - begin;
  *p++ = '.';
  std::memcpy(p, text + point, 24);
  p += end - point;
  out.advance(static_cast<std::size_t>(p - at));
}

// Most floats a program shows are short decimals, whose repr digits come cheaper than by the
// general shortest-digits conversion. At the largest scale 10^k that keeps the value below 2^51, at
// most one integer can read back as the value (its rounding interval is narrower than one there)
// and the scaled value's own rounding finds it; any shorter decimal that reads back is that integer
// with zeros cut from its end, so its digits but the zeros at its end are the repr's. Positional
// magnitudes only; false, with nothing written, for a value that needs more digits.
bool append_short_decimal(ByteBuf& out, double x) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
  const double a = std::fabs(x);
  if (!(a >= 1e-4 && a < 1e15)) return false;
  // a < 2^(e2 + 1), so 10^k <= 2^(50 - e2) keeps it below 2^51 (78913 / 2^18 is just below
  // log10(2)); from 1e-4 to 1e15, k is 0 to 19.
  const int e2 = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7ff) - 1023;
  const auto k = static_cast<std::size_t>(((50 - e2) * 78913) >> 18);
  // Rounded to an integer (ties to even): below 2^51 the sum's last place is one.
  const double rounded = (a * kPow10[k] + 0x1.8p52) - 0x1.8p52;
  if (rounded / kPow10[k] != a) return false;
  // Its zeros at the end are the ones the repr leaves out.
  append_positional(out, x < 0, static_cast<std::uint64_t>(rounded), static_cast<int>(k));
  return true;
}

// The positional magnitudes the short decimals above miss need 16 or 17 digits; found exactly here,
// without the general conversion. Scaled by 10^K to 17 integer digits, the value is N / 2^s and
// reads back from anything inside its rounding interval (the ends too when its mantissa is even;
// the gap below a power of two is half the gap above). The shortest decimal inside is a multiple
// of 10 next to the scaled value, or else the nearest integer, which is always inside. Worked in
// units of 2^-(s+2), where both half-gaps are integers. False, with nothing written, outside
// 1e-4 to 1e15.
bool append_long_decimal(ByteBuf& out, double x) {
  using u128 = unsigned __int128;
  // 10^0 to 10^21, the largest scale (for 1e-4) taking 70 bits.
  static constexpr auto kPow10 = [] {
    std::array<u128, 22> powers{};
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  const double a = std::fabs(x);
  if (!(a >= 1e-4 && a < 1e15)) return false;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e2 = static_cast<int>(bits >> 52) - 1075;  // a = m * 2^e2, here -66 to -3
  const int s = -e2;
  // 10^K puts a at 10^16 to 10^17. K from the binary exponent alone (floor((e2 + 52) log10 2) is
  // a's decimal exponent or one less) may put it one place higher.
  int k = 16 - (((e2 + 52) * 78913) >> 18);
  u128 n = u128{m} * kPow10[k];  // below 2^123
  if ((n >> s) >= kPow10[17]) n = u128{m} * kPow10[--k];
  const std::uint64_t whole = static_cast<std::uint64_t>(n >> s);  // 10^16 to 10^17
  const u128 fraction = n & ((u128{1} << s) - 1);
  // Half-gaps in units of 2^-(s+2): 2 * 10^K above, half that below a power of two.
  const u128 above = kPow10[k] << 1;
  const u128 below = m == (std::uint64_t{1} << 52) ? above >> 1 : above;
  const bool ends = (m & 1) == 0;
  const auto within = [&](u128 distance, u128 gap) { return ends ? distance <= gap : distance < gap; };
  // Distances of the multiples of 10 on either side, in the same units.
  const std::uint64_t low = whole - whole % 10;
  const u128 to_low = ((u128{whole - low} << s) + fraction) << 2;
  const u128 to_high = ((u128{low + 10 - whole} << s) - fraction) << 2;
  std::uint64_t digits_value;
  const bool low_in = within(to_low, below);
  const bool high_in = within(to_high, above);
  if (low_in || high_in) {
    // The nearer of the two inside; at equal distances the one with the even last digit.
    const bool take_high = !low_in || (high_in && (to_high < to_low || (to_high == to_low && (low / 10) % 2 != 0)));
    digits_value = take_high ? low + 10 : low;
  } else {
    const u128 half = u128{1} << (s - 1);
    digits_value = whole + (fraction > half || (fraction == half && (whole & 1) != 0) ? 1 : 0);
  }
  // 17 digits, or 10^17 when the scaled value rounds up to it (then "1" one place higher).
  int places = k;
  if (digits_value == kPow10[17]) {
    digits_value = static_cast<std::uint64_t>(kPow10[16]);
    --places;
  }
  // The first digit's place (16 - places) is positional from -4 to 15.
  if (places < 1 || places > 20) return false;
  append_positional(out, x < 0, digits_value, places);
  return true;
}

// The float repr's form: the shortest digits that read back as the same double, positional for
// decimal exponents from -4 to 15 ("0.0001", "1e-05", "1000000000000000.0", "1e+16", "-0.0"),
// and "inf", "-inf", "nan".
void append_float(ByteBuf& out, PyObject* number) {
  const double x = PyFloat_AS_DOUBLE(number);
  if (append_short_decimal(out, x) || append_long_decimal(out, x)) return;
  if (std::isnan(x)) return out.append(std::string_view("nan"));
  if (std::isinf(x)) return out.append(x < 0 ? std::string_view("-inf") : std::string_view("inf"));
  // "[-]d[.ddd]e(+|-)XX": exactly the repr's exponent form.
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
  const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<std::size_t>(end - text)));
  int exponent = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent >= 16) return out.append(text, static_cast<std::size_t>(end - text));
  // Its digits as one integer (at most 17 of them) and the places after the point.
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int count = 0;
  for (; p != e; ++p) {
    if (*p != '.') {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
      ++count;
    }
  }
  int places = count - 1 - exponent;
  // An integer with fewer digits than its magnitude: the zeros are put at its end.
  for (; places < 0; ++places) digits *= 10;
  append_positional(out, negative, digits, places);
}

// Appends the repr of an argument of a kind written here; false for any other.
bool append_arg(ByteBuf& out, PyObject* arg) {
  PyTypeObject* type = Py_TYPE(arg);
  if (type == &PyUnicode_Type) {
    const int kind = PyUnicode_KIND(arg);
    const void* data = PyUnicode_DATA(arg);
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(arg));
    const repr_reuse::StrRepr r = repr_reuse::measure_str_repr(kind, data, length);
    char* at = reinterpret_cast<char*>(out.room(r.size));
    out.advance(static_cast<std::size_t>(repr_reuse::write_str_repr(r, kind, data, length, at) - at));
    return true;
  }
  if (type == &PyLong_Type) return append_int(out, arg);
  if (type == &PyFloat_Type) {
    append_float(out, arg);
    return true;
  }
  if (arg == Py_None || arg == Py_True || arg == Py_False) {
    out.append(std::string_view(arg == Py_None ? "None" : arg == Py_True ? "True" : "False"));
    return true;
  }
  return false;
}

}  // namespace

bool NativeMsgpackEncoder::append_exception_repr(PyObject* value, ByteBuf& into, bool roomy) {
  if (!PyExceptionInstance_Check(value)) return false;
  PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
  if (args == nullptr || !PyTuple_CheckExact(args)) return false;
  std::string_view name;
  if (!exception_names_.name_of(Py_TYPE(value), name)) return false;
  // Near the recursion limit the interpreter's repr fails where this one would not: it decides
  // (a roomy stack has room for the guard it takes).
  if (!roomy) {
    if (Py_EnterRecursiveCall(kReprGuardText) != 0) {
      PyErr_Clear();
      return false;
    }
    Py_LeaveRecursiveCall();
  }

  // No Python code runs below, so the arguments stay as they were read. The interpreter writes
  // one argument bare and any other count as the arguments' tuple; either way that is the
  // arguments joined by ", " in parentheses (only a one-item tuple would add a comma).
  const std::size_t start = into.size();
  std::uint8_t* const open = into.room(name.size() + 1);
  copy_bytes(open, name.data(), name.size());
  open[name.size()] = '(';
  into.advance(name.size() + 1);
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (i > 0) into.append(", ", 2);
    if (!append_arg(into, PyTuple_GET_ITEM(args, i))) {
      into.truncate(start);
      return false;
    }
  }
  into.push(')');
  return true;
}

bool NativeMsgpackEncoder::write_exception_repr(PyObject* value, ByteBuf& buffer, PyThreadState* thread,
                                               bool roomy) {
  PyTypeObject* type = Py_TYPE(value);
  const BuiltinReprs& br = state_.builtin_reprs;
  if (!native_text_allowed(roomy) || type->tp_repr != br.exception_repr || !memo_.empty()) return false;
  if (!type_known_plain(type) || python_due_at_signal_check(thread)) return false;
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && !known_not_under_construction(*this, value)) return false;
  // The text goes straight after room for the commonest header (ext 8), which is put in once its
  // length is known (a text of another header's width is moved to fit it).
  const std::size_t at = buffer.size();
  buffer.extend(3);
  const bool written = append_exception_repr(value, buffer, true);  // native texts need a roomy stack
  const std::size_t n = buffer.size() - at - 3;
  const std::size_t header = mp::ext_header_len(n);
  if (!written || n > UINT32_MAX || header + n > value_room()) {
    buffer.truncate(at);
    return false;
  }
  if (header != 3) [[unlikely]] {
    buffer.reserve_more(header);
    std::memmove(buffer.data() + at + header, buffer.data() + at + 3, n);
    buffer.truncate(at);
    buffer.advance(header + n);
  }
  mp::put_ext_header(buffer.data() + at, static_cast<std::uint32_t>(n), kExtText);
  unsupported_leaf_mark_ = true;
  return true;
}

}  // namespace tarn
