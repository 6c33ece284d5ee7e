// The module's one interpreter dict watcher. An interpreter has only a few dict watchers for every
// tool in the process, so every part of this module that watches dicts shares this one: each
// subscribes once with a plain function, and a dict it watches sends that function every event
// on the dict (a key added, changed or deleted, a clear, a clone into it, its death), with the
// pointer the subscriber gave when it started watching. A dict watched by several subscribers is
// watched once; its events reach them in the order they subscribed. A dict's death ends every
// watch of it.
//
// Everything here runs with the interpreter lock held (dict events only happen under it), which
// orders every access.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarn {

// One event on a dict the subscriber watches, with the subscriber's pointer for that dict. Runs
// inside the interpreter's dict operations: no Python code, no error, no watching or unwatching.
using DictEventHandler = void (*)(void* data, PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept;

class DictSubscriber {
 public:
  // Eight subscribers fit (the module has three); one more than that watches nothing.
  explicit DictSubscriber(DictEventHandler on_event) noexcept;
  DictSubscriber(const DictSubscriber&) = delete;
  DictSubscriber& operator=(const DictSubscriber&) = delete;

  // Starts watching a dict, or gives an already watched one the new pointer. False when this
  // interpreter has no dict watcher for us, or the interpreter refuses (its error cleared).
  bool watch(PyObject* dict, void* data) noexcept;
  // Stops watching it (nothing when it is not watched).
  void unwatch(PyObject* dict) noexcept;
  // The pointer given for a dict watched now, or null.
  void* data_of(PyObject* dict) const noexcept;
  // The dicts watched now.
  std::size_t watched() const noexcept;

 private:
  int slot_;  // -1: no room
};

}  // namespace tarn
