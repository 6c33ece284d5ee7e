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
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "repr_reuse/dict_watch.hpp"

namespace tarn::repr_reuse {

// Where guards keep what they compare with beyond their own words (item addresses, the bytes of a
// bytes object, the code units of a str): one buffer of words, referred to by offset. A guard list
// owns its guards' payload; it holds no Python object.
using Payload = std::vector<std::uintptr_t>;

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
  // A guard that keeps nothing but its words (Word, VersionTag, ExactType, FloatBits, ComplexBits,
  // BoundMethod): its subject and what it expects, as the members below say.
  Guard(GuardKind kind, const void* subject, std::uintptr_t first = 0, std::uintptr_t second = 0) noexcept;
  // The text `subject` (a str) has now.
  static Guard str_equals(PyObject* subject, Payload& payload);
  // An int of one digit or none is kept in the guard; a larger one is owned.
  static Guard equals(PyObject* subject, Ref expected) noexcept;
  static Guard bytes_equal(PyObject* subject, std::string_view bytes, Payload& payload);
  // TupleItems, ListItems, SetMembers or DictItems: the addresses of `items` (a dict's keys and values
  // alternate; a list's are its item storage itself, which the guard remembers as its second word).
  static Guard addresses(GuardKind kind, PyObject* subject, std::span<PyObject* const> items, Payload& payload);
  static Guard weak_target(PyObject* expected_target, Ref weakref) noexcept;
  // `expected` NULL: the key must be missing.
  static Guard dict_entry(PyObject* subject, PyObject* key, PyObject* expected) noexcept;
  // `expected` NULL: the lookup must find nothing.
  static Guard attr(PyObject* subject, PyObject* name, PyObject* expected) noexcept;

  GuardKind kind() const noexcept { return kind_; }

  // Decided without calling into the interpreter, or `AskInterpreter` for `holds_by_content`.
  // `payload`: the payload the guard was made with.
  enum class Quick : std::uint8_t { Holds, Fails, AskInterpreter };
  Quick quick(const std::uintptr_t* payload) const noexcept;
  // Whether the fact still holds, by the interpreter's own lookups and comparisons where needed.
  // Raises nothing: errors are cleared and count as failures (or, for lookups, as finding
  // nothing). The caller has switched the cyclic collector off.
  bool holds_by_content(const std::uintptr_t* payload) const noexcept;
  // What the guard adds to an entry's size beyond its fixed 4 words.
  std::uint64_t payload_words() const noexcept;
  // What the guard checks, as a key: a guard whose facts equal an earlier one's adds nothing once
  // that one held (a guard check changes no state). False for content guards, which are recorded
  // once per object and never taken for repeats.
  struct Facts {
    std::uintptr_t kind, subject, first, second, owned;
    bool operator==(const Facts&) const noexcept = default;
  };
  bool facts(Facts& out) const noexcept;

 private:
  // Appends `size` bytes to `payload` (whole words) and keeps their offset.
  void keep(Payload& payload, const void* bytes, std::size_t size);

  // The inline values of an Attr guard's subject when its class is as the slot was learnt
  // (same class, version tag and shared key table, the key still in the slot's entry), else NULL.
  const unsigned char* slot_values() const noexcept;
  // A content guard (StrEquals, Equals, FloatBits) holds for `value`, its subject, whose exact
  // type a guard before it fixed: decided from words, false when that cannot decide.
  bool value_holds(PyObject* value, const std::uintptr_t* payload) const noexcept;
  // The Attr guard reads the same class and inline values as `other` (another attribute of the
  // same object).
  bool same_slot_class(const Guard& other) const noexcept {
    return subject_ == other.subject_ && slot_type_ == other.slot_type_ && slot_tag_ == other.slot_tag_ &&
           slot_keys_ == other.slot_keys_;
  }
  // For a read of one word (Word, VersionTag, ExactType): the word's address and the value that
  // a check expects there, read as 8 bytes.
  bool as_word_read(std::uintptr_t& address, std::uint64_t& expected) const noexcept;
  friend class GuardList;

  GuardKind kind_;
  std::uintptr_t subject_ = 0;  // the subject, or the address a word is read from
  std::uintptr_t first_ = 0;    // expected word or bits, type, key, name
  std::uintptr_t second_ = 0;   // imaginary bits, item storage, expected value, function, str length
  Ref owned_;                   // Equals of a larger int: the expected value; WeakTarget: the weak reference
  std::size_t count_ = 0;       // addresses in the payload, bytes of BytesEqual, a str's code-unit width
  std::uint32_t at_ = 0;        // where its payload starts (words)
  // Attr read from inline values: the class, its shared key table, its version tag and the slot.
  std::uintptr_t slot_type_ = 0;  // 0: no inline read
  std::uintptr_t slot_keys_ = 0;
  std::uintptr_t slot_key_at_ = 0;  // where that table keeps the slot's key (while the table is the class's)
  std::uint32_t slot_tag_ = 0;
  std::uint32_t slot_index_ = 0;
  // DictEntry: the watch on its dict, and its change count when the lookup last held.
  DictWatchRef watch_;
  mutable std::uint64_t seen_ = kNeverSeen;
  static constexpr std::uint64_t kNeverSeen = ~std::uint64_t{0};
};

// The cyclic collector off for a scope, from construction or from the first `now()`, and back on
// at its end only if it was on.
class CollectorOff {
 public:
  CollectorOff() noexcept { now(); }
  explicit CollectorOff(std::defer_lock_t) noexcept {}
  CollectorOff(const CollectorOff&) = delete;
  CollectorOff& operator=(const CollectorOff&) = delete;
  ~CollectorOff() {
    if (off_ && was_enabled_) PyGC_Enable();
  }
  void now() noexcept {
    if (off_) return;
    was_enabled_ = PyGC_Disable();
    off_ = true;
  }

 private:
  bool off_ = false;
  int was_enabled_ = 0;
};

// Guards made together, with their payload: a recording's, before they become an entry's.
struct GuardSet {
  std::vector<Guard> guards;
  Payload payload;
  void clear() noexcept {
    guards.clear();
    payload.clear();
  }
};

// Every guard holds, checked in order; stops at the first that does not. The caller holds the
// interpreter lock. The cyclic collector is switched off before the first check that calls into
// the interpreter (reads and comparisons of stored words allocate nothing, so it cannot run
// before), and back on at the end if it was on.
bool all_hold(const GuardSet& set) noexcept;

// What laying out a guard list needs for a while; kept by its caller so that it is allocated once.
struct LayoutScratch {
  struct FactsHash {
    using is_avalanching = void;
    std::size_t operator()(const Guard::Facts& f) const noexcept {
      return mix64(f.subject * 0x9e3779b97f4a7c15ULL + f.first * 0xc2b2ae3d27d4eb4fULL + f.second + f.owned + f.kind);
    }
  };
  boost::unordered_flat_set<Guard::Facts, FactsHash> facts;  // the facts seen while one list is laid out
  std::vector<std::uint8_t> read;
};

// A stored entry's guards, without those that repeat an earlier one (the same facts, checked
// once), laid out for checking: one record of two words per guard, in the recorded order. A read
// of one word (Word, VersionTag, ExactType) is its address and the word expected there, checked
// in place; any other guard is referred to. A run of fields, each an attribute of one object read
// from its inline values followed by the exact type and the content of the value found (as a
// dataclass's repr reads them), is checked in one go: the object's class once, then each slot.
// When the run cannot be decided so, its guards are checked one by one.
class GuardList {
 public:
  // Takes the guards of `set` and its payload (`set` is left empty, its memory kept), laid out in
  // this list's own memory, which it reuses.
  void assign(GuardSet& set, LayoutScratch& scratch);
  // Lets go of everything the guards own; the memory stays for the next `assign`.
  void clear() noexcept;
  // Guards the list has room for without allocating.
  std::size_t capacity() const noexcept { return steps_.capacity(); }

  // As `all_hold` on the recorded guards.
  bool all_hold() const noexcept;
  // The kinds in checking order (for tests; the three kinds of word reads all read as Word).
  std::vector<GuardKind> kinds() const;

  // One guard in checking order: a word read, or any other guard together with the number of
  // word reads that follow it and, in the upper half, the fields of a run it starts.
  struct Step {
    std::uintptr_t address;  // a word read's address, or the guard's
    std::uint64_t expected;  // a word read's expected word; for a guard: fields << 32 | word reads after it
  };

 private:
  static const Guard& guard_of(const Step& step) noexcept;
  static bool field_at(const std::vector<Step>& steps, const std::vector<std::uint8_t>& read, std::size_t i);
  bool fields_hold(const Step* step, std::uint64_t fields) const noexcept;

  std::vector<Guard> guards_;  // the guards that are no word reads (never moved once built)
  std::vector<Step> steps_;
  Payload payload_;
  std::uint64_t leading_ = 0;  // word reads before the first guard
};

// Looking a name up in the object's instance dict cannot run Python code (no dict, a split one,
// or one with only str keys).
bool instance_dict_safe(PyObject* object) noexcept;

// What the generic attribute lookup finds, or NULL (its error cleared).
Ref generic_attr(PyObject* object, PyObject* name) noexcept;
// The identity that the generic attribute lookup finds, or 0 (its error cleared).
std::uintptr_t generic_getattr(PyObject* object, PyObject* name) noexcept;

// The generic lookup gives a bound method of exactly `function` on exactly `object`.
bool bound_to(PyObject* object, PyObject* name, PyObject* function) noexcept;

// What a builtin container's repr shows, in its order, one step at a time (borrowed, no Python
// code run): the item at `pos` and, for a dict, its value (NULL otherwise); false at the end.
using NextShown = bool (*)(PyObject* container, Py_ssize_t& pos, PyObject*& item, PyObject*& value) noexcept;
bool next_sequence_item(PyObject* tuple_or_list, Py_ssize_t& pos, PyObject*& item, PyObject*& value) noexcept;
bool next_dict_item(PyObject* dict, Py_ssize_t& pos, PyObject*& key, PyObject*& value) noexcept;
bool next_set_member(PyObject* set, Py_ssize_t& pos, PyObject*& member, PyObject*& value) noexcept;

// Everything `next` gives, replacing the contents of `out` (a dict's keys and values alternate).
void gather_shown(PyObject* container, NextShown next, std::vector<PyObject*>& out);

}  // namespace tarn::repr_reuse
