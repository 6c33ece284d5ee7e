// The companion package's classifier and its verdicts.
//
// `classify(code)` of the classifier module answers None or a recipe `(variant, payload)`;
// `parse_verdict` turns a recipe into a `Verdict`. Verdicts are kept per code object, for the
// code object's life, in the process-wide verdict table.
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "binding/poison_mutex.hpp"

namespace tarn::repr_reuse {

// Declared in this order: a kind's number is its position. The classifier's variant numbers
// differ (see parse_verdict).
enum class VerdictKind : std::uint8_t {
  Fields,                 // attribute chains of the object or of its type
  GuardedByThreadModule,  // recursion-guard wrapper reaching get_ident through `_thread`
  GuardedByGetIdent,      // recursion-guard wrapper calling a global `get_ident`
  AttrGetter,             // property getter returning one attribute
  TupleFormat,            // class name and a %-format of the tuple's items
  ContextRepr,
  GetAll,
  NameRepr,
  RichRepr,
  StyleRichRepr,
  BitGet,
  ColorRichRepr,
  TextPlain,
  EnumProperty,
};

// A path item of a `Fields` chain that calls the method of that name (without arguments) rather
// than reading an attribute.
inline constexpr std::size_t kCallItem = std::size_t{1} << 32;

// One attribute chain of a `Fields` recipe.
struct Field {
  std::vector<std::size_t> path;  // indices into the function's co_names, read in order (`kCallItem` added for a call)
  std::uint8_t mode = 0;          // 0 to 3: how the end of the chain is rendered
  bool from_type = false;         // the chain starts at type(obj)
};

// The certified recipe of one function; immutable once made, shared between the table and
// recordings.
struct Verdict {
  VerdictKind kind;
  // Fields: whether the code calls the global `type`, and its chains in the classifier's order.
  bool uses_type = false;
  std::vector<Field> fields;
  // GuardedByThreadModule and GuardedByGetIdent: the closure-cell indices of the running set (first)
  // and of the wrapped function (second). AttrGetter: the index of the attribute's name in the
  // getter's co_names. TupleFormat: the closure-cell index of the format string.
  std::size_t first = 0;
  std::size_t second = 0;
};

using SharedVerdict = std::shared_ptr<const Verdict>;

// The companion package's classifier, the source "_repr_audit.py" beside its `__init__`.
//
// Loading it costs far more than the rest of repr reuse's start-up (its code and the reference
// shapes it compiles), and a program may never need it: start-up only finds the file, where its
// byte code is cached, and keeps a copy of the builtins as they are then; the classifier is loaded
// at the first classification a repr asks for. Nothing the program has changed by then reaches it:
// its code is read and compiled here (not by the import system, whose loaders the program may
// replace), it runs with that copy as its builtins, and it is handed the interpreter's own bytecode
// tables in place of modules it would import. Once it cannot be used, repr reuse is off for the
// process. Everything here runs with the interpreter lock held.
class Classifier {
 public:
  // The process's one (never released).
  static Classifier& get();

  // Start-up: finds the classifier file. False when there is none; throws PyErrSet with what
  // looking for it raised.
  bool locate();
  // The classifier's `classify` (borrowed, kept for the process), the classifier loaded first when
  // it is not yet. NULL when it cannot be had now: while it is being loaded (by this thread, or by
  // another that let the interpreter lock go), or once it is unusable (a load that raised, a falsy
  // `SUPPORTED`). Only an error that is not an `Exception`, raised while loading, is left set.
  PyObject* classify();
  // `classify` when the classifier is loaded (borrowed), else NULL; never loads it.
  PyObject* loaded() const noexcept { return state_ == State::Ready ? classify_.get() : nullptr; }
  // A new private module run from the classifier file (its byte code cached as imports cache it),
  // named "tarn._repr_audit", given `_INTERPRETER_TABLES` (interp/object_layout.hpp) and never entered
  // into sys.modules. Throws PyErrSet with what reading, compiling or running it raised.
  Ref load_module() const;

  // Once true, never false again: repr reuse is off.
  static bool unusable() noexcept { return unusable_.load(std::memory_order_relaxed); }

 private:
  enum class State : std::uint8_t { Unlocated, Located, Loading, Ready };
  Classifier() = default;

  State state_ = State::Unlocated;
  pid_t loading_pid_ = 0;  // the process whose thread is loading it (a forked child loads anew)
  Ref path_;               // str
  std::string file_;       // the same path, as the file system takes it
  std::string cache_file_;  // where its byte code is kept; empty: nowhere
  bool write_cache_ = false;
  Ref builtins_;           // dict: the builtins as they were at start-up
  Ref classify_;
  static inline std::atomic<bool> unusable_{false};
};

// The classifier the audit drain calls: `shipped`, the companion's `classify` (borrowed). A test
// build lets tests put a classifier of their own in its place, to answer for classes of theirs;
// an installed package is built without that way and consults nothing but the shipped classifier.
PyObject* classifier(PyObject* shipped) noexcept;
#if TARN_TESTING
// NULL puts the shipped classifier back. The interpreter lock is held.
void set_test_classifier(PyObject* classify) noexcept;
#endif

// A verdict, or nothing when the recipe is well formed but uncertifiable. Throws PyErrSet when
// the result has the wrong shape (a missing item, a failed conversion, a name not in co_names).
std::optional<Verdict> parse_verdict(PyObject* code, PyObject* result);

// The current target of a weak reference as a bare identity; 0 when dead (or on an error, which
// is cleared).
std::uintptr_t weak_target(PyObject* weakref) noexcept;

// One code object's entry: a weak reference to it and its verdict (none: uncertifiable).
struct VerdictSlot {
  Ref weakref;            // owned
  SharedVerdict verdict;  // shared with recordings
};

// Code-object address to slot. A slot counts only while its weak reference still leads to the
// object at its key: a dead code object's slot stays until pruned or replaced.
class VerdictMap {
 public:
  std::size_t size() const noexcept { return slots_.size(); }
  // The slot of a live code object, or nullptr (none, or a stale one at a reused address).
  const VerdictSlot* live_slot(PyObject* code) const noexcept;
  // Stores a result for the code object that `weakref` was made for: dropped when that object
  // died or already has a live slot (verdicts of a live code never change); replaces a stale slot.
  void store(PyObject* code, Ref weakref, SharedVerdict verdict);
  // Removes every slot whose code object died.
  void prune() noexcept;

 private:
  boost::unordered_flat_map<std::uintptr_t, VerdictSlot, PtrHash> slots_;
};

// The process-wide tables of repr reuse (verdicts, statistics): each behind its own mutex, waited
// for with the interpreter lock released, starting fresh in a forked child (as every PoisonMutex
// does), and panicking with "poisoned" once a holder panicked.
template <class T>
class Locked {
 public:
  typename GilLocked<T>::Access lock() {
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

// The process-wide verdict table, created empty on first use.
inline Locked<VerdictMap>& verdict_table() { return process_table<VerdictMap>(); }

// A store runs `prune` first once the table holds this many slots.
inline constexpr std::size_t kVerdictPruneThreshold = 4096;

}  // namespace tarn::repr_reuse
