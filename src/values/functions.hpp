// Module functions exposing the native encoder.
#pragma once

#include <Python.h>

namespace tarn {

extern PyMethodDef kNativeDumpMsgpackDef;
extern PyMethodDef kCountPlainContainersDef;
extern PyMethodDef kNativeEncodeInProgressDef;

// Exact lists and dicts reachable through exact lists and dict values, counting repeats, up to
// `limit` (0 counts as 1). Runs no Python code and walks borrowed pointers.
std::size_t count_plain_containers(PyObject* value, std::size_t limit) noexcept;

}  // namespace tarn
