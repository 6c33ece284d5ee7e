// Test hooks for the recording callbacks: break a monitor's internals so that its next recorded
// event meets an internal panic, the way a broken invariant would.
#include <Python.h>

#include <cstring>

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"

namespace {

// A `TarnMonitor` of either extension: both are built from the same sources in one build, so the
// object layout is the same.
tarn::TarnMonitor& any_monitor(PyObject* obj) {
  if (std::strcmp(Py_TYPE(obj)->tp_name, "tarn._tarn.TarnMonitor") != 0 &&
      std::strcmp(Py_TYPE(obj)->tp_name, "TarnMonitor") != 0) {
    PyErr_Format(PyExc_TypeError, "expected a TarnMonitor, got %.200s", Py_TYPE(obj)->tp_name);
    tarn::throw_py_error();
  }
  return *reinterpret_cast<tarn::PyTarnMonitor*>(obj)->monitor;
}

// Poisons the frames registry: the next thread that registers its frame store panics.
PyObject* poison_frames_registry(PyObject*, PyObject* monitor) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = any_monitor(monitor);
    try {
      auto held = m.frames_registry.lock();
      tarn::panic("poisoning for a test");
    } catch (const tarn::Panic&) {
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef functions[] = {
    {"poison_frames_registry", poison_frames_registry, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_monitor_event_functions(PyObject* module) { return PyModule_AddFunctions(module, functions); }
