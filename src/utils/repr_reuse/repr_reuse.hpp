// Reprs of values whose type defines __repr__ in Python. The cache is not built yet: `repr` is
// the interpreter's own repr. Its foundation lives beside this header: the interpreter snapshot
// (canon.hpp), the classifier and verdicts (verdicts.hpp), the switches and statistics
// (config.hpp, stats.hpp) and the guards (guards.hpp).
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace tarn {

class ReprReuse {
 public:
  // A new reference to repr(value); throws PyErrSet with the repr's exception.
  static Ref repr(ReprReuse* handle, PyObject* value);
};

// Called once by the module's execution step after every registration: reads the switches and,
// unless TARN_REPR_REUSE is "0", takes the interpreter snapshot. Throws PyErrSet to fail the
// import (only with an error that is not an `Exception`).
void repr_reuse_preload();

// `_repr_reuse_configure(enabled=None, verify=None, stats=None)` and `_repr_reuse_stats(reset=False)`.
extern PyMethodDef kReprReuseConfigureDef;
extern PyMethodDef kReprReuseStatsDef;

}  // namespace tarn
