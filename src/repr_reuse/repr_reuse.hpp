// Repr reuse: the repr of an object whose class defines `__repr__` in Python, served from a
// guarded per-thread cache while every recorded dependency still holds, else computed by the
// interpreter. The result is always exactly what the interpreter's repr gives.
//
// A cached text is recorded and confirmed only from a real repr during which the interpreter showed
// that nothing but the repr's own code ran, on any thread (every Python frame it started is counted
// against those the recording expects; pending calls wait), and only over state the guards watch
// (no locale, no clock, no globals).
//
// One handle per front end's value interning.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "binding/thread_slots.hpp"
#include "repr_reuse/cache.hpp"

namespace tarn {

class ReprReuse {
 public:
  // A drop-in for PyObject_Repr: a new reference to the repr, or NULL with its exception set.
  // `handle` NULL means the interpreter's repr. Throws only internal panics.
  static PyObject* repr(ReprReuse* handle, PyObject* obj);

  // Cached reprs must not be trusted by a later recording: every thread's cache is flushed at its
  // next repr, the calling thread's at once (unless it is in use).
  void release() noexcept;

  // The calling thread's cache (created empty on first use). For tests and statistics.
  repr_reuse::Cache& thread_cache() { return caches_.get(); }

 private:
  struct Outcome {
    unsigned outcome_class = 0;  // per-type outcome class; 0: a gate failed
    std::uint64_t saved_ns = 0;
    std::uint64_t repr_ns = 0;  // spent in real reprs of the object
  };

  PyObject* repr_inner(PyObject* obj, Outcome* outcome);

  ThreadSlots<repr_reuse::Cache> caches_;
  std::atomic<std::uint64_t> epoch_{0};
};

// A new handle for one front end's value interning.
std::shared_ptr<ReprReuse> make_repr_reuse();

// Called once by the module's execution step after every registration: reads the switches and,
// unless TARN_REPR_REUSE is "0", takes the interpreter snapshot. Throws PyErrSet to fail the
// import (only with an error that is not an `Exception`).
void repr_reuse_preload();

// `_repr_reuse_configure(enabled=None, verify=None, stats=None)` and `_repr_reuse_stats(reset=False)`.
extern PyMethodDef kReprReuseConfigureDef;
extern PyMethodDef kReprReuseStatsDef;

}  // namespace tarn
