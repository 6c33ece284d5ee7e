// The monitoring callbacks of `TarnMonitor`, registered with sys.monitoring for tool 3. Each is a
// METH_FASTCALL | METH_KEYWORDS method of the class (arguments by position or by keyword); `self`
// is the `TarnMonitor` object (`monitor_of(self)`, monitoring/monitor.hpp).
#pragma once

#include <Python.h>

namespace tarn {

// (code, _instruction_offset)
PyObject* monitor_pystart(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, _instruction_offset, retval)
PyObject* monitor_pyreturn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, instruction_offset, exception)
PyObject* monitor_pyunwind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, _instruction_offset)
PyObject* monitor_pyresume(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, _instruction_offset, retval)
PyObject* monitor_pyyield(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, _instruction_offset, exception)
PyObject* monitor_pythrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// (code, instruction_offset)
PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarn
