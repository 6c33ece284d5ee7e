// Module functions exposing the native encoder.
#pragma once

#include <Python.h>

namespace tarn {

extern PyMethodDef kNativeDumpMsgpackDef;
extern PyMethodDef kCountPlainContainersDef;
extern PyMethodDef kNativeEncodeInProgressDef;

}  // namespace tarn
