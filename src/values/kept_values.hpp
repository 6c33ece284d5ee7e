// What a thread last wrote for the plain-data values at the top of its records (a frame's locals,
// an event's value): exact lists, dicts and tuples of None, booleans, ints of 64 bits, floats,
// short strs and short bytes, and of the leaves whose bytes follow from what they are (builtin
// functions and methods, functions, tuple subclasses written as tuples). A value met again
// unchanged is copied from its bytes instead of being walked; a list that only grew since has its
// unchanged leading items copied and the rest written.
//
// Unchanged is proved, never guessed. An entry holds a reference to each leaf and each tuple of
// leaves the value held when it was written: they cannot change, and the program cannot see them
// end. It holds a checked leaf (a builtin function or method, a function) by a weak reference, and
// knows every list and dict, every tuple subclass and every container holding one of them or a
// checked leaf by address and kind only, as it knows the value: a list or dict may come to hold
// anything, and the entry must not keep alive what the program could see die (by a finalizer or a
// weak reference). A value matches when it is the same object and every container in it still is
// of the same kind and holds the same objects in the same order, which is all their bytes show. A
// dict of plain leaves is watched instead of walked: the interpreter tells every change of a
// watched dict, and its death, so one that had none since it was written still holds the same
// items. A checked leaf and a tuple subclass match while the facts the encoder wrote them by still
// hold (`LeafFacts`), asked at every match. No Python code runs while a value is matched or
// copied. What is kept for an object is what writing it then writes, read in what was written:
// code run while a value was written (another item's repr, another thread meanwhile) may have
// changed what was written before it, or taken out the item that ran it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/hash.hpp"
#include "msgpack/buffer.hpp"
#include "repr_reuse/dict_watch.hpp"

namespace tarn {

// Whether a tuple subclass (or tuple) gives its items as it stores them: it keeps the tuple's own
// iteration and length (`list()` asks the length first, to size the list).
inline bool iterates_as_stored(PyTypeObject* type) noexcept {
  return type->tp_iter == PyTuple_Type.tp_iter && type->tp_as_sequence != nullptr &&
         type->tp_as_sequence->sq_length == PyTuple_Type.tp_as_sequence->sq_length;
}

class KeptValues {
 public:
  // What the encoder tells of the leaves whose bytes depend on it. No answer runs Python code or
  // throws; where the encoder cannot tell, the answer is false.
  class LeafFacts {
   public:
    // Whether the encoder writes the type's instances by their repr text.
    virtual bool written_by_repr(PyTypeObject* type) noexcept = 0;
    // Whether it writes the type's instances (of a tuple subclass) as the tuple of their items,
    // unless they are under construction.
    virtual bool written_as_items(PyTypeObject* type) noexcept = 0;
    // The repr text the encoder made for `value` in this record, as it writes it.
    virtual bool repr_text(PyObject* value, std::string_view& text) noexcept = 0;
    // Whether `object` is known not to be under construction.
    virtual bool not_under_construction(PyObject* object) noexcept = 0;

   protected:
    ~LeafFacts() = default;
  };

  // A list or dict of the value as the shared-reference rule counts it (not inside a tuple), in
  // the order it completes: `last` is the place of the last container entered inside it in the order
  // containers are entered (the value's root, when counted, is 0).
  struct Counted {
    PyObject* object;  // the entry's node: read only once a match found it where it was
    std::uint32_t last;
    bool eligible;  // two or more entries: kept by the rule once it tracks
  };

  // A dict of the entry whose items cannot change, and its watch: while no event came since `seen`,
  // the dict holds what it held when it was written.
  struct WatchedDict {
    std::uint32_t node;  // its place in the entry's nodes
    std::uint64_t seen;
    repr_reuse::DictWatchRef watch;
  };

  struct Entry {
    PyObject* object = nullptr;  // the value: owned while `holds_object`
    // False once kept, unless the value is a tuple held as its own node (see `kUnheldSpan`).
    bool holds_object = true;
    bool is_list = false;
    // The value's items (a list's), or the value itself as its one item: each item's objects in
    // the order they are written (`nodes`), its bytes, and its counted containers, from the
    // item's start to the next one's.
    // Each owned, but a container not held (`kUnheldSpan`: its address only) and a checked leaf
    // (`kCheckedSpan`: a weak reference to it).
    std::vector<PyObject*> nodes;
    // Nodes in each node's subtree when it cannot change, else 0, with the flags below added (an
    // unheld container's is its kind).
    std::vector<std::uint32_t> spans;
    std::vector<WatchedDict> watched;  // in the order of their nodes
    std::vector<std::uint32_t> sizes;  // a container's entries when written
    std::vector<std::uint32_t> item_nodes{0};
    std::string bytes;
    std::vector<std::uint32_t> item_bytes{0};
    std::vector<Counted> counted;
    std::vector<std::uint32_t> item_counted{0};
    std::vector<std::uint32_t> item_first;  // the place in the entering order of each item's first container
    boost::unordered_flat_set<const void*, PtrHash> eligible;  // addresses of the eligible containers
    std::uint32_t next_first = 0;  // the next container's place in the entering order
    std::uint32_t height = 0;      // container levels below the value
    std::uint32_t misses = 0;      // matches failed in a row
    std::uint64_t used = 0;    // the clock when last matched or made
    std::uint64_t passed = 0;  // the clock when last passed over for dropping

    std::size_t items() const noexcept { return item_nodes.size() - 1; }
    // The counted containers of the first `n` items.
    std::span<const Counted> counted_in(std::size_t n) const noexcept {
      return std::span<const Counted>(counted).first(item_counted[n]);
    }
  };

  // The bytes written for an item, read as its nodes are added.
  struct Written {
    const std::uint8_t* at;
    const std::uint8_t* end;
    // Reads past `n` bytes equal to `want`: false (nothing read) when they are not next.
    bool take(const void* want, std::size_t n) noexcept {
      if (static_cast<std::size_t>(end - at) < n || std::memcmp(at, want, n) != 0) return false;
      at += n;
      return true;
    }
  };

  ~KeptValues();

  // The entry kept for `value`, or null.
  Entry* find(PyObject* value) noexcept {
    if (entries_.empty()) return nullptr;
    auto it = entries_.find(value);
    return it == entries_.end() ? nullptr : it->second.get();
  }
  // How many of the entry's items `value` (its object) still holds unchanged, from the first: for
  // a dict or tuple 1 when it is unchanged as a whole, else 0. A match that finds nothing drops the
  // entry after a few in a row (the value keeps changing).
  std::size_t unchanged_items(Entry& entry, PyObject* value, LeafFacts& facts) noexcept;

  // Whether `value`, just written in full, should be kept: it was met before (the first sighting
  // only notes it), and it has not lately proved not to be plain data.
  bool worth_keeping(PyObject* value) noexcept;
  // Keeps `value` with `bytes`, what was just written for it (a list's items found by reading
  // them). Nothing is kept when the value is not plain data (then it is not tried again for a
  // while), is too large to keep, or holds a container twice.
  void keep(PyObject* value, std::string_view bytes, LeafFacts& facts);
  // A list entry whose first `from` items were copied and whose next `items` were written just now
  // (`bytes`, each item ending at its `item_ends` within them): the entry drops what it held from
  // `from` on and keeps the new items, as far as they are plain data each held once.
  void extend(Entry& entry, std::size_t from, std::span<PyObject* const> items, std::string_view bytes,
              std::span<const std::uint32_t> item_ends, LeafFacts& facts);

  // References of dropped entries, released by `release_dropped` (which may run Python code).
  bool holds_dropped() const noexcept { return !dropped_.empty(); }
  void release_dropped() noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t nodes() const noexcept { return nodes_; }
  std::size_t watched_dicts() const noexcept { return watched_; }

  // Limits of what a thread keeps.
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxNodes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  static constexpr std::uint32_t kMaxHeight = 64;
  static constexpr std::size_t kMaxWatchedDicts = std::size_t{1} << 15;
  // Added to the span of a dict whose span holds only while its watch saw no event.
  static constexpr std::uint32_t kWatchedSpan = std::uint32_t{1} << 31;
  // Added to the span of a checked leaf (a builtin function or method, a function: held by a weak
  // reference), whose span holds only while its facts do.
  static constexpr std::uint32_t kCheckedSpan = std::uint32_t{1} << 30;
  // Added to the span of a container known by its address only (not held): a list or dict, a
  // tuple subclass, a container holding one of them or a checked leaf. Its span is its kind (a
  // watched dict's: its subtree), its items walked at every match (a watched dict's while its
  // watch saw an event).
  static constexpr std::uint32_t kUnheldSpan = std::uint32_t{1} << 29;
  static constexpr std::uint32_t kUnheldList = 0, kUnheldDict = 1, kUnheldTuple = 2, kUnheldOther = 3;
  // The bits of a span that count nodes (or name a kind).
  static constexpr std::uint32_t kSpanBits = kUnheldSpan - 1;

 private:
  struct Seen {
    const void* address = nullptr;
    std::uint16_t skip = 0;  // sightings still to pass over
  };

  // The place `address` is noted in, one of two: values met by turns (a frame's locals) do not push
  // each other out.
  Seen& seen_slot(const void* address) noexcept;
  // Adds the item `value` at the end of `entry`, with the bytes at the start of `written`, what was
  // written for it: their length, or 0 (nothing added) when it is not plain data, holds a container
  // twice or one the entry holds already, or they are not what writing it now writes.
  std::size_t add_item(Entry& entry, PyObject* value, std::string_view written, LeafFacts& facts);
  bool add_node(Entry& entry, PyObject* value, std::uint32_t tuple_depth, std::uint32_t level, Written& in,
                LeafFacts& facts);
  // A checked leaf is held by a weak reference in place of the node at `at` (false when it takes
  // none): the entry must not keep alive what the program could see die (its finalizer, the
  // callbacks of its weak references).
  bool hold_weakly(Entry& entry, std::size_t at) noexcept;
  // A builtin function or method, or a function, whose bytes are its repr text: its node at `at`
  // (a function's qualified name the node after it) and its span.
  bool add_repr_leaf(Entry& entry, std::size_t at, PyObject* value, std::uint32_t level, Written& in,
                     LeafFacts& facts);
  // Drops the entry's nodes from `nodes` on and its counted containers from `counted` on (their
  // references go to `dropped_`); `first` is the next container's place again.
  void drop_nodes(Entry& entry, std::size_t nodes, std::size_t counted, std::uint32_t first) noexcept;
  // Drops the entry's items from `from` on.
  void truncate(Entry& entry, std::size_t from) noexcept;
  void drop(PyObject* value) noexcept;
  void refuse(PyObject* value) noexcept;
  void make_room(std::size_t nodes, std::size_t bytes, const Entry* keep) noexcept;

  static constexpr std::size_t kSeenSets = 256;
  boost::unordered_flat_map<const void*, std::unique_ptr<Entry>, PtrHash> entries_;
  std::deque<const void*> order_;   // the entries' addresses in the order they were made (some dropped since)
  std::vector<PyObject*> dropped_;  // each owned
  Seen seen_[kSeenSets][2]{};
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  std::size_t watched_ = 0;  // dicts watched by every entry
  std::uint64_t clock_ = 0;
  ByteBuf head_;  // a node's own bytes as writing it now writes them (add_node's scratch)
};

}  // namespace tarn
