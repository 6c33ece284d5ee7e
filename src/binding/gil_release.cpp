#include "binding/gil_release.hpp"

#include <Python.h>

// Weak: the storage layer (and with it this helper) also runs in the native tests, which have no
// interpreter; there these are null and the helper does nothing.
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyEval_SaveThread
#pragma weak PyEval_RestoreThread

namespace tarn {

GilReleased::GilReleased() noexcept : state_(nullptr) {
  if (&PyThreadState_GetUnchecked == nullptr || PyThreadState_GetUnchecked() == nullptr) return;
  state_ = PyEval_SaveThread();
}

GilReleased::~GilReleased() { reacquire(); }

void GilReleased::reacquire() noexcept {
  if (state_ != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(state_));
}

void GilReleased::release_again() noexcept {
  if (state_ != nullptr) state_ = PyEval_SaveThread();
}

}  // namespace tarn
