// Thread keys: the text that names a Python thread in a capture's per-thread maps.
#pragma once

#include <Python.h>

#include <string>

namespace tarn {

// "native_<native_id>", else "ident_<ident>", else "no_thread_id" (after a warning line on standard
// output). Throws PyErrSet for attribute errors other than AttributeError and failed conversions.
std::string get_thread_id(PyObject* thread);

}  // namespace tarn
