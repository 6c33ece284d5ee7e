#include "binding/dict_watcher.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"

namespace tarn {
namespace {

constexpr int kMaxSubscribers = 8;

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
  boost::unordered_flat_map<std::uintptr_t, std::unique_ptr<WatchedDict>, PtrHash> dicts;
  // The dicts that had events lately, by address bits: a program storing into the same globals
  // again and again finds them here without a lookup. A slot names a dict of `dicts` (with its
  // entry) or none.
  struct Recent {
    std::uintptr_t dict = 0;
    WatchedDict* watched = nullptr;
  };
  std::array<Recent, 64> recent{};

  Recent& recent_slot(std::uintptr_t dict) noexcept { return recent[(dict >> 4) % recent.size()]; }

  WatchedDict* find(std::uintptr_t dict) noexcept {
    const Recent& slot = recent_slot(dict);
    return slot.dict == dict ? slot.watched : look_up(dict);
  }

  [[gnu::noinline]] WatchedDict* look_up(std::uintptr_t dict) noexcept {
    auto it = dicts.find(dict);
    if (it == dicts.end()) return nullptr;
    recent_slot(dict) = {dict, it->second.get()};
    return it->second.get();
  }

  void forget(std::uintptr_t dict) noexcept {
    Recent& slot = recent_slot(dict);
    if (slot.dict == dict) slot = {};
    dicts.erase(dict);
  }
};

DictWatcher& watcher() noexcept {
  static DictWatcher* const w = new DictWatcher();  // never released: dicts die while the process exits
  return *w;
}

// Set once the interpreter watcher is installed, before its first event.
DictWatcher* g_installed = nullptr;

// Every subscriber of the dict hears the event; a dict's death ends its watch.
[[gnu::noinline]] void dispatch(DictWatcher& w, PyDict_WatchEvent event, PyObject* dict, PyObject* key) noexcept {
  const WatchedDict* watched = w.find(address(dict));
  if (watched == nullptr) return;
  const unsigned subscribers = watched->subscribers;
  for (unsigned bits = subscribers; bits != 0; bits &= bits - 1) {
    const int slot = std::countr_zero(bits);
    w.handlers[slot](watched->data[slot], event, dict, key);
  }
  if (event == PyDict_EVENT_DEALLOCATED) {
    for (unsigned bits = subscribers; bits != 0; bits &= bits - 1) --w.counts[std::countr_zero(bits)];
    w.forget(address(dict));
  }
}

// Runs inside the interpreter's dict operations: no Python code, no error. Stores into a watched
// module's globals come here one after another: the usual case, a dict that had an event lately
// and one subscriber, goes straight to it.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
  DictWatcher& w = *g_installed;
  const DictWatcher::Recent& recent = w.recent_slot(address(dict));
  if (recent.dict == address(dict)) {
    const WatchedDict& watched = *recent.watched;
    const unsigned bits = watched.subscribers;
    if ((bits & (bits - 1)) == 0 && event != PyDict_EVENT_DEALLOCATED) {
      const int slot = std::countr_zero(bits);
      w.handlers[slot](watched.data[slot], event, dict, key);
      return 0;
    }
  }
  dispatch(w, event, dict, key);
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
    g_installed = &w;
  }
  if (interpreter != w.interpreter) return false;
  WatchedDict* watched = w.find(address(dict));
  if (watched == nullptr) {
    try {
      auto made = std::make_unique<WatchedDict>();
      watched = made.get();
      w.dicts.emplace(address(dict), std::move(made));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (PyDict_Watch(w.id, dict) < 0) {
      PyErr_Clear();
      w.forget(address(dict));
      return false;
    }
  }
  const unsigned bit = 1u << slot_;
  if ((watched->subscribers & bit) == 0) {
    watched->subscribers |= bit;
    ++w.counts[slot_];
  }
  watched->data[slot_] = data;
  return true;
}

void DictSubscriber::unwatch(PyObject* dict) noexcept {
  if (slot_ < 0) return;
  DictWatcher& w = watcher();
  WatchedDict* watched = w.find(address(dict));
  const unsigned bit = 1u << slot_;
  if (watched == nullptr || (watched->subscribers & bit) == 0) return;
  watched->subscribers &= ~bit;
  watched->data[slot_] = nullptr;
  --w.counts[slot_];
  if (watched->subscribers != 0) return;
  w.forget(address(dict));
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
  const WatchedDict* watched = watcher().find(address(dict));
  if (watched == nullptr || (watched->subscribers & (1u << slot_)) == 0) return nullptr;
  return watched->data[slot_];
}

std::size_t DictSubscriber::watched() const noexcept { return slot_ < 0 ? 0 : watcher().counts[slot_]; }

}  // namespace tarn
