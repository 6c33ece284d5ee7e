#include "binding/dict_watcher.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

namespace tarn {
namespace {

constexpr int kMaxSubscribers = 4;

// A watched dict: which subscribers watch it, and the pointer each gave.
struct WatchedDict {
  std::uint8_t subscribers = 0;  // one bit per subscriber
  std::array<void*, kMaxSubscribers> data{};
};

// The one watcher, its subscribers and the dicts it watches now (by address).
struct DictWatcher {
  int id = -1;                                // the interpreter's id for the watcher; -1 before
  bool unavailable = false;                   // the interpreter had no watcher to spare
  PyInterpreterState* interpreter = nullptr;  // the one the watcher belongs to
  std::atomic<int> subscribed{0};
  std::array<DictEventHandler, kMaxSubscribers> handlers{};
  std::array<std::size_t, kMaxSubscribers> counts{};  // dicts watched by each subscriber
  boost::unordered_flat_map<std::uintptr_t, WatchedDict, PtrHash> dicts;
};

DictWatcher& watcher() noexcept {
  static DictWatcher* const w = new DictWatcher();  // never released: dicts die while the process exits
  return *w;
}

std::uintptr_t address(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

// Runs inside the interpreter's dict operations: no Python code, no error.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
  DictWatcher& w = watcher();
  auto it = w.dicts.find(address(dict));
  if (it == w.dicts.end()) return 0;
  const WatchedDict& watched = it->second;
  for (unsigned bits = watched.subscribers; bits != 0; bits &= bits - 1) {
    const int slot = std::countr_zero(bits);
    w.handlers[slot](watched.data[slot], event, dict, key);
  }
  if (event == PyDict_EVENT_DEALLOCATED) {
    for (unsigned bits = watched.subscribers; bits != 0; bits &= bits - 1) --w.counts[std::countr_zero(bits)];
    w.dicts.erase(it);
  }
  return 0;
}

}  // namespace

DictSubscriber::DictSubscriber(DictEventHandler on_event) noexcept {
  DictWatcher& w = watcher();
  slot_ = w.subscribed.fetch_add(1, std::memory_order_relaxed);
  if (slot_ >= kMaxSubscribers) {
    slot_ = -1;
    return;
  }
  w.handlers[slot_] = on_event;
}

bool DictSubscriber::watch(PyObject* dict, void* data) noexcept {
  if (slot_ < 0) return false;
  DictWatcher& w = watcher();
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (w.id < 0) {
    if (w.unavailable) return false;
    const int id = PyDict_AddWatcher(&on_dict_event);
    if (id < 0) {
      PyErr_Clear();
      w.unavailable = true;
      return false;
    }
    w.id = id;
    w.interpreter = interpreter;
  }
  if (interpreter != w.interpreter) return false;
  try {
    auto [it, inserted] = w.dicts.try_emplace(address(dict));
    if (inserted && PyDict_Watch(w.id, dict) < 0) {
      PyErr_Clear();
      w.dicts.erase(it);
      return false;
    }
    WatchedDict& watched = it->second;
    const unsigned bit = 1u << slot_;
    if ((watched.subscribers & bit) == 0) {
      watched.subscribers |= bit;
      ++w.counts[slot_];
    }
    watched.data[slot_] = data;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void DictSubscriber::unwatch(PyObject* dict) noexcept {
  if (slot_ < 0) return;
  DictWatcher& w = watcher();
  auto it = w.dicts.find(address(dict));
  const unsigned bit = 1u << slot_;
  if (it == w.dicts.end() || (it->second.subscribers & bit) == 0) return;
  it->second.subscribers &= ~bit;
  it->second.data[slot_] = nullptr;
  --w.counts[slot_];
  if (it->second.subscribers != 0) return;
  w.dicts.erase(it);
  // The last watch goes with the interpreter lock held (guards and caches are released under
  // it); an error pending meanwhile is kept.
  if (PyThreadState_GetUnchecked() != nullptr && PyInterpreterState_Get() == w.interpreter) {
    PyObject* pending = PyErr_GetRaisedException();
    if (PyDict_Unwatch(w.id, dict) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }
}

void* DictSubscriber::data_of(PyObject* dict) const noexcept {
  if (slot_ < 0) return nullptr;
  const DictWatcher& w = watcher();
  auto it = w.dicts.find(address(dict));
  if (it == w.dicts.end() || (it->second.subscribers & (1u << slot_)) == 0) return nullptr;
  return it->second.data[slot_];
}

std::size_t DictSubscriber::watched() const noexcept { return slot_ < 0 ? 0 : watcher().counts[slot_]; }

}  // namespace tarn
