// What the repr paths keep: the reprs made in this record (reprs.cpp), the name texts of recently
// seen classes and the address texts of recently shown objects, from which a default object repr
// is put together with no call, and the whole reprs so put together by address (reprs.cpp), and
// the name of the last builtin exception type shown (exception_repr.cpp).
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "msgpack/read.hpp"
#include "values/state.hpp"

namespace tarn {

// A repr text: an interpreter str, or a byte range of the encoder's scratch text (valid UTF-8).
struct MemoText {
  Ref str;  // owned; empty for a range
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_range() const noexcept { return !str; }
};

// The reprs made in this record, by the object's address: 8 entries inline, an address index
// past 16, at most 1,024. Each entry holds its object, so no address in it is reused.
class ReprMemo {
 public:
  ~ReprMemo() { release(); }

  const MemoText* find(PyObject* value) const noexcept;
  // Keeps `text` as the repr of `value` (not a str subclass's text; nothing past the cap).
  void insert(PyObject* value, const MemoText& text);
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool indexed() const noexcept { return index_ != nullptr; }
  // Drops every entry, releasing its object and text (which may run Python code).
  void release() noexcept;

 private:
  struct Entry {
    Ref object;
    MemoText text;
  };
  using Index = boost::unordered_flat_map<const void*, std::uint32_t, PtrHash>;
  boost::container::small_vector<Entry, 8> entries_;
  std::unique_ptr<Index> index_;  // entry positions by address
};

// "module.qualname" (or the declared name) of recently seen heap classes, cached across records:
// valid while the type's version tag (which moves when __module__ is set, and is never given to
// another type) and its qualname and name objects (held, so never reused; setting either moves no
// version tag) are unchanged. Names too long for an entry are not cached. Two entries per set, the
// set chosen by the type's address.
class ClassTexts {
 public:
  class Entry {
   public:
    static constexpr std::size_t kTextMax = 112;
    const char* text() const noexcept { return text_; }
    std::size_t length() const noexcept { return length_; }
    // Which text the entry holds: a new number each time one is kept, never used again.
    std::uint64_t serial() const noexcept { return serial_; }

   private:
    friend class ClassTexts;
    const PyTypeObject* type_ = nullptr;
    std::uint64_t serial_ = 0;
    std::uint32_t version_tag_ = 0;
    std::uint32_t length_ = 0;
    Ref qualname_;
    Ref name_;
    // The type cache's answer that the class is plain, cached beside its name text: valid for these
    // flags and this generation of the serialize globals (the version tag is the entry's).
    std::uint64_t plain_generation_ = 0;
    std::uint8_t plain_flags_ = 0;
    bool plain_ = false;
    char text_[kTextMax];
  };

  // The set `type`'s text is cached in. Class objects are big allocations whose addresses differ by
  // multiples of a few hundred bytes, so their low bits alone would put classes made one after
  // another in the same set: the address is spread by one multiplication first.
  static std::size_t set_of(const PyTypeObject* type) noexcept {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(type) * 0x9e3779b97f4a7c15ULL) >>
                                    (64 - kSetBits));
  }
  // Whether `entry` holds the name text of `type` as it now is. (A type without a version tag has
  // none kept: `keep` takes none, so an entry's tag is never 0.) The tag, never given to another
  // type, also tells that the entry is this type's: its address is not compared.
  [[gnu::always_inline]] static bool holds(const Entry& entry, const PyTypeObject* type) noexcept {
    const auto* heap = reinterpret_cast<const PyHeapTypeObject*>(type);
    return entry.version_tag_ == type->tp_version_tag && entry.qualname_.get() == heap->ht_qualname &&
           entry.name_.get() == heap->ht_name;
  }
  // The cached name text of `type`, or null. Two ways per set: classes shown together (an object
  // and the one it holds) that meet in a set do not take each other's place at every value.
  [[gnu::always_inline]] const Entry* find(const PyTypeObject* type) const noexcept {
    const Entry* set = &entries_[set_of(type) * kWays];
    if (holds(set[0], type)) return &set[0];
    if (holds(set[1], type)) return &set[1];
    return nullptr;
  }
  // Keeps `text` as the name text of the heap type `type`, whose qualname is `qualname`, when it
  // fits and the type has a version tag. It goes first in its set; the set's first entry moves
  // second, and what was second goes (unless it was this type's own).
  void keep(PyTypeObject* type, PyObject* qualname, std::string_view text) noexcept {
    if (text.size() > Entry::kTextMax || type->tp_version_tag == 0) return;
    Entry* set = &entries_[set_of(type) * kWays];
    if (set[0].type_ != type) std::swap(set[0], set[1]);
    Entry& entry = set[0];
    entry.qualname_ = Ref::incref(qualname);
    entry.name_ = Ref::incref(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
    entry.type_ = type;
    entry.serial_ = ++kept_;
    entry.version_tag_ = type->tp_version_tag;
    entry.plain_ = false;
    entry.length_ = static_cast<std::uint32_t>(text.size());
    std::memcpy(entry.text_, text.data(), text.size());
  }

  // Whether the class of a cached name text was found plain for these `flags` in this generation of
  // the serialize globals. (`flags` by reference: read last, it takes no register on the way there.)
  [[gnu::always_inline]] static bool cached_plain(const Entry& entry, const std::uint8_t& flags) noexcept {
    return entry.plain_ && entry.plain_generation_ == serialize_globals_generation() && entry.plain_flags_ == flags;
  }
  // Caches beside a cached name text (`find`'s entry) that its class is plain for `flags` in `generation`.
  void cache_plain(const Entry& cached, std::uint8_t flags, std::uint64_t generation) noexcept {
    Entry& e = entries_[static_cast<std::size_t>(&cached - entries_)];
    e.plain_ = true;
    e.plain_generation_ = generation;
    e.plain_flags_ = flags;
  }

 private:
  static constexpr int kSetBits = 3;
  static constexpr std::size_t kWays = 2;
  Entry entries_[(std::size_t{1} << kSetBits) * kWays];
  std::uint64_t kept_ = 0;  // texts kept so far: the last one's serial
};

// What an address entry without a whole repr names: a name text of no class, numbered 0, which
// no kept text is, so it shows nothing with no test of its own.
inline const ClassTexts::Entry kNoClassText{};

// The longest default object repr written whole, as a text extension value: the ext 8 header, then
// "<", a cached class name text, " object at " and an address text ("0x", 16 digits, ">").
inline constexpr std::size_t kDefaultReprMax = 3 + 1 + ClassTexts::Entry::kTextMax + 11 + 18 + 1;

// The address part of a default repr ("0x", the digits, ">") of the last eight addresses given one
// natively, replaced in turn: a function of the address alone, so an entry is never stale, also
// for another object at the same address. An object is usually shown in several records in a row
// (its method's call and return, the caller's locals), objects made and freed in a loop take
// turns at a few addresses, and a loop over a few long-lived objects comes back to each within a
// few rounds. Beside it each entry keeps the whole default repr last put together for its address
// (ext header and text), with the class name text it was made from: served again while that name
// text is unchanged and still its class's, as the object at the address may be of another class by
// now.
class AddressTexts {
 public:
  class Entry {
   public:
    static constexpr std::size_t kTextSize = 20;
    const char* text() const noexcept { return text_; }
    std::size_t length() const noexcept { return length_; }

   private:
    friend class AddressTexts;
    std::uint32_t length_ = 0;
    std::uint32_t whole_length_ = 0;
    char text_[kTextSize];
    // The whole repr: made from `name_` while it held the text numbered `name_serial_`, with its
    // class found plain in `generation_` of the serialize globals (for the encoder's flags, which
    // never change). No whole repr while `name_` is `kNoClassText`.
    const ClassTexts::Entry* name_ = &kNoClassText;
    std::uint64_t name_serial_ = 0;
    std::uint64_t generation_ = 0;
    std::uint8_t whole_[kDefaultReprMax];
  };

  AddressTexts() = default;
  // It points into itself.
  AddressTexts(const AddressTexts&) = delete;
  AddressTexts& operator=(const AddressTexts&) = delete;

  // The cached address part of `value`'s default repr, or null (then `text_for` makes it).
  [[gnu::always_inline]] const Entry* cached(PyObject* value) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(value);
    static_assert(kEntries == 8, "one test per entry, written out");
    if (addresses_[0] == address) return held(0);
    if (addresses_[1] == address) return held(1);
    if (addresses_[2] == address) return held(2);
    if (addresses_[3] == address) return held(3);
    if (addresses_[4] == address) return held(4);
    if (addresses_[5] == address) return held(5);
    if (addresses_[6] == address) return held(6);
    if (addresses_[7] == address) return held(7);
    return nullptr;
  }
  // The address part of `value`'s default repr: cached, or made by `format` in the entry whose turn
  // it is.
  [[gnu::always_inline]] Entry& text_for(PyObject* value, const PointerFormat& format) noexcept {
    if (const Entry* found = cached(value)) [[likely]] return entries_[found - entries_];
    // The oldest address goes; the new one is looked at first.
    Entry* const fresh = held_[kEntries - 1];
    std::memmove(&addresses_[1], &addresses_[0], sizeof addresses_ - sizeof addresses_[0]);
    std::memmove(&held_[1], &held_[0], sizeof held_ - sizeof held_[0]);
    addresses_[0] = reinterpret_cast<std::uintptr_t>(value);
    held_[0] = fresh;
    fill(*fresh, reinterpret_cast<std::uintptr_t>(value), format);
    return *fresh;
  }
  // Whether `entry`'s whole repr is the default repr of an object of `type` at its address now:
  // made from the name text its class's cached entry still holds, the class plain in this
  // generation. The version tag the name text is checked with also moves when the class's repr
  // slot is set, so that need not be read again.
  [[gnu::always_inline]] static bool shows(const Entry& entry, const PyTypeObject* type) noexcept {
    const ClassTexts::Entry* const name = entry.name_;
    return name->serial() == entry.name_serial_ && ClassTexts::holds(*name, type) &&
           entry.generation_ == serialize_globals_generation();
  }
  // `entry`'s whole repr put at `p` (room for kDefaultReprMax bytes); its end. Copied in one block
  // of a fixed length, the first 48 or 64 bytes of the kept array or all of it, with no dispatch on
  // the repr's own length: what passes its end lands in the room and is written over by whatever
  // follows (a whole repr of up to 64 bytes is most: the header, "<", " object at ", an address and
  // ">" leave 33 bytes for the class's name text).
  [[gnu::always_inline]] static std::uint8_t* put_whole(const Entry& entry, std::uint8_t* p) noexcept {
    static_assert(kDefaultReprMax >= 64, "the short copies stay in the room and the array");
    const std::size_t n = entry.whole_length_;
    // Moves of 16 or 32 bytes: one of 48 or 64 is compiled to eight-byte moves.
    if (n <= 48) [[likely]] {
      // A class name text of up to 17 bytes with a 14-digit address: a module and a class of
      // short names.
      std::memcpy(p, entry.whole_, 32);
      std::memcpy(p + 32, entry.whole_ + 32, 16);
    } else if (n <= 64) {
      std::memcpy(p, entry.whole_, 32);
      std::memcpy(p + 32, entry.whole_ + 32, 32);
    } else {
      std::memcpy(p, entry.whole_, kDefaultReprMax);
    }
    return p + n;
  }
  // Keeps in `entry` (one of this cache's, holding the address part) the whole repr `bytes`, made
  // from `name` for a class plain in `generation`.
  void keep_whole(Entry& entry, const ClassTexts::Entry& name, std::uint64_t generation, const std::uint8_t* bytes,
                  std::size_t n) noexcept {
    entry.name_ = &name;
    entry.name_serial_ = name.serial();
    entry.generation_ = generation;
    entry.whole_length_ = static_cast<std::uint32_t>(n);
    std::memcpy(entry.whole_, bytes, n);
  }

 private:
  static constexpr std::uint8_t kEntries = 8;
  // The entry the `i`th address is held in, known not to be null (each points into `entries_`):
  // a caller's test of `cached`'s answer is then made only on the way where nothing matched.
  [[gnu::always_inline]] const Entry* held(std::size_t i) const noexcept {
    const Entry* const entry = held_[i];
    if (entry == nullptr) __builtin_unreachable();
    return entry;
  }
  [[gnu::noinline]] static void fill(Entry& entry, std::uintptr_t address, const PointerFormat& format) noexcept;
  // The addresses (0: no object's), newest first, and the entry each is held in, apart from the
  // entries so that a lookup reads two lines. Newest first: the addresses a program keeps showing
  // are the ones kept last, and a lookup stops at the first that matches.
  std::uintptr_t addresses_[kEntries] = {};
  Entry* held_[kEntries] = {&entries_[0], &entries_[1], &entries_[2], &entries_[3],
                            &entries_[4], &entries_[5], &entries_[6], &entries_[7]};
  Entry entries_[kEntries];
};

// "<" the class's name text " object at " and the address part put at `at`, which has room for
// kDefaultReprMax - 3 bytes: its end. The texts are copied 16 bytes at a time with no dispatch on
// their lengths: a copy may run past its text's end (never past its array), into that room, and
// what follows it is put over that.
[[gnu::always_inline]] inline std::uint8_t* put_object_text(const ClassTexts::Entry& name,
                                                            const AddressTexts::Entry& address,
                                                            std::uint8_t* at) noexcept {
  static_assert(ClassTexts::Entry::kTextMax % 16 == 0 && AddressTexts::Entry::kTextSize >= 16,
                "whole moves stay in the arrays");
  static_assert(1 + ClassTexts::Entry::kTextMax + 11 + 16 <= kDefaultReprMax - 3, "the last move stays in the room");
  *at++ = '<';
  const std::size_t name_length = name.length();
  std::memcpy(at, name.text(), 16);  // the first block whatever the length, as any other
  for (std::size_t i = 16; i < name_length; i += 16) std::memcpy(at + i, name.text() + i, 16);
  at += name_length;
  std::memcpy(at, " object at ", 11);
  at += 11;
  const std::size_t address_length = address.length();
  std::memcpy(at, address.text(), 16);
  if (address_length > 16) std::memcpy(at + address_length - 16, address.text() + address_length - 16, 16);
  return at + address_length;
}

// The name an exception repr shows for the last exception type it wrote: the type's name after its
// last dot, checked as UTF-8 once. A builtin type's name never changes. A class of the program's
// own may be renamed, which gives it a new name object and name text (and may free the old ones):
// its text is kept as a copy, valid while the class holds the same name object (held here, so
// never reused) and name text. The text after the last dot is a function of those two alone,
// also for another class made where a freed one was.
class ExceptionNames {
 public:
  // The name `type`'s exceptions show; false when it is not UTF-8.
  bool name_of(PyTypeObject* type, std::string_view& name) noexcept {
    if (type == type_ && type->tp_name == full_ && heap_name_of(type) == heap_name_.get()) [[likely]] {
      name = std::string_view(text_, length_);
      return true;
    }
    const char* full = type->tp_name;
    const char* dot = std::strrchr(full, '.');
    name = dot != nullptr ? dot + 1 : full;
    if (!mp::valid_utf8(name)) return false;
    if (name.size() > kTextMax) return true;
    heap_name_ = Ref::incref(heap_name_of(type));
    type_ = type;
    full_ = full;
    length_ = name.size();
    std::memcpy(text_, name.data(), name.size());
    return true;
  }

 private:
  static constexpr std::size_t kTextMax = 64;
  // A class's name object, or null for a builtin type.
  static PyObject* heap_name_of(const PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 ? reinterpret_cast<const PyHeapTypeObject*>(type)->ht_name
                                                        : nullptr;
  }
  const PyTypeObject* type_ = nullptr;
  const char* full_ = nullptr;    // the type's name text the copy was made from
  Ref heap_name_;
  std::size_t length_ = 0;
  char text_[kTextMax];
};

}  // namespace tarn
