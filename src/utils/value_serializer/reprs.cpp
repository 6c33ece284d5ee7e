/*
 * Captures the interpreter's own repr slots for object, type, Python functions and builtin
 * functions.
 */
#include "utils/value_serializer/state.hpp"

namespace tarn {

BuiltinReprs BuiltinReprs::make() {
  // The pointer format is left at its defaults, with has_pointer_format false.
  BuiltinReprs r;
  r.object_repr = PyBaseObject_Type.tp_repr;
  r.type_repr = PyType_Type.tp_repr;
  r.function_repr = PyFunction_Type.tp_repr;
  r.builtin_repr = PyCFunction_Type.tp_repr;
  return r;
}

}  // namespace tarn
