/*
 * Defines a garbage-collected descriptor type that wraps a class's own method descriptor. Binding
 * goes through the wrapped descriptor, and the bound builtin's vectorcall is then pointed at a
 * stored function; attribute reads, repr and unbound calls forward to the wrapped method.
 * install_direct_methods replaces each named entry in a type's dict with such a wrapper, then
 * calls PyType_Modified so the type's attribute cache sees the new entries. The wrapper type is
 * created on the first install and kept in a global. Once the collector clears a wrapper's method,
 * every forwarding slot raises RuntimeError.
 */
#include "interp/direct_methods.hpp"

#include "binding/panic.hpp"
#include "binding/ref.hpp"

namespace tarn {
namespace {

struct DirectDescriptor {
  PyObject_HEAD
  PyObject* method;  // owned: the class's own method descriptor, which binds; null once cleared
  vectorcallfunc direct;
};

DirectDescriptor* as_descriptor(PyObject* self) noexcept { return reinterpret_cast<DirectDescriptor*>(self); }

int traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type made by PyType_FromSpec hold a reference to their type, so traversal
  // visits it and dealloc releases it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_descriptor(self)->method);
  return 0;
}

int clear(PyObject* self) {
  Py_CLEAR(as_descriptor(self)->method);
  return 0;
}

void dealloc(PyObject* self) {
  // Untracked before clearing; the type is read before tp_free because self is gone afterwards.
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* cleared() {
  PyErr_SetString(PyExc_RuntimeError, "the method's descriptor was cleared");
  return nullptr;
}

// Bound as the class's own method binds (which checks the instance's class), then pointed at its
// direct call. Read on the class, the class's own descriptor answers.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* type) {
  DirectDescriptor* d = as_descriptor(self);
  if (d->method == nullptr) return cleared();
  PyObject* bound = Py_TYPE(d->method)->tp_descr_get(d->method, obj, type);
  // Only an exact builtin-function result is redirected; any other result is returned unchanged.
  if (bound != nullptr && PyCFunction_CheckExact(bound)) call_straight(bound, d->direct);
  return bound;
}

// Everything else is the class's own method's: its name, signature, repr and unbound call.
PyObject* getattro(PyObject* self, PyObject* name) {
  DirectDescriptor* d = as_descriptor(self);
  return d->method != nullptr ? PyObject_GetAttr(d->method, name) : cleared();
}

PyObject* repr(PyObject* self) {
  DirectDescriptor* d = as_descriptor(self);
  return d->method != nullptr ? PyObject_Repr(d->method) : cleared();
}

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  DirectDescriptor* d = as_descriptor(self);
  return d->method != nullptr ? PyObject_Call(d->method, args, kwargs) : cleared();
}

PyTypeObject* g_type = nullptr;  // one per process, never freed (it outlives every class using it)

PyTypeObject* descriptor_type() {
  if (g_type != nullptr) return g_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(clear)},
      {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
      {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_call, reinterpret_cast<void*>(call)},
      {0, nullptr},
  };
  static PyType_Spec spec = {
      "tarn._tarn.direct_method_descriptor",
      sizeof(DirectDescriptor),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (g_type == nullptr) throw_py_error();
  return g_type;
}

}  // namespace

void install_direct_methods(PyTypeObject* type, const DirectMethod* methods, std::size_t n) {
  PyTypeObject* const descriptor = descriptor_type();
  Ref dict = Ref::steal_or_throw(PyType_GetDict(type));
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(dict.get(), methods[i].name, &found) < 0) throw_py_error();
    Ref method = Ref::steal(found);
    // Each name must already be a method descriptor in the class's own dict, or panic is called.
    if (!method || !Py_IS_TYPE(method.get(), &PyMethodDescr_Type)) panic("a direct method is not in its class's table");
    auto* d = PyObject_GC_New(DirectDescriptor, descriptor);
    if (d == nullptr) throw_py_error();
    // The reference from the dict lookup moves into the wrapper, which owns it until clear.
    d->method = method.release();
    d->direct = methods[i].direct;
    PyObject_GC_Track(d);
    Ref held = Ref::steal(reinterpret_cast<PyObject*>(d));
    if (PyDict_SetItemString(dict.get(), methods[i].name, held.get()) < 0) throw_py_error();
  }
  PyType_Modified(type);
}

}  // namespace tarn
