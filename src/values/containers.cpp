// Exact dicts and lists: the inert prefix is written straight from the container with no Python
// code running; whatever follows the first non-inert entry is snapshotted (strong references)
// before any of it is encoded, so code run by an item can neither free nor shift what is still to
// be written, and the header's count always matches. Also the shared-reference rule.
#include "values/containers.hpp"

#include "values/encoder.hpp"

namespace tarn {

bool SharedReferences::write_reference(PyObject* container, ByteBuf& buffer) {
  if (!table_) {
    count_containers(1);
    return false;
  }
  auto it = table_->ordinals.find(container);
  if (it == table_->ordinals.end()) return false;
  const std::uint64_t distance = table_->completed - 1 - it->second;
  if (distance > UINT32_MAX) return false;
  mp::write_ext_u32(buffer, kExtSharedRef, static_cast<std::uint32_t>(distance));
  return true;
}

void SharedReferences::record_completed(PyObject* container, bool eligible) {
  const std::uint64_t ordinal = table_->completed++;
  if (!eligible || table_->ordinals.size() >= Table::kMaxAddresses) return;
  table_->kept.push_back(Ref::incref(container));
  table_->ordinals.insert_or_assign(container, ordinal);
}

bool NativeMsgpackEncoder::pack_snapshot_from(std::size_t base, ByteBuf& buffer, std::int32_t depth) {
  bool ok = true;
  for (std::size_t j = base; ok && j < snapshot_.size(); ++j) {
    ok = pack(snapshot_[j], buffer, depth) && ((j - base) % 256 != 255 || budget_ok(buffer, 0));
  }
  snapshot_.release_from(base);
  return ok;
}

bool NativeMsgpackEncoder::pack_dict_items(PyObject* dict, ByteBuf& buffer, std::int32_t depth) {
  const auto n = static_cast<std::uint64_t>(PyDict_GET_SIZE(dict));
  if (n > UINT32_MAX) return fail_with(PyExc_ValueError, "dict is too large");
  mp::write_map_header(buffer, static_cast<std::uint32_t>(n));
  const std::size_t base = snapshot_.size();
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* val;
  // The inert prefix; from the first entry of another kind on, the rest is snapshotted.
  for (std::uint64_t count = 0; depth >= 0;) {
    const Py_ssize_t before = pos;
    if (!PyDict_Next(dict, &pos, &key, &val)) return true;
    bool inert;
    if (!pack_inert(key, buffer, inert)) return false;
    if (!inert) {
      pos = before;
      break;
    }
    if (!pack_inert(val, buffer, inert)) return false;
    if (!inert) {
      snapshot_.push(val);
      break;
    }
    if (++count % 256 == 0 && !budget_ok(buffer, 0)) return false;
  }
  while (PyDict_Next(dict, &pos, &key, &val)) {
    snapshot_.push(key);
    snapshot_.push(val);
  }
  return pack_snapshot_from(base, buffer, depth);
}

bool NativeMsgpackEncoder::pack_list_items(PyObject* list, ByteBuf& buffer, std::int32_t depth) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (static_cast<std::uint64_t>(n) > UINT32_MAX) return fail_with(PyExc_ValueError, "list is too large");
  mp::write_array_header(buffer, static_cast<std::uint32_t>(n));
  // The inert prefix; from the first item of another kind on, the rest is snapshotted.
  Py_ssize_t index = 0;
  for (; depth >= 0 && index < n; ++index) {
    bool inert;
    if (!pack_inert(PyList_GET_ITEM(list, index), buffer, inert)) return false;
    if (!inert) break;
    if (index % 256 == 255 && !budget_ok(buffer, 0)) return false;
  }
  if (index == n) return true;
  const std::size_t base = snapshot_.size();
  for (Py_ssize_t i = index; i < n; ++i) snapshot_.push(PyList_GET_ITEM(list, i));
  return pack_snapshot_from(base, buffer, depth);
}

bool NativeMsgpackEncoder::nested_body(PyObject* container, ByteBuf& buffer, std::int32_t depth, bool is_dict) {
  const bool careful = careful_.on();
  if (careful) {
    if (careful_.holds(container)) {
      careful_.count_marker();
      return write_ext(buffer, kExtText, is_dict ? "{...}" : "[...]");
    }
    careful_.push(container);
  }
  const std::uint64_t markers_before = careful_.markers();
  const bool ok = in_container_guard([&] {
    return is_dict ? pack_dict_items(container, buffer, depth) : pack_list_items(container, buffer, depth);
  });
  if (careful) careful_.pop();
  if (ok && extension_depth_ == 0 && shared_.tracking()) {
    // Its size when done: code run by an item may have resized it.
    const Py_ssize_t len = is_dict ? PyDict_GET_SIZE(container) : PyList_GET_SIZE(container);
    shared_.record_completed(container, len >= 2 && !shared_.in_dict_copy() && careful_.markers() == markers_before);
  }
  return ok;
}

bool NativeMsgpackEncoder::pack_container(PyObject* value, ByteBuf& buffer, std::int32_t depth, bool is_dict) {
  if (shares_references() && shared_.write_reference(value, buffer)) return true;
  const auto len = static_cast<std::uint64_t>(is_dict ? PyDict_GET_SIZE(value) : PyList_GET_SIZE(value));
  // A dict's entries are two values each.
  if (!budget_ok(buffer, is_dict ? 2 * len : len)) return false;
  return nested_body(value, buffer, depth, is_dict);
}

// A dict-subclass instance, already copied with dict(v). Deep instances are tracked on the
// careful stack so one that contains itself fails fast into the careful retry instead of
// recursing until the nesting limit.
bool NativeMsgpackEncoder::pack_dict_copy(PyObject* instance, PyObject* copy, ByteBuf& buffer, std::int32_t depth) {
  const auto size = 2 * static_cast<std::uint64_t>(PyDict_GET_SIZE(copy));
  const bool tracked = careful_.on() || depth <= static_cast<std::int32_t>(state_.nesting_limit) - 8;
  if (tracked) {
    if (!careful_.on() && careful_.holds(instance)) return fail_with(PyExc_ValueError, "recursion limit exceeded.");
    careful_.push(instance);
  }
  // The copy is new to this value: never kept for shared references (`in_dict_copy`).
  shared_.enter_dict_copy();
  const bool ok = budget_ok(buffer, size) && nested_body(copy, buffer, depth, true);
  shared_.leave_dict_copy();
  if (tracked) careful_.pop();
  return ok;
}

// A frame's locals, as `pack` would write the exact dict holding these entries: the same budget
// tests at the same points, the same recursion guard, the same count toward shared-reference
// tracking. The dict would be new to this record, so no value can refer to it and it needs no
// place in the shared-reference table or on the careful stack.
bool NativeMsgpackEncoder::pack_locals(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer,
                                       std::int32_t depth) {
  if (depth < 0) return fail_with(PyExc_ValueError, "recursion limit exceeded.");
  if (shares_references() && !shared_.tracking()) shared_.count_containers(1);
  if (!budget_ok(buffer, 2 * static_cast<std::uint64_t>(count))) return false;
  // Each local's value is at the top of the record's value.
  const std::int32_t top = std::exchange(keep_depth_, depth - 1);
  const bool ok = in_container_guard([&] { return pack_locals_items(entries, count, buffer, depth - 1); });
  keep_depth_ = top;
  return ok;
}

bool NativeMsgpackEncoder::pack_locals_items(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer,
                                             std::int32_t depth) {
  mp::write_map_header(buffer, static_cast<std::uint32_t>(count));
  if (count == 0) return true;
  if (depth < 0) return fail_with(PyExc_ValueError, "recursion limit exceeded.");
  auto write_key = [&](const LocalsEntry& e) {
    if (!budget_ok(buffer, e.key_payload)) return false;
    buffer.append(e.key, e.key_len);
    return true;
  };
  // The inert prefix, written with no Python code running.
  std::size_t i = 0;
  for (std::uint64_t pairs = 0; i < count; ++i) {
    if (!write_key(entries[i])) return false;
    bool inert;
    if (!pack_inert(entries[i].value, buffer, inert)) return false;
    if (!inert) break;
    if (++pairs % 256 == 0 && !budget_ok(buffer, 0)) return false;
  }
  if (i == count) return true;
  // The rest, item by item: the value met first, then each key and value after it.
  std::size_t item = 0;
  auto after_item = [&] { return item++ % 256 != 255 || budget_ok(buffer, 0); };
  if (!pack(entries[i].value, buffer, depth) || !after_item()) return false;
  for (++i; i < count; ++i) {
    if (!write_key(entries[i]) || !after_item()) return false;
    if (!pack(entries[i].value, buffer, depth) || !after_item()) return false;
  }
  return true;
}

EncodeResult NativeMsgpackEncoder::encode_locals_fully(const LocalsEntry* entries, std::size_t count,
                                                       ByteBuf& buffer) {
  return encode_with(buffer, &PyDict_Type,
                     [&](std::int32_t depth) { return pack_locals(entries, count, buffer, depth); });
}

bool NativeMsgpackEncoder::write_locals_entries(const LocalsEntry* entries, std::size_t count, ByteBuf& buffer) {
  mp::write_map_header(buffer, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    buffer.append(entries[i].key, entries[i].key_len);  // what encode_unbudgeted writes for the name
    if (!encode_value(entries[i].value, buffer).ok) return false;
  }
  return true;
}

}  // namespace tarn
