// The process-wide tables of repr reuse (verdicts, statistics): each behind its own mutex, waited
// for with the interpreter lock released, starting fresh in a forked child, and panicking with
// "poisoned" once a holder panicked.
#pragma once

#include <pthread.h>

#include "binding/gil_mutex.hpp"

namespace tarn::repr_reuse {

template <class T>
class Locked {
 public:
  Locked() = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  using Access = typename GilLocked<T>::Access;

  Access lock() {
    try {
      return inner_.lock();
    } catch (const Panic&) {
      panic("poisoned");  // the only panic a lock raises
    }
  }

  // Only in a freshly forked child: nobody else can hold it there.
  void reset_after_fork() noexcept { inner_.mutex().reset_after_fork(); }

 private:
  GilLocked<T> inner_{"repr reuse table"};
};

// One process-wide table, created on first use; its mutex starts unlocked in forked children.
template <class T>
Locked<T>& process_table() {
  static Locked<T>* const table = [] {
    auto* t = new Locked<T>();  // never released: readers may run while the process exits
    pthread_atfork(nullptr, nullptr, [] { process_table<T>().reset_after_fork(); });
    return t;
  }();
  return *table;
}

}  // namespace tarn::repr_reuse
