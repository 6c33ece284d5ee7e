/*
 * Keeps one reference-counted DictWatch per watched dict, stored as the watcher's data for that
 * dict, so every DictWatchRef to one dict shares one change count.
 */
#include "repr_reuse/dict_watch.hpp"

#include <new>

#include "binding/dict_watcher.hpp"

namespace tarn::repr_reuse {
namespace {

// Runs inside the interpreter's dict operations: no Python code, no error.
void on_dict_event(void* data, PyDict_WatchEvent event, PyObject*, PyObject*) noexcept {
  auto* watch = static_cast<DictWatch*>(data);
  ++watch->changes;
  if (event == PyDict_EVENT_DEALLOCATED) watch->watching = false;  // its watch ends with it
}

DictSubscriber& subscriber() noexcept {
  static DictSubscriber s(&on_dict_event);
  return s;
}

}  // namespace

DictWatchRef DictWatchRef::watch(PyObject* dict) noexcept {
  if (!PyDict_CheckExact(dict)) return {};
  DictSubscriber& s = subscriber();
  // A dict already watched reuses its record, which makes watching idempotent.
  auto* watch = static_cast<DictWatch*>(s.data_of(dict));
  if (watch == nullptr) {
    watch = new (std::nothrow) DictWatch{dict};
    if (watch == nullptr) return {};
    // When the watcher refuses, the new record is freed and an empty reference returned.
    if (!s.watch(dict, watch)) {
      delete watch;
      return {};
    }
  }
  DictWatchRef ref;
  ref.watch_ = watch;
  ++watch->refs;
  return ref;
}

void DictWatchRef::release() noexcept {
  if (--watch_->refs != 0) return;
  // A dead dict is not unwatched again, since its watch ended with it.
  if (watch_->watching) subscriber().unwatch(watch_->dict);
  delete watch_;
}

std::size_t watched_dicts() noexcept { return subscriber().watched(); }

}  // namespace tarn::repr_reuse
