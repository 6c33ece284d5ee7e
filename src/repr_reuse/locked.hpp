// The process-wide tables of repr reuse (verdicts, statistics): each behind its own mutex, waited
// for with the interpreter lock released, starting fresh in a forked child (as every PoisonMutex
// does), and panicking with "poisoned" once a holder panicked.
#pragma once

#include "binding/poison_mutex.hpp"

namespace tarn::repr_reuse {

template <class T>
class Locked {
 public:
  using Access = typename GilLocked<T>::Access;

  Access lock() {
    try {
      return inner_.lock();
    } catch (const Panic&) {
      panic("poisoned");  // the only panic a lock raises
    }
  }

 private:
  GilLocked<T> inner_{LockRank::ReprReuseTable, "repr reuse table"};
};

// One process-wide table, created on first use.
template <class T>
Locked<T>& process_table() {
  static Locked<T>* const table = new Locked<T>();  // never released: readers may run while the process exits
  return *table;
}

}  // namespace tarn::repr_reuse
