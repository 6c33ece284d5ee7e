// What the Python classes of both front ends share: a garbage-collected class that owns its native
// recorder through a pointer member (null once the collector cleared it), made from a spec with no
// constructor callable from Python, and the properties and methods every recorder has.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "binding/guard.hpp"
#include "binding/owning_type.hpp"
#include "interp/direct_methods.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

template <class Wrapper, class Native, Native* Wrapper::*member>
struct RecorderClass {
  using Slots = OwningTypeSlots<Wrapper, Native, member>;

  // The native recorder of `self`; RuntimeError "<class> was released by the garbage collector"
  // once cleared.
  static Native& of(PyObject* self) {
    Native* native = reinterpret_cast<Wrapper*>(self)->*member;
    if (native == nullptr) {
      // The class's name without its module's.
      const char* name = Py_TYPE(self)->tp_name;
      const char* dot = std::strrchr(name, '.');
      throw_py_error(PyExc_RuntimeError, "%s was released by the garbage collector", dot != nullptr ? dot + 1 : name);
    }
    return *native;
  }

  // ---- Properties ----
  static PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
      const auto& bytes = of(self).settings().flush_subtree_bytes();
      if (!bytes) Py_RETURN_NONE;
      return PyLong_FromUnsignedLongLong(*bytes);
    });
  }
  static PyObject* get_trace_id(PyObject* self, void*) {
    return guard([&] { return new_str(of(self).trace_id_ignoring_poison()).release(); });
  }
  static PyObject* get_root_trace_id(PyObject* self, void*) {
    return guard([&] { return new_str(of(self).root_trace_id_ignoring_poison()).release(); });
  }
  static PyObject* get_panicked(PyObject* self, void*) {
    return guard([&] { return PyBool_FromLong(of(self).status().panicked()); });
  }

  // ---- Methods ----
  static PyObject* save(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
      of(self).save();
      Py_RETURN_NONE;
    });
  }
  static PyObject* build_trace(PyObject* self, PyObject*) {
    return guard([&] { return of(self).build_trace().release(); });
  }

  // The entries of those in a class's tables: each front end lists them where its class has them.
  static constexpr PyMethodDef kSave{"save", save, METH_NOARGS,
                                     PyDoc_STR("save($self)\n--\n\nSaves the trace recorded so far; recording goes on.")};
  static constexpr PyMethodDef kBuildTrace{
      "build_trace", build_trace, METH_NOARGS,
      PyDoc_STR("build_trace($self)\n--\n\nThe trace recorded so far as container bytes; recording goes on.")};
  static constexpr PyGetSetDef kFlushSubtreeBytes{
      "flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
      PyDoc_STR("Maximum buffered bytes before flushing a subtree. None means disabled."), nullptr};
  static constexpr PyGetSetDef kTraceId{"trace_id", get_trace_id, nullptr, nullptr, nullptr};
  static constexpr PyGetSetDef kRootTraceId{"root_trace_id", get_root_trace_id, nullptr, nullptr, nullptr};
  static constexpr PyGetSetDef kPanicked{
      "panicked", get_panicked, nullptr, PyDoc_STR("Whether a callback panicked and tracing stopped without a trace."),
      nullptr};

  // The class from its spec's name, doc (may be null), methods and properties, with the methods in
  // `direct` (`n_direct` of them) called straight by the interpreter; made once by the caller (a
  // new reference; NULL with an error set on failure).
  static PyTypeObject* make_type(const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                                 const DirectMethod* direct = nullptr, std::size_t n_direct = 0) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_dealloc, reinterpret_cast<void*>(Slots::dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(Slots::traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(Slots::clear)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        name,
        sizeof(Wrapper),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr || n_direct == 0) return type;
    try {
      install_direct_methods(type, direct, n_direct);
    } catch (const PyErrSet&) {
      Py_DECREF(type);
      return nullptr;
    }
    return type;
  }

  // Wraps a recorder in a new object of `type`. Throws PyErrSet (the recorder is then dropped).
  static Ref wrap(PyTypeObject* type, std::unique_ptr<Native> native) {
    if (type == nullptr) throw_py_error();
    auto* obj = PyObject_GC_New(Wrapper, type);
    if (obj == nullptr) throw_py_error();
    obj->*member = native.release();
    PyObject_GC_Track(obj);
    return Ref::steal(reinterpret_cast<PyObject*>(obj));
  }
};

}  // namespace tarn
