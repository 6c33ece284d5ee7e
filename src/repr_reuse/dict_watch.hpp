// Watched dicts: module globals, builtins, class and thread-state dicts whose entries cached reprs
// depend on, watched through the module's one dict watcher (binding/dict_watcher.hpp); every event
// on a watched dict (a key added, changed or deleted, a clear, a clone into it, its death) moves
// that dict's change count.
// A check that found the count where it was when its lookup last held knows the lookup would give
// the same answer, without making it.
//
// A dict is watched while some `DictWatchRef` refers to it, and unwatched when the last one goes or
// as soon as it dies. Everything here runs with the interpreter lock held (dict events only happen
// under it), which orders every access.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace tarn::repr_reuse {

struct DictWatch {
  PyObject* dict;             // identity only; no reference held
  std::uint64_t changes = 0;  // moved by every event on the dict
  bool watching = true;       // false once the dict died
  std::uint32_t refs = 0;
};

// An owned reference to the watch of one dict; empty when the dict cannot be watched.
class DictWatchRef {
 public:
  DictWatchRef() noexcept = default;
  DictWatchRef(DictWatchRef&& other) noexcept : watch_(std::exchange(other.watch_, nullptr)) {}
  DictWatchRef& operator=(DictWatchRef other) noexcept {
    std::swap(watch_, other.watch_);
    return *this;
  }
  ~DictWatchRef() {
    if (watch_ != nullptr) release();
  }

  // Watches an exact dict (idempotent); empty when it is not one, when this interpreter has no
  // watcher to spare, or when the interpreter refuses (its error cleared).
  static DictWatchRef watch(PyObject* dict) noexcept;

  explicit operator bool() const noexcept { return watch_ != nullptr; }
  // The dict's change count now (the caller reads it before a lookup it then remembers).
  std::uint64_t changes() const noexcept { return watch_->changes; }
  // Nothing happened to the dict since its count was `seen`, and it still lives.
  bool unchanged_since(std::uint64_t seen) const noexcept {
    return watch_ != nullptr && watch_->watching && watch_->changes == seen;
  }

 private:
  void release() noexcept;

  DictWatch* watch_ = nullptr;
};

// Dicts watched now (for tests).
std::size_t watched_dicts() noexcept;

}  // namespace tarn::repr_reuse
