// The interpreter snapshot of repr reuse and the start-up probe that takes it.
//
// Repr reuse compares slot functions, builtins and classes of the running interpreter with what it
// was written for, and reads the interpreter's private layout (checked at import: interp/).
// `Canon::create` checks each such fact once, on probe objects, collects the canonical slot
// functions and genuine builtins, and finds the companion's classifier (loaded later, see
// verdicts.hpp); when any check fails, or the private layout is not read, repr reuse stays off for
// the life of the process.
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <vector>

#include "binding/names.hpp"
#include "binding/panic.hpp"
#include "binding/ref.hpp"

namespace tarn::repr_reuse {

// Every raw pointer below is borrowed and valid for the process: kept alive by `keep_alive` or
// a static part of the interpreter. They are compared by identity only.
struct Canon {
  std::vector<Ref> keep_alive;  // owned: the genuine builtins found, `_thread`, the released-code callback, `partial`
  reprfunc slot_repr = nullptr;            // tp_repr of a class defining __repr__ in Python
  getattrofunc generic_getattr = nullptr;  // object's tp_getattro
  descrgetfunc slot_descr_get = nullptr;   // tp_descr_get of a class defining __get__ in Python
  PyObject* class_descriptor = nullptr;  // object's "__class__" descriptor
  // tp_richcompare of object, tuple, str, int, float, bytes and NoneType, in this order.
  std::array<richcmpfunc, 7> plain_richcompare{};
  PyObject* builtin_id = nullptr;  // each builtin: the genuine one, or NULL
  PyObject* builtin_is_stack_trampoline_active = nullptr;
  vectorcallfunc function_vectorcall = nullptr;  // the entry of a plain Python function
  PyObject* code_released_callback = nullptr;    // "tarn_code_released"
  PyObject* builtin_len = nullptr;
  PyObject* builtin_repr = nullptr;
  PyObject* builtin_isinstance = nullptr;
  PyObject* builtin_getattr = nullptr;
  PyObject* thread_module = nullptr;
  PyObject* builtin_get_ident = nullptr;  // never NULL in a built snapshot
  PyTypeObject* tuplegetter_type = nullptr;
  Py_ssize_t property_fget_offset = 0;  // byte offset of `fget` inside a property (at least 1)
  // The C function of the genuine `_signal.default_int_handler` (it only raises KeyboardInterrupt),
  // or NULL: the one Python-level signal handler that cannot change what a repr reads.
  PyCFunction default_int_handler = nullptr;
  // The interpreter's own `functools.partial` class (immutable), or NULL: a signal handler that is
  // one runs what it wraps.
  PyTypeObject* partial_type = nullptr;
};

// Written by the probe before the snapshot is stored; only read while a snapshot exists.
extern PyTypeObject* METHOD_TYPE;  // the bound-method type
extern PyTypeObject* CELL_TYPE;    // the closure-cell type

// Runs the probe once per process and keeps its outcome. A probe error that is an `Exception`
// leaves the snapshot absent silently; any other error leaves it absent and is thrown (PyErrSet),
// so the import fails with it. Waits for another initialiser with the interpreter lock released.
void init_canon();

inline std::atomic<const Canon*> g_canon{nullptr};  // never released once stored

// The snapshot; NULL before initialisation and when absent. Never starts the initialisation.
inline const Canon* canon() noexcept { return g_canon.load(std::memory_order_acquire); }

// A process-wide interned name (borrowed, kept for the process); failing to make it is an
// internal panic "out of memory interning a name".
template <NameLiteral L>
PyObject* interned_name() {
  try {
    return py_name<L>();
  } catch (const PyErrSet&) {
    PyErr_Clear();
    panic("out of memory interning a name");
  }
}

}  // namespace tarn::repr_reuse
