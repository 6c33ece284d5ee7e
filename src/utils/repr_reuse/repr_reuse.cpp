/*
 * Forwards to the interpreter's repr; check throws when it returns NULL.
 */
#include "utils/repr_reuse/repr_reuse.hpp"

#include "binding/guard.hpp"

namespace tarn {

Ref ReprReuse::repr(ReprReuse*, PyObject* value) { return check(PyObject_Repr(value)); }

}  // namespace tarn
