// Guards: facts about live objects that a cached repr depends on.
//
// A guard names its subject by address and holds no reference to it; the recorder orders a
// guard list so that every subject is the cached object, something it or the interpreter keeps
// alive, or an object whose identity an earlier guard of the list fixed. `all_hold` therefore
// stops at the first guard that fails and never touches a later subject.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "binding/ref.hpp"

namespace tarn::repr_reuse {

enum class GuardKind : std::uint8_t {
  Word,         // the 64-bit word at an address
  VersionTag,   // the 32-bit word at an address (a class's version tag)
  ExactType,    // the subject's exact type
  StrEquals,    // a str's text
  Equals,       // equality with an owned value
  FloatBits,    // a float's bit pattern
  ComplexBits,  // a complex number's bit patterns, real part first
  BytesEqual,   // a bytes object's content
  TupleItems,   // a tuple's items by identity
  WeakTarget,   // the live target of an owned weak reference
  ListItems,    // a list's item storage and items by identity
  SetMembers,   // a set's members by identity, in iteration order
  DictItems,    // a dict's (key, value) pairs by identity, in iteration order
  DictEntry,    // the value under one key of a dict with str keys (or none)
  Attr,         // the value a generic attribute lookup finds (or none)
  BoundMethod,  // a generic attribute lookup gives a method of a function bound to the subject
};

class Guard {
 public:
  static Guard word(const void* address, std::uint64_t expected) noexcept;
  static Guard version_tag(const void* address, std::uint32_t expected) noexcept;
  static Guard exact_type(PyObject* subject, PyTypeObject* type) noexcept;
  static Guard str_equals(PyObject* subject, Ref expected) noexcept;
  static Guard equals(PyObject* subject, Ref expected) noexcept;
  static Guard float_bits(PyObject* subject, std::uint64_t bits) noexcept;
  static Guard complex_bits(PyObject* subject, std::uint64_t real_bits, std::uint64_t imag_bits) noexcept;
  static Guard bytes_equal(PyObject* subject, std::string_view bytes);
  static Guard tuple_items(PyObject* subject, std::span<PyObject* const> items);
  static Guard weak_target(PyObject* expected_target, Ref weakref) noexcept;
  static Guard list_items(PyObject* subject, PyObject* const* storage, std::span<PyObject* const> items);
  static Guard set_members(PyObject* subject, std::span<PyObject* const> members);
  // `keys_and_values`: key, value, key, value, ...
  static Guard dict_items(PyObject* subject, std::span<PyObject* const> keys_and_values);
  // `expected` NULL: the key must be missing.
  static Guard dict_entry(PyObject* subject, PyObject* key, PyObject* expected) noexcept;
  // `expected` NULL: the lookup must find nothing.
  static Guard attr(PyObject* subject, PyObject* name, PyObject* expected) noexcept;
  static Guard bound_method(PyObject* subject, PyObject* name, PyObject* function) noexcept;

  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept = default;

  GuardKind kind() const noexcept { return kind_; }
  // Whether the fact still holds. Raises nothing: errors are cleared and count as failures
  // (or, for lookups, as finding nothing). The word reads, most of a list, are checked inline.
  bool holds() const noexcept {
    switch (kind_) {
      case GuardKind::Word: {
        std::uint64_t word;
        std::memcpy(&word, reinterpret_cast<const void*>(subject_), sizeof(word));
        return word == first_;
      }
      case GuardKind::VersionTag: {
        std::uint32_t tag;
        std::memcpy(&tag, reinterpret_cast<const void*>(subject_), sizeof(tag));
        return tag == first_;
      }
      case GuardKind::ExactType:
        return reinterpret_cast<std::uintptr_t>(Py_TYPE(reinterpret_cast<PyObject*>(subject_))) == first_;
      default:
        return holds_by_content();
    }
  }
  // What the guard adds to an entry's size beyond its fixed 4 words.
  std::uint64_t payload_words() const noexcept;
  // Checks exactly what `other` checks (same kind and fields), so that after `other` held it
  // adds nothing: a guard check changes no state. Content guards, recorded once per object, are
  // never taken for repeats.
  bool repeats(const Guard& other) const noexcept;
  // A key that repeating guards share (others may share it too).
  std::uintptr_t repeat_key() const noexcept { return subject_ ^ (first_ * 31) ^ static_cast<std::uintptr_t>(kind_); }

 private:
  Guard(GuardKind kind, const void* subject, std::uintptr_t first = 0, std::uintptr_t second = 0) noexcept;
  // A guard owning the addresses of `items` (and remembering `storage` as its second word).
  static Guard with_addresses(GuardKind kind, PyObject* subject, std::span<PyObject* const> items,
                              const void* storage = nullptr);

  bool holds_by_content() const noexcept;

  GuardKind kind_;
  std::uintptr_t subject_ = 0;  // the subject, or the address a word is read from
  std::uintptr_t first_ = 0;    // expected word or bits, type, key, name
  std::uintptr_t second_ = 0;   // imaginary bits, item storage, expected value, function
  Ref owned_;                   // StrEquals and Equals: the expected value; WeakTarget: the weak reference
  std::unique_ptr<std::uintptr_t[]> array_;  // item addresses, or the bytes of BytesEqual
  std::size_t count_ = 0;                    // addresses in the array, or bytes of BytesEqual
};

// Every guard holds, checked in order; stops at the first that does not. The caller holds the
// interpreter lock and has switched the cyclic collector off.
bool all_hold(std::span<const Guard> guards) noexcept;

// The guards without those that repeat an earlier one, in order: the same facts, checked once.
std::vector<Guard> without_repeats(std::vector<Guard> guards);

// Looking a name up in the object's instance dict cannot run Python code (no dict, a split one,
// or one with only str keys).
bool instance_dict_safe(PyObject* object) noexcept;

// The identity that the generic attribute lookup finds, or 0 (its error cleared).
std::uintptr_t generic_getattr(PyObject* object, PyObject* name) noexcept;

// The generic lookup gives a bound method of exactly `function` on exactly `object`.
bool bound_to(PyObject* object, PyObject* name, PyObject* function) noexcept;

// The members of a set, or the (key, value) pairs of a dict, in iteration order (borrowed).
std::vector<PyObject*> set_members_of(PyObject* set);
std::vector<PyObject*> dict_items_of(PyObject* dict);

}  // namespace tarn::repr_reuse
