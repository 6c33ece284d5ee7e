// Saving and building traces: the cut a save takes of the running capture, thread tokens, the
// trace name, and writing the container.
#include "monitoring/monitor.hpp"

#include "binding/guard.hpp"

namespace tarn {

void TarnMonitor::save() {}

Ref TarnMonitor::build_trace() {
  PyErr_SetString(PyExc_NotImplementedError, "build_trace");
  throw_py_error();
}

}  // namespace tarn
