// Reprs of values whose type defines __repr__ in Python. The cache is not built yet: `repr`
// is the interpreter's own repr and `preload` only succeeds.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace tarn {

class ReprReuse {
 public:
  // A new reference to repr(value); throws PyErrSet with the repr's exception.
  static Ref repr(ReprReuse* handle, PyObject* value);
};

// Called once by the module's execution step; throws PyErrSet to fail the import.
void repr_reuse_preload();

}  // namespace tarn
