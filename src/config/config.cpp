/*
 * Holds a Python configuration dict as a flat map from UTF-8 key strings to owned value
 * references, and reads typed settings from it. `from_dict` copies every entry once; `get` and the
 * `config_bool`/`config_u64` readers then look keys up without touching the dict again.
 * `to_py_dict` builds the copy handed onward, dropping front-end-only keys and forcing two flags
 * on. `resolve_max_value_bytes` reads its setting straight from a dict rather than from a Config.
 */
#include "config/config.hpp"

#include <cmath>

#include "binding/guard.hpp"
#include "binding/hash.hpp"

namespace tarn {

std::size_t Config::Hash::operator()(std::string_view s) const noexcept {
  // FNV-1a under a fixed basis, then mixed: keys are short and few.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Each byte is XORed in before the multiply. Because the Hash is transparent, `find` can hash a
  // string_view without building a std::string.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return mix64(h);
}

Config Config::from_dict(PyObject* dict) {
  if (!PyDict_Check(dict)) {
    throw_py_error(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyDict'", Py_TYPE(dict)->tp_name);
  }
  Config config;
  Ref items = check(PyDict_Items(dict));  // a snapshot: walking it runs no code of the dict
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // The value gets its own reference, so the Config stays valid after the dict changes. If two
    // keys encode to the same UTF-8 text, the later one replaces the earlier.
    config.entries_.insert_or_assign(std::string(str_utf8(key, nullptr)), Ref::incref(PyTuple_GET_ITEM(pair, 1)));
  }
  return config;
}

PyObject* Config::get(std::string_view key) const {
  auto it = entries_.find(key);
  // The pointer is borrowed from the map and stays valid only while this Config keeps the entry.
  return it == entries_.end() ? nullptr : it->second.get();
}

Ref dict_entry(PyObject* dict, const char* key) {
  PyObject* value = nullptr;
  // An absent key returns 0 and leaves `value` null, so the stolen Ref is empty and callers test
  // for that.
  if (PyDict_GetItemStringRef(dict, key, &value) < 0) throw_py_error();
  return Ref::steal(value);
}

bool config_bool(const Config& config, const char* key) {
  PyObject* value = config.get(key);
  if (value == nullptr) return false;
  if (!PyBool_Check(value)) {
    throw_py_error(PyExc_TypeError, "config[%s]: '%.200s' object cannot be converted to 'PyBool'", key,
                   Py_TYPE(value)->tp_name);
  }
  // Bools are singletons, so an identity comparison with Py_True is enough.
  return value == Py_True;
}

std::uint64_t config_u64(const Config& config, const char* key, std::uint64_t dflt) {
  PyObject* value = config.get(key);
  if (value == nullptr) return dflt;
  if (!PyLong_Check(value)) {
    throw_py_error(PyExc_TypeError, "config[%s]: '%.200s' object cannot be interpreted as an integer", key,
                   Py_TYPE(value)->tp_name);
  }
  return unsigned_value(value);
}

Ref Config::to_py_dict() const {
  Ref out = check(PyDict_New());
  for (const auto& [key, value] : entries_) {
    if (front_end_only(key)) continue;
    Ref name = new_str(key);
    check_status(PyDict_SetItem(out.get(), name.get(), value.get()));
  }
  // These are set after the loop, so they override any value the dict gave these keys.
  set_item(out.get(), "use_monitoring", Py_True);
  set_item(out.get(), "use_rust", Py_True);
  return out;
}

namespace {

[[noreturn]] void bad_budget() {
  throw_py_error(PyExc_ValueError, "max_value_mb must be a non-negative number or false");
}

}  // namespace

std::optional<std::uint64_t> resolve_max_value_bytes(PyObject* config) {
  const Ref held = dict_entry(config, "max_value_mb");
  PyObject* const value = held.get();
  // Absent gives 64 × 1024 × 1024 = 67,108,864 bytes.
  if (value == nullptr) return std::uint64_t{64} * 1024 * 1024;
  if (value == Py_None || value == Py_False) return std::nullopt;
  // True is an int subclass, so it is rejected by hand before the numeric check would let it
  // through.
  if (value == Py_True || (!PyLong_Check(value) && !PyFloat_Check(value))) bad_budget();
  // Calling float(value) converts ints too. An int too large for a double raises OverflowError,
  // which is reported as the same ValueError.
  Ref as_float = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), value));
  if (!as_float) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      bad_budget();
    }
    throw_py_error();
  }
  const double bytes = PyFloat_AsDouble(as_float.get()) * 1048576.0;
  // The bound is 2^63, so NaN, infinities and negatives are all refused. For example, 1.5 MiB
  // gives 1,572,864.0 bytes.
  if (!std::isfinite(bytes) || bytes < 0.0 || bytes >= 9223372036854775808.0) bad_budget();
  // The conversion truncates toward zero, so a budget under one byte becomes 0.
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace tarn
