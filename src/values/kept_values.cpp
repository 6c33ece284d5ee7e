#include "values/kept_values.hpp"

#include <algorithm>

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

// The length of the extension header `in` holds next, or 0 when it holds none.
std::size_t ext_header_at(const KeptValues::Written& in) noexcept {
  if (in.at == in.end) return 0;
  const std::uint8_t b = *in.at;
  const std::size_t h = b >= 0xd4 && b <= 0xd8 ? 2 : b == 0xc7 ? 3 : b == 0xc8 ? 4 : b == 0xc9 ? 6 : 0;
  return static_cast<std::size_t>(in.end - in.at) >= h ? h : 0;
}

}  // namespace

KeptValues::~KeptValues() {
  for (auto& [address, entry] : entries_) truncate(*entry, 0), dropped_.push_back(entry->object);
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

std::size_t KeptValues::unchanged_items(Entry& entry, PyObject* value) noexcept {
  const PyObject* const* const nodes_begin = entry.nodes.data();
  const PyObject* const* node = nodes_begin;
  const PyObject* const* const nodes_end = node + entry.nodes.size();
  const std::uint32_t* span = entry.spans.data();
  const std::uint32_t* size = entry.sizes.data();
  // Watched dicts come in the order of their nodes, as the nodes are met.
  WatchedDict* watched = entry.watched.data();
  // One node and what is below it, as the value holds it now.
  auto matches = [&](auto& self, PyObject* v) -> bool {
    if (node == nodes_end || v != *node) return false;
    WatchedDict* watch = nullptr;
    if (std::uint32_t n = *span; n != 0) {
      if ((n & kWatchedSpan) != 0) {
        const auto at = static_cast<std::uint32_t>(node - nodes_begin);
        while (watched->node < at) ++watched;
        watch = watched;
        n &= ~kWatchedSpan;
      }
      if (watch == nullptr || watch->watch.unchanged_since(watch->seen)) {
        node += n;
        span += n;
        size += n;
        return true;
      }
    }
    const std::uint32_t had = *size;
    ++node;
    ++span;
    ++size;
    PyTypeObject* type = Py_TYPE(v);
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
    const Py_ssize_t n = Py_SIZE(v);
    if (type == &PyList_Type && static_cast<std::size_t>(n) != had) return false;
    PyObject* const* const items = PySequence_Fast_ITEMS(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!self(self, items[i])) return false;
    }
    return true;
  };
  std::size_t same = 0;
  if (entry.is_list) {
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

bool KeptValues::add_node(Entry& entry, PyObject* value, std::uint32_t tuple_depth, std::uint32_t level,
                          Written& in) {
  if (entry.nodes.size() >= kMaxValueNodes) return false;
  const std::size_t at = entry.nodes.size();
  entry.nodes.push_back(Py_NewRef(value));
  entry.spans.push_back(1);
  entry.sizes.push_back(0);
  PyTypeObject* type = Py_TYPE(value);
  const bool list = type == &PyList_Type;
  const bool dict = type == &PyDict_Type;
  if (!list && !dict && type != &PyTuple_Type) return take_plain_leaf(value, head_, in);
  if (level >= kMaxHeight) return false;
  if (!list && !dict && tuple_depth >= kMaxTupleDepth) return false;
  entry.height = std::max(entry.height, level + 1);
  const bool counted = (list || dict) && tuple_depth == 0;
  if (counted) ++entry.next_first;
  bool frozen = !list && !dict;
  bool leaves = true;  // every item cannot change
  auto add = [&](PyObject* item, std::uint32_t depth) {
    const std::size_t before = entry.nodes.size();
    if (!add_node(entry, item, depth, level + 1, in)) return false;
    const std::uint32_t span = entry.spans[before];
    leaves = leaves && span != 0 && (span & kWatchedSpan) == 0;
    frozen = frozen && leaves;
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
  const auto subtree = static_cast<std::uint32_t>(entry.nodes.size() - at);
  entry.spans[at] = frozen ? subtree : 0;
  if (dict && leaves && watched_ < kMaxWatchedDicts) {
    // Read before the watch starts and with nothing run since its items were: the count it starts
    // from is the dict as written.
    if (repr_reuse::DictWatchRef watch = repr_reuse::DictWatchRef::watch(value)) {
      const std::uint64_t seen = watch.changes();
      entry.watched.push_back(WatchedDict{static_cast<std::uint32_t>(at), seen, std::move(watch)});
      entry.spans[at] = subtree | kWatchedSpan;
      ++watched_;
    }
  }
  if (list || dict) {
    const Py_ssize_t size = list ? PyList_GET_SIZE(value) : PyDict_GET_SIZE(value);
    entry.sizes[at] = static_cast<std::uint32_t>(size);
    const bool eligible = size >= 2;
    // A container met twice would be written as a back-reference once the rule tracks: such a
    // value's bytes depend on where it is written.
    if (counted && eligible && !entry.eligible.insert(value).second) return false;
    if (counted) entry.counted.push_back(Counted{value, entry.next_first - 1, eligible});
  }
  return true;
}

std::size_t KeptValues::add_item(Entry& entry, PyObject* value, std::string_view written) {
  const std::size_t nodes = entry.nodes.size();
  const std::size_t counted = entry.counted.size();
  const std::uint32_t first = entry.next_first;
  const auto* data = reinterpret_cast<const std::uint8_t*>(written.data());
  Written in{data, data + written.size()};
  if (add_node(entry, value, 0, entry.is_list ? 1 : 0, in)) {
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
  for (std::size_t i = nodes; i < entry.nodes.size(); ++i) dropped_.push_back(entry.nodes[i]);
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
  dropped_.push_back(it->second->object);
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

void KeptValues::keep(PyObject* value, std::string_view bytes) {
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
          add_item(e, PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i)), bytes.substr(std::min(at, bytes.size())));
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
    whole = add_item(e, value, bytes) == bytes.size();
  }
  if (!whole || e.items() == 0 || e.nodes.size() > kMaxNodes / 4 || e.bytes.size() > kMaxBytes / 4) {
    if (!whole) refuse(value);
    drop_nodes(e, 0, 0, 0);
    dropped_.push_back(e.object);
    return;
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
                        std::span<const std::uint32_t> item_ends) {
  truncate(entry, from);
  const std::size_t nodes = entry.nodes.size();
  const std::size_t kept_bytes = entry.bytes.size();
  std::uint32_t start = 0;
  for (std::size_t j = 0; j < item_ends.size(); ++j) {
    // No larger than a new entry may be (`keep`): an entry alone always fits the thread's limits,
    // so making room for it below ends.
    if (entry.nodes.size() > kMaxNodes / 4 || entry.bytes.size() + (item_ends[j] - start) > kMaxBytes / 4) break;
    const std::string_view item = bytes.substr(start, item_ends[j] - start);
    if (add_item(entry, items[j], item) != item.size()) break;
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
