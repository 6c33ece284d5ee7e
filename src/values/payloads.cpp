// Leaf payloads: the date, time, integer, decimal and query-set rules of the serializer's
// default hook, test for test and call for call, and the object-backed payload they produce.
#include "binding/guard.hpp"
#include "values/encoder.hpp"
#include "binding/names.hpp"

namespace tarn {

// The text case reads the UTF-8 form that `utf8_payload` or `escaped_utf8_payload` already had
// built before making a text payload, so a failure here means that rule was broken and it panics
// rather than returning false.
bool Payload::packed(std::string_view& out) const {
  PyObject* o = object_.get();
  if (text_) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
    if (utf8 == nullptr) {
      PyErr_Clear();
      panic("payload text was validated as UTF-8");
    }
    out = {utf8, static_cast<std::size_t>(n)};
    return true;
  }
  // This is the buffer's real size. An exact bytes object uses it as is.
  Py_ssize_t n = PyBytes_GET_SIZE(o);
  if (!PyBytes_CheckExact(o)) {
    // A bytes subclass may report a shorter length; only that many leading bytes count.
    const Py_ssize_t reported = PyObject_Length(o);
    if (reported < 0) return false;
    if (reported > n) {
      PyErr_SetString(PyExc_ValueError, "EXT data length exceeds its buffer");
      return false;
    }
    n = reported;
  }
  out = {PyBytes_AS_STRING(o), static_cast<std::size_t>(n)};
  return true;
}

// Any bytes subclass passes the `PyBytes_Check` test, and its own length is applied later by
// `packed`. On failure, `object` is released when its Ref goes out of scope.
bool bytes_payload(Ref object, Payload& out) {
  if (!PyBytes_Check(object.get())) {
    PyErr_SetString(PyExc_TypeError, "data must be bytes");
    return false;
  }
  out = Payload::bytes(std::move(object));
  return true;
}

// For an exact str, `PyUnicode_AsUTF8AndSize` builds and keeps its UTF-8 form, which `packed`
// later reads. A lone surrogate makes it fail with the encode error left set. Anything else, str
// subclasses included, is sent `encode("utf-8")`, so any override runs.
bool utf8_payload(Ref text, Payload& out) {
  if (PyUnicode_CheckExact(text.get())) {
    if (PyUnicode_AsUTF8AndSize(text.get(), nullptr) == nullptr) return false;
    out = Payload::text(std::move(text));
    return true;
  }
  Ref encoded =
      Ref::steal(PyObject_CallMethodOneArg(text.get(), py_name_or_null<"encode">(), py_name_or_null<"utf-8">()));
  if (!encoded) return false;
  return bytes_payload(std::move(encoded), out);
}

bool escaped_utf8_payload(PyObject* text, Payload& out) {
  if (PyUnicode_CheckExact(text)) {
    if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) {
      out = Payload::text(Ref::incref(text));
      return true;
    }
    PyErr_Clear();
  }
  Ref encoded = Ref::steal(PyObject_CallMethodObjArgs(text, py_name_or_null<"encode">(), py_name_or_null<"utf-8">(),
                                                      py_name_or_null<"backslashreplace">(), nullptr));
  if (!encoded) return false;
  return bytes_payload(std::move(encoded), out);
}

// This steals `text`. A null means the call that made it failed with an error set, so the outcome
// is `failed()`.
LeafOutcome LeafOutcome::text_payload(PyObject* text, std::int8_t code) {
  Payload p;
  if (text == nullptr || !utf8_payload(Ref::steal(text), p)) return failed();
  return {.kind = Kind::Payload, .code = code, .payload = std::move(p)};
}

namespace {

// Two's-complement big-endian with one spare byte: to_bytes((n + 7) // 8 + 1, "big", signed=True).
LeafOutcome int_payload(PyObject* value, bool budget_set, std::uint64_t bytes_left) {
  // `bit_length` is called as a method, so the result is whatever the value's class answers. For
  // example, 255 gives 8, which is 2 bytes below: 00 ff. Also -128 gives 8, which is ff 80, and 0
  // gives 0, which is the single byte 00.
  Ref n = Ref::steal(PyObject_CallMethodNoArgs(value, py_name_or_null<"bit_length">()));
  if (!n) return LeafOutcome::failed();
  // The budget pre-check is made only for exact ints. The payload takes (bits + 7) / 8 + 1 bytes,
  // which is never less than bits / 8, so `bytes_left < bits / 8` proves it cannot fit. A bit
  // count too large for `unsigned long long` is cleared, and the check is skipped.
  if (Py_TYPE(value) == &PyLong_Type && budget_set) {
    const unsigned long long bits = PyLong_Check(n.get()) ? PyLong_AsUnsignedLongLong(n.get()) : 0;
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (PyLong_Check(n.get()) && bytes_left < bits / 8) {
      return {.kind = LeafOutcome::Kind::OverBudget};
    }
  }
  Ref seven = Ref::steal(PyLong_FromLong(7));
  Ref eight = Ref::steal(PyLong_FromLong(8));
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!seven || !eight || !one) return LeafOutcome::failed();
  // The length is computed with the number protocol on whatever object `bit_length` returned, so
  // it follows Python arithmetic with no C overflow.
  Ref sum = Ref::steal(PyNumber_Add(n.get(), seven.get()));
  if (!sum) return LeafOutcome::failed();
  Ref quotient = Ref::steal(PyNumber_FloorDivide(sum.get(), eight.get()));
  if (!quotient) return LeafOutcome::failed();
  Ref length = Ref::steal(PyNumber_Add(quotient.get(), one.get()));
  if (!length) return LeafOutcome::failed();
  // The call is `value.to_bytes(length, "big", signed=True)`. The count 3 includes `value` as
  // self, and `args[3]` is the value of the one keyword, named in `kwnames`.
  PyObject* kwnames = py_kwnames_or_null<"signed">();
  if (kwnames == nullptr) return LeafOutcome::failed();
  PyObject* args[4] = {value, length.get(), py_name_or_null<"big">(), Py_True};
  Ref r = Ref::steal(PyObject_VectorcallMethod(py_name_or_null<"to_bytes">(), args, 3, kwnames));
  if (!r) return LeafOutcome::failed();
  Payload p;
  // The result must still be bytes, since `to_bytes` is looked up on the value and may be
  // overridden.
  if (!bytes_payload(std::move(r), p)) return LeafOutcome::failed();
  return {.kind = LeafOutcome::Kind::Payload, .code = kExtBigInt, .payload = std::move(p)};
}

}  // namespace

LeafOutcome NativeMsgpackEncoder::default_leaf_payload(PyObject* value, std::uint8_t& answer, bool budget_set,
                                                       std::uint64_t bytes_left) {
  static constexpr struct {
    PyObject* (*name)() noexcept;
    std::int8_t code;
  } kIsoClasses[] = {{&py_name_or_null<"datetime">, kExtDatetime},
                     {&py_name_or_null<"date">, kExtDate},
                     {&py_name_or_null<"time">, kExtTime}};
  // The classes are tried in this order, and the first match decides the extension code. An
  // instance of several of them therefore gets the code of the earliest.
  for (const auto& c : kIsoClasses) {
    Ref cls = Ref::steal(state_.global(c.name()));
    if (!cls) return LeafOutcome::failed();
    const int hit = isinstance(value, cls.get(), answer);
    if (hit < 0) return LeafOutcome::failed();
    if (hit) {
      return LeafOutcome::text_payload(PyObject_CallMethodNoArgs(value, py_name_or_null<"isoformat">()), c.code);
    }
  }
  {
    // Ints are tested only after the date classes. Any instance passes on to the sized big-integer
    // encoding.
    const int hit = isinstance(value, reinterpret_cast<PyObject*>(&PyLong_Type), answer);
    if (hit < 0) return LeafOutcome::failed();
    if (hit) return int_payload(value, budget_set, bytes_left);
  }
  // Whether `value` is of a class tarn.serialize finds once its module is loaded (None before): its
  // global `class_name` while `checked_name` is true, else what `getter_name` answers. 1, 0, or -1
  // with an error set.
  auto lazy_hit = [&](PyObject* checked_name, PyObject* class_name, PyObject* getter_name) -> int {
    // A missing getter global leaves `cls` empty, so -1 comes back with the error set by that
    // lookup.
    Ref checked = Ref::steal(state_.global(checked_name));
    if (!checked) return -1;
    const int truth = PyObject_IsTrue(checked.get());
    if (truth < 0) return -1;
    Ref cls;
    if (truth) {
      cls = Ref::steal(state_.global(class_name));
    } else if (Ref getter = Ref::steal(state_.global(getter_name))) {
      cls = Ref::steal(PyObject_CallNoArgs(getter.get()));
    }
    if (!cls) return -1;
    // None means the class is not available yet, so nothing can be an instance of it.
    if (cls.get() == Py_None) return 0;
    answer = 0;  // the class's lookup may have run Python code
    return isinstance(value, cls.get(), answer);
  };
  int hit = lazy_hit(py_name_or_null<"_Decimal_checked">(), py_name_or_null<"Decimal">(),
                     py_name_or_null<"_get_decimal_class">());
  if (hit < 0) return LeafOutcome::failed();
  // A decimal is sent as its `str()` text. For example, a value built from "1.50" gives "1.50".
  if (hit) return LeafOutcome::text_payload(PyObject_Str(value), kExtDecimal);
  // Lightweight mode never looks for the queryset class.
  if (!lightweight()) {
    hit = lazy_hit(py_name_or_null<"_QuerySet_checked">(), py_name_or_null<"_QuerySet">(),
                   py_name_or_null<"_get_queryset_class">());
    if (hit < 0) return LeafOutcome::failed();
    if (hit) {
      Ref cache = Ref::steal(PyObject_GetAttr(value, py_name_or_null<"_result_cache">()));
      if (!cache) return LeafOutcome::failed();
      // A None `_result_cache` marks an unevaluated queryset, which gets a placeholder text naming
      // its model. An evaluated one falls through to the repr path below.
      if (cache.get() == Py_None) {
        Ref model = Ref::steal(PyObject_GetAttr(value, py_name_or_null<"model">()));
        if (!model) return LeafOutcome::failed();
        Ref formatted = Ref::steal(format_field(model.get()));
        if (!formatted) return LeafOutcome::failed();
        return LeafOutcome::text_payload(PyUnicode_FromFormat("Unevaluated queryset for: %U", formatted.get()),
                                         kExtText);
      }
    }
  }
  // Every value matching none of these tests gets the generic repr payload.
  return unmatched_leaf_payload(value);
}

}  // namespace tarn
