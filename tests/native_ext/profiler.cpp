// Profiler internals for the tests: the profile function installed with any object as its own.
#include <Python.h>

#include "profiler/profiler.hpp"

namespace {

// Installs the profile function on the calling thread with any object as its own.
PyObject* install_profile_callback(PyObject*, PyObject* obj) {
  PyEval_SetProfile(tarn::profile_callback, obj == Py_None ? nullptr : obj);
  Py_RETURN_NONE;
}

PyMethodDef profiler_functions[] = {
    {"install_profile_callback", install_profile_callback, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_profiler_functions(PyObject* module) { return PyModule_AddFunctions(module, profiler_functions); }
