#include "values/kept_values.hpp"

#include <algorithm>
#include <utility>

#include "values/encoder.hpp"

namespace tarn {
namespace {

// Nodes of one value, at most: a larger one is not worth holding.
constexpr std::size_t kMaxValueNodes = KeptValues::kMaxNodes / 4;
// Tuples inside tuples, at most (deeper ones are watched for cycles as they are written).
constexpr std::uint32_t kMaxTupleDepth = 7;
// Sightings passed over after a value proved not to be plain data, or kept changing.
constexpr std::uint16_t kSkipAfterRefusal = 64;
// Failed matches in a row before an entry is dropped.
constexpr std::uint32_t kMaxMisses = 4;

// Whether `value` is a leaf the encoder writes the same way whenever it meets the object, and what
// `in` holds next is what it writes (then read past; `head` is scratch).
bool take_plain_leaf(PyObject* value, ByteBuf& head, KeptValues::Written& in) {
  head.clear();
  if (write_scalar(value, head, true)) return in.take(head.data(), head.size());
  PyTypeObject* type = Py_TYPE(value);
  std::string_view payload;
  if (type == &PyUnicode_Type) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &n);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    payload = std::string_view(text, static_cast<std::size_t>(n));
    mp::write_str_header(head, static_cast<std::uint32_t>(payload.size()));
  } else if (type == &PyBytes_Type) {
    payload = std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    mp::write_bin_header(head, static_cast<std::uint32_t>(payload.size()));
  } else {
    return false;
  }
  // Shorter than the size value interning starts at.
  if (payload.size() >= 4096) return false;
  return in.take(head.data(), head.size()) && in.take(payload.data(), payload.size());
}

// A builtin function or method whose repr follows from the object alone: it names the function
// and, for a method, the class and address of its owner, whose class cannot change (an instance of
// an immutable type; a module or no owner is not named).
bool fixed_builtin(PyObject* value) noexcept {
  PyTypeObject* type = Py_TYPE(value);
  if (type != &PyCFunction_Type && type != &PyCMethod_Type) return false;
  PyObject* self = reinterpret_cast<PyCFunctionObject*>(value)->m_self;
  return self == nullptr || PyModule_Check(self) || PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_IMMUTABLETYPE);
}

// Whether the encoder writes a tuple subclass as the tuple of its stored items: it does not write
// it by its repr, nor (when its class is a heap type) as a placeholder for a half-built object.
bool tuple_written_as_stored(PyObject* value, KeptValues::LeafFacts& facts) noexcept {
  PyTypeObject* type = Py_TYPE(value);
  return iterates_as_stored(type) && facts.written_as_items(type) &&
         (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || facts.not_under_construction(value));
}

// Whether a checked leaf (a builtin function or method, a function) is written now as it was when
// kept; `node` is its place in the nodes (a function's qualified name then was the node after it).
bool leaf_holds(PyObject* value, PyObject* const* node, KeptValues::LeafFacts& facts) noexcept {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyFunction_Type && reinterpret_cast<PyFunctionObject*>(value)->func_qualname != node[1]) return false;
  return facts.written_by_repr(type);  // its type is static
}

// The kind an unheld container's span keeps: what its bytes are written as.
std::uint32_t unheld_kind(PyTypeObject* type) noexcept {
  if (type == &PyList_Type) return KeptValues::kUnheldList;
  if (type == &PyDict_Type) return KeptValues::kUnheldDict;
  return PyType_FastSubclass(type, Py_TPFLAGS_TUPLE_SUBCLASS) ? KeptValues::kUnheldTuple : KeptValues::kUnheldOther;
}

// Whether the weak reference's target is `object` (alive, then).
bool weak_target_is(PyObject* weak, PyObject* object) noexcept {
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weak, &target) < 0) PyErr_Clear();
  if (target == nullptr) return false;
  Py_DECREF(target);  // `object` holds it too when they are the same: nothing is released
  return target == object;
}

// The length of the extension header `in` holds next, or 0 when it holds none.
std::size_t ext_header_at(const KeptValues::Written& in) noexcept {
  if (in.at == in.end) return 0;
  const std::uint8_t b = *in.at;
  const std::size_t h = b >= 0xd4 && b <= 0xd8 ? 2 : b == 0xc7 ? 3 : b == 0xc8 ? 4 : b == 0xc9 ? 6 : 0;
  return static_cast<std::size_t>(in.end - in.at) >= h ? h : 0;
}

}  // namespace

KeptValues::~KeptValues() {
  for (auto& [address, entry] : entries_) {
    truncate(*entry, 0);
    if (entry->holds_object) dropped_.push_back(entry->object);
  }
  entries_.clear();
  release_dropped();
}

void KeptValues::release_dropped() noexcept {
  // Releasing may run Python code that drops more: take the list first.
  while (!dropped_.empty()) {
    std::vector<PyObject*> now;
    now.swap(dropped_);
    for (PyObject* o : now) Py_DECREF(o);
  }
}

std::size_t KeptValues::unchanged_items(Entry& entry, PyObject* value, LeafFacts& facts) noexcept {
  PyObject* const* const nodes_begin = entry.nodes.data();
  PyObject* const* node = nodes_begin;
  PyObject* const* const nodes_end = node + entry.nodes.size();
  const std::uint32_t* span = entry.spans.data();
  const std::uint32_t* size = entry.sizes.data();
  // Watched dicts come in the order of their nodes, as the nodes are met.
  WatchedDict* watched = entry.watched.data();
  // One node and what is below it, as the value holds it now.
  auto matches = [&](auto& self, PyObject* v) -> bool {
    if (node == nodes_end) return false;
    std::uint32_t n = *span;
    if ((n & kCheckedSpan) != 0) {
      // A checked leaf, held by a weak reference.
      if (!weak_target_is(*node, v) || !leaf_holds(v, node, facts)) return false;
      n &= kSpanBits;
      node += n;
      span += n;
      size += n;
      return true;
    }
    if (v != *node) return false;
    PyTypeObject* type = Py_TYPE(v);
    WatchedDict* watch = nullptr;
    if ((n & kWatchedSpan) != 0) {
      const auto at = static_cast<std::uint32_t>(node - nodes_begin);
      while (watched->node < at) ++watched;
      watch = watched;
      // A watch that saw nothing since knows the dict still lives and holds what it held.
      if (watch->watch.unchanged_since(watch->seen)) {
        n &= kSpanBits;
        node += n;
        span += n;
        size += n;
        return true;
      }
      if (type != &PyDict_Type) return false;  // another object took its address
    } else if ((n & kUnheldSpan) != 0) {
      // Known by its address only: what is there now is the container it was as far as its kind,
      // size and items tell, which are all its bytes show.
      if ((n & kSpanBits) != unheld_kind(type)) return false;
      if (type != &PyList_Type && type != &PyDict_Type && type != &PyTuple_Type && !tuple_written_as_stored(v, facts)) {
        return false;
      }
    } else if (n != 0) {
      // Held, and cannot change: a leaf, or a tuple of them.
      node += n;
      span += n;
      size += n;
      return true;
    }
    const std::uint32_t had = *size;
    ++node;
    ++span;
    ++size;
    if (type == &PyDict_Type) {
      if (static_cast<std::size_t>(PyDict_GET_SIZE(v)) != had) return false;
      const std::uint64_t changes = watch != nullptr ? watch->watch.changes() : 0;
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* item;
      while (PyDict_Next(v, &pos, &key, &item)) {
        if (!self(self, key) || !self(self, item)) return false;
      }
      // Changed and back again: what it holds now is what was written.
      if (watch != nullptr) watch->seen = changes;
      return true;
    }
    // A list or a tuple, whose items are stored alike.
    if (static_cast<std::size_t>(Py_SIZE(v)) != had) return false;
    PyObject* const* const items = PySequence_Fast_ITEMS(v);
    for (std::uint32_t i = 0; i < had; ++i) {
      if (!self(self, items[i])) return false;
    }
    return true;
  };
  std::size_t same = 0;
  // The entry may know its value by address only: another object may be there now.
  if (entry.is_list != PyList_CheckExact(value)) {
    // counted as a miss below
  } else if (entry.is_list) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(PyList_GET_SIZE(value)), entry.items());
    for (; same < n; ++same) {
      // Each item's nodes end where the next item's begin: a list or dict that grew or shrank
      // reads into its neighbour's nodes, or past them.
      const PyObject* const* end = entry.nodes.data() + entry.item_nodes[same + 1];
      if (!matches(matches, PyList_GET_ITEM(value, same)) || node != end) break;
    }
  } else if (matches(matches, value) && node == entry.nodes.data() + entry.nodes.size()) {
    same = 1;
  }
  entry.used = ++clock_;
  if (same > 0) {
    entry.misses = 0;
  } else if (++entry.misses >= kMaxMisses) {
    drop(value);
    refuse(value);
  }
  return same;
}

KeptValues::Seen& KeptValues::seen_slot(const void* address) noexcept {
  Seen* set = seen_[PtrHash{}(address) % kSeenSets];
  if (set[0].address == address) return set[0];
  if (set[1].address == address) return set[1];
  // A new address takes the first place; what was there moves to the second.
  set[1] = set[0];
  set[0] = {};
  return set[0];
}

bool KeptValues::worth_keeping(PyObject* value) noexcept {
  Seen& slot = seen_slot(value);
  if (slot.address != value) {
    slot = {value, 0};
    return false;
  }
  if (slot.skip == 0) return true;
  --slot.skip;
  return false;
}

void KeptValues::refuse(PyObject* value) noexcept { seen_slot(value) = {value, kSkipAfterRefusal}; }

bool KeptValues::hold_weakly(Entry& entry, std::size_t at) noexcept {
  PyObject* weak = PyWeakref_NewRef(entry.nodes[at], nullptr);
  if (weak == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The value being kept holds the leaf too: letting go of this reference releases nothing.
  Py_DECREF(std::exchange(entry.nodes[at], weak));
  return true;
}

bool KeptValues::add_repr_leaf(Entry& entry, std::size_t at, PyObject* value, std::uint32_t level, Written& in,
                               LeafFacts& facts) {
  const bool function = Py_IS_TYPE(value, &PyFunction_Type);
  if (!function && !fixed_builtin(value)) return false;
  std::string_view text;
  if (!facts.written_by_repr(Py_TYPE(value)) || !facts.repr_text(value, text) || text.size() > UINT32_MAX) return false;
  if (function) {
    // The text names the function by the qualified name it has now (the repr made earlier in the
    // record may predate a new one), which the node after it holds.
    PyObject* qualname = reinterpret_cast<PyFunctionObject*>(value)->func_qualname;
    Py_ssize_t n = 0;
    const char* q = PyUnicode_CheckExact(qualname) ? PyUnicode_AsUTF8AndSize(qualname, &n) : nullptr;
    if (q == nullptr) {
      PyErr_Clear();
      return false;
    }
    constexpr std::string_view lead = "<function ";
    const std::string_view name(q, static_cast<std::size_t>(n));
    if (!text.starts_with(lead) || !text.substr(lead.size()).starts_with(name) ||
        !text.substr(lead.size() + name.size()).starts_with(" at ")) {
      return false;
    }
    entry.nodes.push_back(Py_NewRef(qualname));
    entry.spans.push_back(1);
    entry.sizes.push_back(0);
  }
  std::uint8_t header[6];
  const std::size_t h = mp::put_ext_header(header, static_cast<std::uint32_t>(text.size()), kExtText);
  if (!in.take(header, h) || !in.take(text.data(), text.size()) || !hold_weakly(entry, at)) return false;
  entry.spans[at] = static_cast<std::uint32_t>(entry.nodes.size() - at) | kCheckedSpan;
  // Writing the repr takes one recursion level more.
  entry.height = std::max(entry.height, level + 1);
  return true;
}

bool KeptValues::add_node(Entry& entry, PyObject* value, std::uint32_t tuple_depth, std::uint32_t level,
                          Written& in, LeafFacts& facts) {
  if (entry.nodes.size() >= kMaxValueNodes) return false;
  const std::size_t at = entry.nodes.size();
  entry.nodes.push_back(Py_NewRef(value));
  entry.spans.push_back(1);
  entry.sizes.push_back(0);
  PyTypeObject* type = Py_TYPE(value);
  const bool list = type == &PyList_Type;
  const bool dict = type == &PyDict_Type;
  // A tuple subclass written as a tuple: known by its address, its facts checked at every match.
  const bool subclass = !list && !dict && type != &PyTuple_Type && PyTuple_Check(value) &&
                        tuple_written_as_stored(value, facts);
  if (!list && !dict && type != &PyTuple_Type && !subclass) {
    return take_plain_leaf(value, head_, in) || add_repr_leaf(entry, at, value, level, in, facts);
  }
  if (level >= kMaxHeight) return false;
  if (!list && !dict && tuple_depth >= kMaxTupleDepth) return false;
  entry.height = std::max(entry.height, level + 1);
  const bool counted = (list || dict) && tuple_depth == 0;
  if (counted) ++entry.next_first;
  bool frozen = !list && !dict;
  bool leaves = true;  // every item cannot change
  // Holding it could keep alive what the program could see die: a list or dict may come to hold
  // anything, a tuple subclass holds its instance dict, and so does whatever holds one of them or
  // a checked leaf.
  bool unheld = subclass || list || dict;
  auto add = [&](PyObject* item, std::uint32_t depth) {
    const std::size_t before = entry.nodes.size();
    if (!add_node(entry, item, depth, level + 1, in, facts)) return false;
    const std::uint32_t span = entry.spans[before];
    leaves = leaves && span != 0 && (span & (kWatchedSpan | kCheckedSpan | kUnheldSpan)) == 0;
    frozen = frozen && leaves;
    unheld = unheld || (span & (kCheckedSpan | kUnheldSpan)) != 0;
    return true;
  };
  // A tuple is an extension value around its items' array: its header, read here, is checked once
  // the length of what it holds is known.
  const std::uint8_t* const ext = in.at;
  const std::size_t ext_header = list || dict ? 0 : ext_header_at(in);
  if (!list && !dict && ext_header == 0) return false;
  in.at += ext_header;
  const std::uint8_t* const body = in.at;
  head_.clear();
  if (dict) {
    mp::write_map_header(head_, static_cast<std::uint32_t>(PyDict_GET_SIZE(value)));
  } else {
    mp::write_array_header(head_, static_cast<std::uint32_t>(Py_SIZE(value)));
  }
  if (!in.take(head_.data(), head_.size())) return false;
  if (dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (!add(key, tuple_depth) || !add(item, tuple_depth)) return false;
    }
  } else {
    // A list's items, or a tuple's one tuple deeper, stored alike.
    PyObject* const* const items = PySequence_Fast_ITEMS(value);
    const Py_ssize_t n = Py_SIZE(value);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!add(items[i], list ? tuple_depth : tuple_depth + 1)) return false;
    }
  }
  std::uint8_t header[6];
  if (!list && !dict &&
      (mp::put_ext_header(header, static_cast<std::uint32_t>(in.at - body), kExtTuple) != ext_header ||
       std::memcmp(header, ext, ext_header) != 0)) {
    return false;
  }
  const Py_ssize_t size = dict ? PyDict_GET_SIZE(value) : Py_SIZE(value);
  entry.sizes[at] = static_cast<std::uint32_t>(size);
  const auto subtree = static_cast<std::uint32_t>(entry.nodes.size() - at);
  if (unheld) {
    // Known by its address and kind, its items walked at every match. The value being kept holds it.
    Py_DECREF(value);
    entry.spans[at] = kUnheldSpan | unheld_kind(type);
  } else {
    entry.spans[at] = frozen ? subtree : 0;
  }
  if (dict && leaves && watched_ < kMaxWatchedDicts) {
    // Read before the watch starts and with nothing run since its items were: the count it starts
    // from is the dict as written.
    if (repr_reuse::DictWatchRef watch = repr_reuse::DictWatchRef::watch(value)) {
      const std::uint64_t seen = watch.changes();
      entry.watched.push_back(WatchedDict{static_cast<std::uint32_t>(at), seen, std::move(watch)});
      entry.spans[at] = subtree | kWatchedSpan | kUnheldSpan;
      ++watched_;
    }
  }
  if (list || dict) {
    const bool eligible = size >= 2;
    // A container met twice would be written as a back-reference once the rule tracks: such a
    // value's bytes depend on where it is written.
    if (counted && eligible && !entry.eligible.insert(value).second) return false;
    if (counted) entry.counted.push_back(Counted{value, entry.next_first - 1, eligible});
  }
  return true;
}

std::size_t KeptValues::add_item(Entry& entry, PyObject* value, std::string_view written, LeafFacts& facts) {
  const std::size_t nodes = entry.nodes.size();
  const std::size_t counted = entry.counted.size();
  const std::uint32_t first = entry.next_first;
  const auto* data = reinterpret_cast<const std::uint8_t*>(written.data());
  Written in{data, data + written.size()};
  if (add_node(entry, value, 0, entry.is_list ? 1 : 0, in, facts)) {
    const auto length = static_cast<std::size_t>(in.at - data);
    entry.item_nodes.push_back(static_cast<std::uint32_t>(entry.nodes.size()));
    entry.item_counted.push_back(static_cast<std::uint32_t>(entry.counted.size()));
    entry.item_first.push_back(entry.next_first);
    entry.bytes.append(written.substr(0, length));
    entry.item_bytes.push_back(static_cast<std::uint32_t>(entry.bytes.size()));
    return length;
  }
  // Back to what the entry held before the item.
  drop_nodes(entry, nodes, counted, first);
  return 0;
}

void KeptValues::drop_nodes(Entry& entry, std::size_t nodes, std::size_t counted, std::uint32_t first) noexcept {
  for (std::size_t i = counted; i < entry.counted.size(); ++i) {
    if (entry.counted[i].eligible) entry.eligible.erase(entry.counted[i].object);
  }
  entry.counted.resize(counted);
  while (!entry.watched.empty() && entry.watched.back().node >= nodes) {
    entry.watched.pop_back();
    --watched_;
  }
  for (std::size_t i = nodes; i < entry.nodes.size(); ++i) {
    if ((entry.spans[i] & kUnheldSpan) == 0) dropped_.push_back(entry.nodes[i]);
  }
  entry.nodes.resize(nodes);
  entry.spans.resize(nodes);
  entry.sizes.resize(nodes);
  entry.next_first = first;
}

void KeptValues::truncate(Entry& entry, std::size_t from) noexcept {
  if (from >= entry.items()) return;
  nodes_ -= entry.nodes.size() - entry.item_nodes[from];
  bytes_ -= entry.bytes.size() - entry.item_bytes[from];
  drop_nodes(entry, entry.item_nodes[from], entry.item_counted[from], entry.item_first[from]);
  entry.bytes.resize(entry.item_bytes[from]);
  entry.item_nodes.resize(from + 1);
  entry.item_bytes.resize(from + 1);
  entry.item_counted.resize(from + 1);
  entry.item_first.resize(from + 1);
}

void KeptValues::drop(PyObject* value) noexcept {
  auto it = entries_.find(value);
  if (it == entries_.end()) return;
  truncate(*it->second, 0);
  if (it->second->holds_object) dropped_.push_back(it->second->object);
  entries_.erase(it);
}

void KeptValues::make_room(std::size_t nodes, std::size_t bytes, const Entry* keep) noexcept {
  // Entries in the order they were made; one used since it was last passed gets another round.
  std::size_t passed = 0;
  while (!order_.empty() && (nodes_ + nodes > kMaxNodes || bytes_ + bytes > kMaxBytes ||
                             entries_.size() >= kMaxEntries)) {
    const void* address = order_.front();
    order_.pop_front();
    auto it = entries_.find(address);
    if (it == entries_.end()) continue;  // dropped meanwhile
    Entry& entry = *it->second;
    if (&entry == keep || (entry.used > entry.passed && passed++ < 2 * order_.size())) {
      entry.passed = clock_;
      order_.push_back(address);
      continue;
    }
    drop(entry.object);
  }
}

void KeptValues::keep(PyObject* value, std::string_view bytes, LeafFacts& facts) {
  drop(value);
  auto entry = std::make_unique<Entry>();
  Entry& e = *entry;
  e.object = Py_NewRef(value);
  e.is_list = PyList_CheckExact(value);
  bool whole = true;
  if (e.is_list) {
    // The list itself is the first container entered; its items' bytes follow its header.
    e.next_first = 1;
    e.item_first.push_back(1);
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(value));
    std::size_t at = n < 16 ? 1 : n < 65536 ? 3 : 5;  // the array header
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t length =
          add_item(e, PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i)), bytes.substr(std::min(at, bytes.size())),
                   facts);
      if (length == 0) {
        // An item of another kind, or one changed since it was written: writing it may have run
        // Python code, and a list is kept whole or not at all.
        whole = false;
        break;
      }
      at += length;
    }
  } else {
    e.item_first.push_back(0);
    whole = add_item(e, value, bytes, facts) == bytes.size();
  }
  if (!whole || e.items() == 0 || e.nodes.size() > kMaxNodes / 4 || e.bytes.size() > kMaxBytes / 4) {
    if (!whole) refuse(value);
    drop_nodes(e, 0, 0, 0);
    dropped_.push_back(e.object);
    return;
  }
  if (e.is_list || (e.spans[0] & kUnheldSpan) != 0) {
    // A list may come to hold anything, and a dict or tuple not held as a node must not be held as
    // the value: it is known by its address from now on.
    dropped_.push_back(e.object);
    e.holds_object = false;
  }
  make_room(e.nodes.size(), e.bytes.size(), nullptr);
  nodes_ += e.nodes.size();
  bytes_ += e.bytes.size();
  e.used = e.passed = ++clock_;
  entries_.emplace(value, std::move(entry));
  if (order_.size() >= 4 * kMaxEntries) {
    // Addresses of entries dropped since they were made: gone.
    order_.clear();
    for (const auto& kept : entries_) order_.push_back(kept.first);
  } else {
    order_.push_back(value);
  }
}

void KeptValues::extend(Entry& entry, std::size_t from, std::span<PyObject* const> items, std::string_view bytes,
                        std::span<const std::uint32_t> item_ends, LeafFacts& facts) {
  truncate(entry, from);
  const std::size_t nodes = entry.nodes.size();
  const std::size_t kept_bytes = entry.bytes.size();
  std::uint32_t start = 0;
  for (std::size_t j = 0; j < item_ends.size(); ++j) {
    // No larger than a new entry may be (`keep`): an entry alone always fits the thread's limits,
    // so making room for it below ends.
    if (entry.nodes.size() > kMaxNodes / 4 || entry.bytes.size() + (item_ends[j] - start) > kMaxBytes / 4) break;
    const std::string_view item = bytes.substr(start, item_ends[j] - start);
    if (add_item(entry, items[j], item, facts) != item.size()) break;
    start = item_ends[j];
  }
  nodes_ += entry.nodes.size() - nodes;
  bytes_ += entry.bytes.size() - kept_bytes;
  if (entry.items() != from + item_ends.size()) {
    // An item of another kind was written, which may have run Python code and changed the items
    // before it: none of the new ones is kept.
    truncate(entry, from);
  }
  make_room(0, 0, &entry);
}

}  // namespace tarn
