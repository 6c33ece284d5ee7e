/*
 * Builds and checks guards, each a recorded fact about a live object that a cached repr depends
 * on, and trims guard lists of repeats. The factories pack the subject's address, up to two words,
 * an optional owned reference and an optional array of addresses or bytes into one Guard. holds
 * answers word, tag and type checks inline and hands every other kind to holds_by_content.
 * without_repeats drops guards that check what an earlier kept guard checks, and all_hold runs a
 * list in order, stopping at the first failure. The lookup helpers at the end answer without
 * leaving a Python error set.
 */
#include "utils/repr_reuse/guards.hpp"

#include <bit>
#include <cstring>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

#include "utils/repr_reuse/canon.hpp"
#include "utils/repr_reuse/interp.hpp"
#include "utils/repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {
namespace {

// Guards keep objects as plain integers, so every comparison is by identity and no reference to
// the subject is held.
std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }
PyObject* object(std::uintptr_t a) noexcept { return reinterpret_cast<PyObject*>(a); }

// A double from a float conversion, or nothing when the conversion raised (cleared).
bool double_bits(double value, std::uint64_t& bits) noexcept {
  // -1.0 is also an ordinary value, so only a pending error marks failure: a float of -1.0 with no
  // error set still yields its bits.
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // Comparing bit patterns rather than values keeps -0.0 apart from 0.0 and lets a NaN match
  // itself.
  bits = std::bit_cast<std::uint64_t>(value);
  return true;
}

// A negative size is the size call's error report; it is cleared and counts as a mismatch, so a
// subject of the wrong type fails the guard.
bool size_is(Py_ssize_t size, std::size_t expected) noexcept {
  if (size < 0) {
    PyErr_Clear();
    return false;
  }
  return static_cast<std::size_t>(size) == expected;
}

}  // namespace

Guard::Guard(GuardKind kind, const void* subject, std::uintptr_t first, std::uintptr_t second) noexcept
    : kind_(kind), subject_(address(subject)), first_(first), second_(second) {}

Guard Guard::word(const void* at, std::uint64_t expected) noexcept { return Guard(GuardKind::Word, at, expected); }

Guard Guard::version_tag(const void* at, std::uint32_t expected) noexcept {
  return Guard(GuardKind::VersionTag, at, expected);
}

Guard Guard::exact_type(PyObject* subject, PyTypeObject* type) noexcept {
  return Guard(GuardKind::ExactType, subject, address(type));
}

Guard Guard::str_equals(PyObject* subject, Ref expected) noexcept {
  Guard g(GuardKind::StrEquals, subject);
  g.owned_ = std::move(expected);
  return g;
}

Guard Guard::equals(PyObject* subject, Ref expected) noexcept {
  Guard g(GuardKind::Equals, subject);
  g.owned_ = std::move(expected);
  return g;
}

Guard Guard::float_bits(PyObject* subject, std::uint64_t bits) noexcept {
  return Guard(GuardKind::FloatBits, subject, bits);
}

Guard Guard::complex_bits(PyObject* subject, std::uint64_t real_bits, std::uint64_t imag_bits) noexcept {
  return Guard(GuardKind::ComplexBits, subject, real_bits, imag_bits);
}

Guard Guard::bytes_equal(PyObject* subject, std::string_view bytes) {
  Guard g(GuardKind::BytesEqual, subject);
  // Rounds up to whole words: 9 bytes on a 64-bit build take (9 + 7) / 8 = 2 words; empty bytes
  // take none, and their memcpy is skipped.
  const std::size_t words = (bytes.size() + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t);
  g.array_ = std::make_unique<std::uintptr_t[]>(words);
  if (!bytes.empty()) std::memcpy(g.array_.get(), bytes.data(), bytes.size());
  g.count_ = bytes.size();
  return g;
}

Guard Guard::with_addresses(GuardKind kind, PyObject* subject, std::span<PyObject* const> items,
                            const void* storage) {
  // The first word stays 0 and the second keeps the storage address, so item guards on one subject
  // can share a repeat key; repeats still never merges these kinds.
  Guard g(kind, subject, 0, address(storage));
  g.array_ = std::make_unique<std::uintptr_t[]>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) g.array_[i] = address(items[i]);
  g.count_ = items.size();
  return g;
}

Guard Guard::tuple_items(PyObject* subject, std::span<PyObject* const> items) {
  return with_addresses(GuardKind::TupleItems, subject, items);
}

Guard Guard::weak_target(PyObject* expected_target, Ref weakref) noexcept {
  // The subject is the expected target, kept only as an address, while the guard owns the weak
  // reference, so the check stays possible after the target dies.
  Guard g(GuardKind::WeakTarget, expected_target);
  g.owned_ = std::move(weakref);
  return g;
}

Guard Guard::list_items(PyObject* subject, PyObject* const* storage, std::span<PyObject* const> items) {
  return with_addresses(GuardKind::ListItems, subject, items, storage);
}

Guard Guard::set_members(PyObject* subject, std::span<PyObject* const> members) {
  return with_addresses(GuardKind::SetMembers, subject, members);
}

Guard Guard::dict_items(PyObject* subject, std::span<PyObject* const> keys_and_values) {
  return with_addresses(GuardKind::DictItems, subject, keys_and_values);
}

Guard Guard::dict_entry(PyObject* subject, PyObject* key, PyObject* expected) noexcept {
  return Guard(GuardKind::DictEntry, subject, address(key), address(expected));
}

Guard Guard::attr(PyObject* subject, PyObject* name, PyObject* expected) noexcept {
  return Guard(GuardKind::Attr, subject, address(name), address(expected));
}

Guard Guard::bound_method(PyObject* subject, PyObject* name, PyObject* function) noexcept {
  return Guard(GuardKind::BoundMethod, subject, address(name), address(function));
}

// Kinds that holds checks inline are sent back to it; every other kind reads the live object here.
bool Guard::holds_by_content() const noexcept {
  PyObject* subject = object(subject_);
  switch (kind_) {
    case GuardKind::Word:
    case GuardKind::VersionTag:
    case GuardKind::ExactType:
      return holds();
    case GuardKind::StrEquals: {
      // Strs of one storage kind are equal exactly when their code units are; other pairs take
      // the interpreter's comparison.
      PyObject* expected = owned_.get();
      if (PyUnicode_Check(subject) && PyUnicode_KIND(subject) == PyUnicode_KIND(expected)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(subject);
        return length == PyUnicode_GET_LENGTH(expected) &&
               std::memcmp(PyUnicode_DATA(subject), PyUnicode_DATA(expected),
                           static_cast<std::size_t>(length) * PyUnicode_KIND(subject)) == 0;
      }
      // PyUnicode_Compare reports an error as -1, and anything but 0 is a mismatch, so a subject
      // that is no longer a str fails.
      const int order = PyUnicode_Compare(subject, expected);
      if (PyErr_Occurred()) PyErr_Clear();
      return order == 0;
    }
    case GuardKind::Equals: {
      // Rich comparison may run Python code; an error (-1) is cleared and, like 0, fails the
      // guard.
      const int equal = PyObject_RichCompareBool(subject, owned_.get(), Py_EQ);
      if (equal < 0) PyErr_Clear();
      return equal == 1;
    }
    case GuardKind::FloatBits: {
      std::uint64_t bits;
      // A conversion that raised fails before any bits are compared.
      return double_bits(PyFloat_AsDouble(subject), bits) && bits == first_;
    }
    case GuardKind::ComplexBits: {
      std::uint64_t real_bits;
      std::uint64_t imag_bits;
      return double_bits(PyComplex_RealAsDouble(subject), real_bits) && real_bits == first_ &&
             double_bits(PyComplex_ImagAsDouble(subject), imag_bits) && imag_bits == second_;
    }
    case GuardKind::BytesEqual:
      // size_is rejects a non-bytes subject before PyBytes_AS_STRING reads its buffer; zero-length
      // content needs no memcmp.
      return size_is(PyBytes_Size(subject), count_) &&
             (count_ == 0 || std::memcmp(PyBytes_AS_STRING(subject), array_.get(), count_) == 0);
    case GuardKind::TupleItems: {
      // Items are compared by address only, so a tuple holding equal but different objects fails.
      if (!PyTuple_Check(subject) || static_cast<std::size_t>(PyTuple_GET_SIZE(subject)) != count_) return false;
      for (std::size_t i = 0; i < count_; ++i) {
        if (address(PyTuple_GET_ITEM(subject, static_cast<Py_ssize_t>(i))) != array_[i]) return false;
      }
      return true;
    }
    case GuardKind::WeakTarget:
      // A recorded subject of 0 never matches, and the weak reference's current target must be
      // that exact address, so a dead or different target fails.
      return subject_ != 0 && repr_reuse::weak_target(owned_.get()) == subject_;
    case GuardKind::ListItems: {
      // Besides size and items, the list's item array must be the one recorded, so a list whose
      // storage was reallocated fails even with the same items.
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
      // Members are compared in iteration order, so the same members laid out differently in the
      // table fail the guard.
      if (!size_is(PySet_Size(subject), count_)) return false;
      Py_ssize_t pos = 0;
      PyObject* key;
      for (std::size_t i = 0; i < count_; ++i) {
        if (!set_next_entry(subject, &pos, &key) || address(key) != array_[i]) return false;
      }
      return true;
    }
    case GuardKind::DictItems: {
      // count_ holds two addresses per entry: a dict of 3 pairs has count_ 6 and must report size
      // 3.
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
      // The lookup runs only on a dict whose keys are all str, so hashing and comparing keys
      // cannot reach Python code.
      if (!PyDict_Check(subject) || !dict_keys_str_only(subject)) return false;
      PyObject* found = PyDict_GetItemWithError(subject, object(first_));  // borrowed
      if (found == nullptr && PyErr_Occurred()) PyErr_Clear();
      // A missing key leaves found null, which matches a guard made with a null expected value.
      return address(found) == second_;
    }
    case GuardKind::Attr:
      return instance_dict_safe(subject) && generic_getattr(subject, object(first_)) == second_;
    case GuardKind::BoundMethod:
      return instance_dict_safe(subject) && bound_to(subject, object(first_), object(second_));
  }
  // Reached only when kind_ holds a value outside the enumeration.
  return false;
}

// Str guards add half their length, bytes guards whole 8-byte units with any remainder dropped,
// item guards one per stored address, and word-only kinds nothing.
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

bool Guard::repeats(const Guard& other) const noexcept {
  // All four words must match first; then only kinds whose whole check lies in those words, or a
  // weak target guard owning the same weak reference, count as repeats.
  if (kind_ != other.kind_ || subject_ != other.subject_ || first_ != other.first_ || second_ != other.second_) {
    return false;
  }
  switch (kind_) {
    case GuardKind::Word:
    case GuardKind::VersionTag:
    case GuardKind::ExactType:
    case GuardKind::DictEntry:
    case GuardKind::Attr:
    case GuardKind::BoundMethod:
      return true;
    case GuardKind::WeakTarget:
      return owned_.get() == other.owned_.get();
    default:
      return false;
  }
}

std::vector<Guard> without_repeats(std::vector<Guard> guards) {
  // Indices of kept guards are bucketed by repeat_key, so each guard is compared only with kept
  // guards sharing its key, not with the whole list.
  boost::unordered_flat_map<std::uintptr_t, std::vector<std::size_t>, PtrHash> seen;
  std::vector<Guard> kept;
  kept.reserve(guards.size());
  for (Guard& guard : guards) {
    std::vector<std::size_t>& same_key = seen[guard.repeat_key()];
    bool repeat = false;
    for (std::size_t i : same_key) repeat = repeat || guard.repeats(kept[i]);
    if (repeat) continue;
    same_key.push_back(kept.size());
    kept.push_back(std::move(guard));
  }
  kept.shrink_to_fit();
  return kept;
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
  // A managed dict is read through managed_dict; a type with no dict offset has no instance dict
  // at all; otherwise the dict pointer slot is read.
  if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    dict = managed_dict(obj);
  } else if (type->tp_dictoffset == 0) {
    return true;
  } else {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (slot == nullptr) return true;
    dict = *slot;
  }
  // An instance whose dict was never created has nothing a lookup could run code through.
  return dict == nullptr || dict_keys_str_only(dict);
}

std::uintptr_t generic_getattr(PyObject* obj, PyObject* name) noexcept {
  // Only the found object's identity is kept; its new reference is dropped at once, and a failed
  // lookup yields 0 with its error cleared.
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
  // Matches only an object of exactly METHOD_TYPE whose function and self are the given ones; a
  // null METHOD_TYPE makes every check fail.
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
  // Pairs go in flat, key then value, the layout that dict_items and the DictItems check expect.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    items.push_back(key);
    items.push_back(value);
  }
  return items;
}

}  // namespace tarn::repr_reuse
