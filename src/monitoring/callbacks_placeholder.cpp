// Placeholders that keep the class's method table linkable until the real callbacks land in
// callbacks.cpp, which replaces this file: each takes its arguments and records nothing.
#include "monitoring/callbacks.hpp"

namespace tarn {
namespace {

// Accepts exactly `want` arguments, counting positional ones plus keyword names, and answers None;
// any other count raises TypeError naming the callback.
PyObject* placeholder(const char* name, Py_ssize_t want, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  (void)args;
  // Keyword names add to the total: two positional arguments and one keyword give 3, which a
  // three-argument callback accepts.
  const Py_ssize_t given = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (given != want) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, want, given);
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

// The start callback takes two arguments, as does resume below.
PyObject* monitor_pystart(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pystart", 2, a, n, k); }
// The return, unwind, yield and throw callbacks each require three arguments.
PyObject* monitor_pyreturn(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pyreturn", 3, a, n, k); }
PyObject* monitor_pyunwind(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pyunwind", 3, a, n, k); }
PyObject* monitor_pyresume(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pyresume", 2, a, n, k); }
PyObject* monitor_pyyield(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pyyield", 3, a, n, k); }
PyObject* monitor_pythrow(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_pythrow", 3, a, n, k); }
// Two arguments, matching the header's (code, instruction_offset).
PyObject* monitor_instruction(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* k) { return placeholder("monitor_instruction", 2, a, n, k); }

}  // namespace tarn
