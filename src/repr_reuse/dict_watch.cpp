#include "repr_reuse/dict_watch.hpp"

#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

namespace tarn::repr_reuse {
namespace {

// The one watcher and the dicts it watches now (by address).
struct Registry {
  int watcher = -1;                          // the interpreter's id for the watcher; -1 before
  bool unavailable = false;                  // the interpreter had no watcher to spare
  PyInterpreterState* interpreter = nullptr;  // the one the watcher belongs to
  boost::unordered_flat_map<std::uintptr_t, DictWatch*, PtrHash> watches;
};

Registry& registry() noexcept {
  static Registry* const all = new Registry();  // never released: dicts die while the process exits
  return *all;
}

std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

// Runs inside the interpreter's dict operations: no Python code, no error.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
  Registry& r = registry();
  auto it = r.watches.find(address(dict));
  if (it == r.watches.end()) return 0;
  DictWatch* watch = it->second;
  ++watch->changes;
  if (event == PyDict_EVENT_DEALLOCATED) {
    watch->watching = false;
    r.watches.erase(it);
  }
  return 0;
}

}  // namespace

DictWatchRef DictWatchRef::watch(PyObject* dict) noexcept {
  if (!PyDict_CheckExact(dict)) return {};
  Registry& r = registry();
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (r.watcher < 0) {
    if (r.unavailable) return {};
    const int id = PyDict_AddWatcher(on_dict_event);
    if (id < 0) {
      PyErr_Clear();
      r.unavailable = true;
      return {};
    }
    r.watcher = id;
    r.interpreter = interpreter;
  }
  if (interpreter != r.interpreter) return {};
  DictWatchRef ref;
  try {
    auto [it, inserted] = r.watches.try_emplace(address(dict), nullptr);
    if (inserted) {
      auto* watch = new (std::nothrow) DictWatch{dict};
      if (watch == nullptr || PyDict_Watch(r.watcher, dict) < 0) {
        PyErr_Clear();
        delete watch;
        r.watches.erase(it);
        return {};
      }
      it->second = watch;
    }
    ref.watch_ = it->second;
  } catch (const std::bad_alloc&) {
    return {};
  }
  ++ref.watch_->refs;
  return ref;
}

void DictWatchRef::release() noexcept {
  DictWatch* watch = std::exchange(watch_, nullptr);
  if (watch == nullptr || --watch->refs != 0) return;
  if (watch->watching) {
    Registry& r = registry();
    r.watches.erase(address(watch->dict));
    // The last reference goes with the interpreter lock held (guards and caches are released
    // under it); an error pending meanwhile is kept.
    if (PyThreadState_GetUnchecked() != nullptr && PyInterpreterState_Get() == r.interpreter) {
      PyObject* pending = PyErr_GetRaisedException();
      if (PyDict_Unwatch(r.watcher, watch->dict) < 0) PyErr_Clear();
      PyErr_SetRaisedException(pending);
    }
  }
  delete watch;
}

std::size_t watched_dicts() noexcept { return registry().watches.size(); }

}  // namespace tarn::repr_reuse
