// The monitoring callbacks of `TarnMonitor`, registered with sys.monitoring for tool 3. Each is a
// METH_FASTCALL | METH_KEYWORDS method of the class (arguments by position or by keyword); `self`
// is the `TarnMonitor` object (`monitor_of(self)`, monitoring/monitor.hpp).
#pragma once

#include <Python.h>

#include <array>

#include "monitoring/event_args.hpp"

namespace tarn {

// The recording callback of each event kind, in FrameEvent's order (its row names it and its
// arguments): the method, and its call made straight by the interpreter (interp/direct_methods.hpp).
struct EventCallbackMethod {
  PyCFunctionFastWithKeywords method;
  vectorcallfunc direct;
};
extern const std::array<EventCallbackMethod, kFrameEventKinds> kEventCallbackMethods;

// (code, instruction_offset)
PyObject* monitor_instruction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarn
