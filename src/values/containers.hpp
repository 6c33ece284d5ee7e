// What the dict and list paths (containers.cpp) keep while a value is encoded: the items still to
// be written, and the shared-reference rule's table.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "msgpack/buffer.hpp"

namespace tarn {

// Strong references to the items of the dicts and lists being written that are still to be
// written, taken before any of them is encoded, so code run by an item can neither free nor shift
// what follows it. One stack for all nesting levels: a level pushes above the size it found (its
// base) and releases back down to it, so the indices below stay valid.
class ItemSnapshot {
 public:
  ItemSnapshot() = default;
  ItemSnapshot(const ItemSnapshot&) = delete;
  ItemSnapshot& operator=(const ItemSnapshot&) = delete;
  ~ItemSnapshot() { release_from(0); }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  PyObject* operator[](std::size_t i) const noexcept { return items_[i]; }
  PyObject* const* data() const noexcept { return items_.data(); }
  // Keeps a reference to `item`.
  void push(PyObject* item) { items_.push_back(Py_NewRef(item)); }
  // Releases the items from `base` on, last first (which may run Python code).
  void release_from(std::size_t base) noexcept {
    while (items_.size() > base) {
      PyObject* o = items_.back();
      items_.pop_back();
      Py_DECREF(o);
    }
  }

 private:
  boost::container::small_vector<PyObject*, 16> items_;  // each owned
};

// The shared-reference rule of one encoded value: exact dicts and lists are counted as they are
// entered, and from the 1,024th on each one completed is kept by its address, so that one met
// again is written as a back-reference (extension 11) to the ordinal of its first completion.
// Containers inside an extension's items or a dict copy take no part (the caller tells the first;
// the dict copies being written are counted here).
class SharedReferences {
 public:
  // The container whose count starts the table.
  static constexpr std::uint32_t kTrackingStart = 1024;

  // Whether completed containers are being kept.
  bool tracking() const noexcept { return table_ != nullptr; }
  // Containers counted before the table started.
  std::uint32_t counted() const noexcept { return count_; }
  // `n` containers entered one after another before the table started: counted until the 1,024th
  // starts it (containers entered once it has started are not counted).
  void count_containers(std::uint32_t n) {
    if (table_ || n == 0) return;
    if (count_ + n >= kTrackingStart) {
      count_ = kTrackingStart;
      table_ = std::make_unique<Table>();
    } else {
      count_ += n;
    }
  }
  // Writes `container` as a back-reference when it was completed before: true. Before the table
  // starts, counts it instead (false).
  bool write_reference(PyObject* container, ByteBuf& buffer);
  // Keeps `container`, completed, when `eligible` and the table has room; its ordinal counts
  // either way. Only while tracking.
  void record_completed(PyObject* container, bool eligible);
  // Drops the table, releasing its references, and the count (after each pass).
  void release() noexcept {
    table_.reset();
    count_ = 0;
  }

  // A dict subclass's copy being written: what is inside it is never kept (the copy is new to
  // this value).
  bool in_dict_copy() const noexcept { return dict_copies_ != 0; }
  void enter_dict_copy() noexcept { ++dict_copies_; }
  void leave_dict_copy() noexcept { --dict_copies_; }
  // Forgets dict copies an interrupted encode did not leave.
  void forget_dict_copies() noexcept { dict_copies_ = 0; }

  // Nothing kept and no dict copy open.
  bool idle() const noexcept { return !table_ && dict_copies_ == 0; }

 private:
  struct Table {
    static constexpr std::size_t kMaxAddresses = std::size_t{1} << 18;

    // One reference per recorded container, so no recorded address is reused while the table lives.
    std::vector<Ref> kept;
    boost::unordered_flat_map<const void*, std::uint64_t, PtrHash> ordinals;
    std::uint64_t completed = 0;
  };

  std::uint32_t count_ = 0;  // containers entered before the table started
  std::int32_t dict_copies_ = 0;
  std::unique_ptr<Table> table_;
};

}  // namespace tarn
