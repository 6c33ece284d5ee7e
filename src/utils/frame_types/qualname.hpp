// The "qualname" text of a frame record: module name, ".", the code's qualified name.
#pragma once

#include <Python.h>

#include <string>

#include "binding/ref.hpp"

namespace tarn {

// globals["__name__"] (any object), or a new "<unknown>" when absent or the lookup fails. Never
// fails; runs the mapping's own lookup unless `globals` is exactly a dict.
Ref module_name_from_globals(PyObject* globals);
// The module-name object of the frame's globals; throws PyErrSet.
Ref get_qualname_module(PyObject* frame);
// "module.qualname"; throws PyErrSet when f_code, co_qualname or f_globals cannot be read.
std::string get_qualname(PyObject* frame);
// str(object) as UTF-8; when str() raises, the error goes to the unraisable hook and the text is
// "<unprintable TYPE object>". Never fails.
std::string printable_text(PyObject* object);

}  // namespace tarn
