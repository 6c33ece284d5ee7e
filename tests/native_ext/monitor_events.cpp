// Test hooks for the recording callbacks: break a monitor's internals so that its next recorded
// event meets an internal panic, the way a broken invariant would.
#include <Python.h>

#include "binding/guard.hpp"
#include "helpers.hpp"
#include "monitoring/monitor.hpp"

namespace {

// Poisons the frames registry: the next thread that registers its frame store panics.
PyObject* poison_frames_registry(PyObject*, PyObject* monitor) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = tarn::testing::monitor_arg(monitor);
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
