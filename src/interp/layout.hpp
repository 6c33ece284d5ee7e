// Whether this module reads the interpreter's private layout at all.
//
// The fast paths of the module read private structures of the interpreter (frames, thread state,
// code objects, dict keys, the interpreter lock's and the collector's counters, vectorcall slots)
// at offsets fixed when it was built. Each has a slower way through public interfaces only. Which
// one the whole module takes is decided once per process, at import, by `decide`: it reads every
// pinned fact of a live frame, thread state, code object, int, dict and function through those
// offsets and compares it with what the public interfaces answer about the same object. Any
// difference (a patch release that moved a field, say) puts the whole module on the public
// interfaces for the life of the process; so does TARN_INTERP_LAYOUT=public in the environment.
// (Code objects' monitoring data, which takes a monitoring tool to make, is compared by the
// line-table probe before anything reads it.)
#pragma once

#include <Python.h>

namespace tarn {

class InterpreterLayout {
 public:
  // Runs the check unless it has run (at the module's import, before anything else). An error of
  // the interpreter that is an Exception counts as a difference; any other is thrown (PyErrSet), the
  // decision left open.
  static void decide();
  // The private layout is the one this module was built for, and is read: the fast paths are open.
  // Before `decide` runs, false.
  [[gnu::always_inline]] static bool readable() noexcept { return readable_; }
  // The first fact that differed ("TARN_INTERP_LAYOUT=public" when asked for), or null when none did.
  static const char* difference() noexcept { return difference_; }
  // The public interfaces were asked for (TARN_INTERP_LAYOUT=public), not chosen by the check.
  static bool asked_for_public() noexcept { return difference_ == kAskedForPublic; }

 private:
  static constexpr char kAskedForPublic[] = "TARN_INTERP_LAYOUT=public";
  // Defined in layout_check.cpp, with the module's own (hidden) visibility: read on every event.
  static bool readable_;
  static const char* difference_;
};

// Shorthand for the readers: the private layout is read.
[[gnu::always_inline]] inline bool private_layout_readable() noexcept { return InterpreterLayout::readable(); }

}  // namespace tarn
