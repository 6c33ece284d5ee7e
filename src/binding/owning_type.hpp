// The garbage collector's slots of a Python type that owns one native object through a pointer
// member, null once the collector cleared it.
#pragma once

#include <Python.h>

#include <utility>

namespace tarn {

template <class Wrapper, class Native, Native* Wrapper::*member>
struct OwningTypeSlots {
  // The type, and every reference the native object owns (`Native::traverse`).
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Native* native = reinterpret_cast<Wrapper*>(self)->*member;
    return native != nullptr ? native->traverse(visit, arg) : 0;
  }

  // Breaks a reference cycle through the object (a configuration value, a plugin, a recorded
  // frame or thread that holds it): the collector only clears what is unreachable, so nothing
  // records through it again.
  static int clear(PyObject* self) {
    release(self);
    return 0;
  }

  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    release(self);
    type->tp_free(self);
    Py_DECREF(type);
  }

 private:
  // Drops the native object; it releases Python references, so an exception being raised is kept
  // intact around it.
  static void release(PyObject* self) noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    delete std::exchange(reinterpret_cast<Wrapper*>(self)->*member, nullptr);
    PyErr_SetRaisedException(pending);
  }
};

}  // namespace tarn
