#include "utils/repr_reuse/guards.hpp"

#include <bit>
#include <cstring>

#include "utils/repr_reuse/canon.hpp"
#include "utils/repr_reuse/interp.hpp"
#include "utils/repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {
namespace {

std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
PyObject* object(std::uintptr_t a) noexcept { return reinterpret_cast<PyObject*>(a); }

// A double from a float conversion, or nothing when the conversion raised (cleared).
bool double_bits(double value, std::uint64_t& bits) noexcept {
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

bool size_is(Py_ssize_t size, std::size_t expected) noexcept {
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(size) == expected;
}

}  // namespace

Guard Guard::word(const void* at, std::uint64_t expected) noexcept {
  Guard g(GuardKind::Word);
  g.subject_ = address(at);
  g.first_ = expected;
  return g;
}

Guard Guard::version_tag(const void* at, std::uint32_t expected) noexcept {
  Guard g(GuardKind::VersionTag);
  g.subject_ = address(at);
  g.first_ = expected;
  return g;
}

Guard Guard::exact_type(PyObject* subject, PyTypeObject* type) noexcept {
  Guard g(GuardKind::ExactType);
  g.subject_ = address(subject);
  g.first_ = address(type);
  return g;
}

Guard Guard::str_equals(PyObject* subject, Ref expected) noexcept {
  Guard g(GuardKind::StrEquals);
  g.subject_ = address(subject);
  g.owned_ = std::move(expected);
  return g;
}

Guard Guard::equals(PyObject* subject, Ref expected) noexcept {
  Guard g(GuardKind::Equals);
  g.subject_ = address(subject);
  g.owned_ = std::move(expected);
  return g;
}

Guard Guard::float_bits(PyObject* subject, std::uint64_t bits) noexcept {
  Guard g(GuardKind::FloatBits);
  g.subject_ = address(subject);
  g.first_ = bits;
  return g;
}

Guard Guard::complex_bits(PyObject* subject, std::uint64_t real_bits, std::uint64_t imag_bits) noexcept {
  Guard g(GuardKind::ComplexBits);
  g.subject_ = address(subject);
  g.first_ = real_bits;
  g.second_ = imag_bits;
  return g;
}

Guard Guard::bytes_equal(PyObject* subject, std::string_view bytes) {
  Guard g(GuardKind::BytesEqual);
  g.subject_ = address(subject);
  const std::size_t words = (bytes.size() + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t);
  g.array_ = std::make_unique<std::uintptr_t[]>(words);
  if (!bytes.empty()) std::memcpy(g.array_.get(), bytes.data(), bytes.size());
  g.count_ = bytes.size();
  return g;
}

void Guard::copy_addresses(std::span<PyObject* const> items) {
  array_ = std::make_unique<std::uintptr_t[]>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) array_[i] = address(items[i]);
  count_ = items.size();
}

Guard Guard::tuple_items(PyObject* subject, std::span<PyObject* const> items) {
  Guard g(GuardKind::TupleItems);
  g.subject_ = address(subject);
  g.copy_addresses(items);
  return g;
}

Guard Guard::weak_target(PyObject* expected_target, Ref weakref) noexcept {
  Guard g(GuardKind::WeakTarget);
  g.subject_ = address(expected_target);
  g.owned_ = std::move(weakref);
  return g;
}

Guard Guard::list_items(PyObject* subject, PyObject* const* storage, std::span<PyObject* const> items) {
  Guard g(GuardKind::ListItems);
  g.subject_ = address(subject);
  g.second_ = address(storage);
  g.copy_addresses(items);
  return g;
}

Guard Guard::set_members(PyObject* subject, std::span<PyObject* const> members) {
  Guard g(GuardKind::SetMembers);
  g.subject_ = address(subject);
  g.copy_addresses(members);
  return g;
}

Guard Guard::dict_items(PyObject* subject, std::span<PyObject* const> keys_and_values) {
  Guard g(GuardKind::DictItems);
  g.subject_ = address(subject);
  g.copy_addresses(keys_and_values);
  return g;
}

Guard Guard::dict_entry(PyObject* subject, PyObject* key, PyObject* expected) noexcept {
  Guard g(GuardKind::DictEntry);
  g.subject_ = address(subject);
  g.first_ = address(key);
  g.second_ = address(expected);
  return g;
}

Guard Guard::attr(PyObject* subject, PyObject* name, PyObject* expected) noexcept {
  Guard g(GuardKind::Attr);
  g.subject_ = address(subject);
  g.first_ = address(name);
  g.second_ = address(expected);
  return g;
}

Guard Guard::bound_method(PyObject* subject, PyObject* name, PyObject* function) noexcept {
  Guard g(GuardKind::BoundMethod);
  g.subject_ = address(subject);
  g.first_ = address(name);
  g.second_ = address(function);
  return g;
}

bool Guard::holds() const noexcept {
  PyObject* subject = object(subject_);
  switch (kind_) {
    case GuardKind::Word:
      return word_at(subject, 0) == first_;
    case GuardKind::VersionTag: {
      std::uint32_t tag;
      std::memcpy(&tag, subject, sizeof(tag));
      return tag == first_;
    }
    case GuardKind::ExactType:
      return address(Py_TYPE(subject)) == first_;
    case GuardKind::StrEquals: {
      const int order = PyUnicode_Compare(subject, owned_.get());
      if (PyErr_Occurred()) PyErr_Clear();
      return order == 0;
    }
    case GuardKind::Equals: {
      const int equal = PyObject_RichCompareBool(subject, owned_.get(), Py_EQ);
      if (equal < 0) PyErr_Clear();
      return equal == 1;
    }
    case GuardKind::FloatBits: {
      std::uint64_t bits;
      return double_bits(PyFloat_AsDouble(subject), bits) && bits == first_;
    }
    case GuardKind::ComplexBits: {
      std::uint64_t real_bits;
      std::uint64_t imag_bits;
      return double_bits(PyComplex_RealAsDouble(subject), real_bits) && real_bits == first_ &&
             double_bits(PyComplex_ImagAsDouble(subject), imag_bits) && imag_bits == second_;
    }
    case GuardKind::BytesEqual:
      return size_is(PyBytes_Size(subject), count_) &&
             (count_ == 0 || std::memcmp(PyBytes_AS_STRING(subject), array_.get(), count_) == 0);
    case GuardKind::TupleItems: {
      if (!PyTuple_Check(subject) || static_cast<std::size_t>(PyTuple_GET_SIZE(subject)) != count_) return false;
      for (std::size_t i = 0; i < count_; ++i) {
        if (address(PyTuple_GET_ITEM(subject, static_cast<Py_ssize_t>(i))) != array_[i]) return false;
      }
      return true;
    }
    case GuardKind::WeakTarget:
      return subject_ != 0 && repr_reuse::weak_target(owned_.get()) == subject_;
    case GuardKind::ListItems: {
      if (!PyList_Check(subject) || static_cast<std::size_t>(PyList_GET_SIZE(subject)) != count_ ||
          address(reinterpret_cast<PyListObject*>(subject)->ob_item) != second_) {
        return false;
      }
      for (std::size_t i = 0; i < count_; ++i) {
        if (address(PyList_GET_ITEM(subject, static_cast<Py_ssize_t>(i))) != array_[i]) return false;
      }
      return true;
    }
    case GuardKind::SetMembers: {
      if (!size_is(PySet_Size(subject), count_)) return false;
      Py_ssize_t pos = 0;
      PyObject* key;
      for (std::size_t i = 0; i < count_; ++i) {
        if (!set_next_entry(subject, &pos, &key) || address(key) != array_[i]) return false;
      }
      return true;
    }
    case GuardKind::DictItems: {
      if (!size_is(PyDict_Size(subject), count_ / 2)) return false;
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      for (std::size_t i = 0; i < count_; i += 2) {
        if (!PyDict_Next(subject, &pos, &key, &value) || address(key) != array_[i] || address(value) != array_[i + 1]) {
          return false;
        }
      }
      return true;
    }
    case GuardKind::DictEntry: {
      if (!PyDict_Check(subject) || !dict_keys_str_only(subject)) return false;
      PyObject* found = PyDict_GetItemWithError(subject, object(first_));  // borrowed
      if (found == nullptr && PyErr_Occurred()) PyErr_Clear();
      return address(found) == second_;
    }
    case GuardKind::Attr:
      return instance_dict_safe(subject) && generic_getattr(subject, object(first_)) == second_;
    case GuardKind::BoundMethod:
      return instance_dict_safe(subject) && bound_to(subject, object(first_), object(second_));
  }
  return false;
}

std::uint64_t Guard::payload_words() const noexcept {
  switch (kind_) {
    case GuardKind::StrEquals:
      return static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(owned_.get())) / 2;
    case GuardKind::Equals:
      return 37;
    case GuardKind::BytesEqual:
      return count_ / 8;
    case GuardKind::TupleItems:
    case GuardKind::ListItems:
    case GuardKind::SetMembers:
    case GuardKind::DictItems:
      return count_;
    default:
      return 0;
  }
}

bool all_hold(std::span<const Guard> guards) noexcept {
  for (const Guard& guard : guards) {
    if (!guard.holds()) return false;
  }
  return true;
}

bool instance_dict_safe(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* dict;
  if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    dict = managed_dict(obj);
  } else if (type->tp_dictoffset == 0) {
    return true;
  } else {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot == nullptr) return true;
    dict = *slot;
  }
  return dict == nullptr || dict_keys_str_only(dict);
}

std::uintptr_t generic_getattr(PyObject* obj, PyObject* name) noexcept {
  PyObject* found = PyObject_GenericGetAttr(obj, name);
  if (found == nullptr) {
    PyErr_Clear();
    return 0;
  }
  const std::uintptr_t identity = address(found);
  Py_DECREF(found);
  return identity;
}

bool bound_to(PyObject* obj, PyObject* name, PyObject* function) noexcept {
  PyObject* found = PyObject_GenericGetAttr(obj, name);
  if (found == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool bound = METHOD_TYPE != nullptr && Py_TYPE(found) == METHOD_TYPE &&
                     PyMethod_GET_FUNCTION(found) == function && PyMethod_GET_SELF(found) == obj;
  Py_DECREF(found);
  return bound;
}

std::vector<PyObject*> set_members_of(PyObject* set) {
  std::vector<PyObject*> members;
  Py_ssize_t pos = 0;
  PyObject* key;
  while (set_next_entry(set, &pos, &key)) members.push_back(key);
  return members;
}

std::vector<PyObject*> dict_items_of(PyObject* dict) {
  std::vector<PyObject*> items;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    items.push_back(key);
    items.push_back(value);
  }
  return items;
}

}  // namespace tarn::repr_reuse
