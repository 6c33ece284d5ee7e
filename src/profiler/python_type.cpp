// The Python class `TarnProfiler` (garbage-collected, no constructor callable from Python, not in
// the module's namespace), `register_profiler` that makes one and installs the profile function,
// and `register_noop_profiler`.
#include <Python.h>

#include <array>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "binding/owning_type.hpp"
#include "binding/names.hpp"
#include "profiler/profiler.hpp"

namespace tarn {
namespace {

TarnProfiler& self_profiler(PyObject* self) {
  TarnProfiler* p = reinterpret_cast<PyTarnProfiler*>(self)->profiler;
  if (p == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "TarnProfiler was released by the garbage collector");
    throw_py_error();
  }
  return *p;
}

PyObject* text(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// A copy of a mutex-held id, also when an earlier panic poisoned its mutex: assigning a string
// never leaves it half-changed.
PyObject* read_id(GilLocked<std::string>& id) { return text(*id.lock_ignoring_poison()); }

// ---- Properties ----

PyObject* get_flush_subtree_bytes(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& bytes = self_profiler(self).flush_subtree_bytes;
    if (!bytes) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*bytes);
  });
}
PyObject* get_trace_id(PyObject* self, void*) {
  return guard([&] { return read_id(self_profiler(self).trace_id); });
}
PyObject* get_root_trace_id(PyObject* self, void*) {
  return guard([&] { return read_id(self_profiler(self).root_trace_id); });
}
PyObject* get_panicked(PyObject* self, void*) {
  return guard([&] { return PyBool_FromLong(self_profiler(self).panicked.load(std::memory_order_acquire)); });
}

// ---- Methods ----

PyObject* m_save(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    TarnProfiler& p = self_profiler(self);
    if (!p.panicked.load(std::memory_order_acquire)) p.save();
    Py_RETURN_NONE;
  });
}

PyObject* m_release_repr_reuse(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    self_profiler(self).interning.release_repr_reuse();
    Py_RETURN_NONE;
  });
}

PyObject* m_build_trace(PyObject* self, PyObject*) {
  return guard([&] { return self_profiler(self).build_trace().release(); });
}

// Installed by threading.setprofile on every thread started after registration: the thread's
// first profile event lands here and puts the profile function in this Python-level hook's place.
PyObject* m_register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::array<PyObject*, 3> a;
    parse_args("register_threading_profiler", args, nargs, kwnames,
               std::array<const char*, 3>{"_frame", "_event", "_arg"}, 3, a);
    TarnProfiler& p = self_profiler(self);
    if (p.panicked.load(std::memory_order_acquire)) {
      stop_profiling_current_thread(self);
    } else {
      PyEval_SetProfile(profile_callback, self);
    }
    Py_RETURN_NONE;
  });
}

#define TARN_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"save", m_save, METH_NOARGS,
     PyDoc_STR("save($self)\n--\n\n"
               "Called from Python to trigger saving the trace; the companion profiler's own `save`\n"
               "uses it.")},
    {"release_repr_reuse", m_release_repr_reuse, METH_NOARGS,
     PyDoc_STR("release_repr_reuse($self)\n--\n\n"
               "Frees the cached reprs once profiling has stopped; they hold no program objects,\n"
               "only memory.")},
    {"build_trace", m_build_trace, METH_NOARGS,
     PyDoc_STR("build_trace($self)\n--\n\n"
               "Called from Python to build the trace; the companion profiler's\n"
               "`upload_trace_in_thread` uses it.")},
    {"register_threading_profiler", TARN_FASTCALL(m_register_threading_profiler), kFast,
     PyDoc_STR("register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"
               "Registers the profiler on the current thread; called by `threading.setprofile`.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"flush_subtree_bytes", get_flush_subtree_bytes, nullptr,
     PyDoc_STR("Maximum buffered bytes before flushing a subtree. None means disabled."), nullptr},
    {"trace_id", get_trace_id, nullptr, nullptr, nullptr},
    {"root_trace_id", get_root_trace_id, nullptr, nullptr, nullptr},
    {"panicked", get_panicked, nullptr, PyDoc_STR("Whether a callback panicked and tracing stopped without a trace."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An installed profile function keeps its object reachable: only a profiler no thread records
// through is ever cleared.
using Slots = OwningTypeSlots<PyTarnProfiler, TarnProfiler, &PyTarnProfiler::profiler>;

PyType_Slot type_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Holds data during profiling. Its attributes are either changed only while the interpreter\n"
                    "lock is held or kept per thread.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(Slots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Slots::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Slots::clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "tarn._tarn.TarnProfiler",
    sizeof(PyTarnProfiler),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    type_slots,
};

Ref wrap_profiler(std::unique_ptr<TarnProfiler> profiler) {
  PyTypeObject* type = tarn_profiler_type();
  if (type == nullptr) throw_py_error();
  auto* obj = PyObject_GC_New(PyTarnProfiler, type);
  if (obj == nullptr) throw_py_error();
  obj->profiler = profiler.release();
  PyObject_GC_Track(obj);
  return Ref::steal(reinterpret_cast<PyObject*>(obj));
}

// `threading` in the profiler object's configuration, read afresh: only True turns it on, and a
// failed lookup or any other value counts as off.
bool threading_requested(PyObject* profiler) {
  Ref config = check(PyObject_GetAttrString(profiler, "config"));
  Ref value = Ref::steal(PyObject_GetItem(config.get(), py_name<"threading">()));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return value.get() == Py_True;
}

PyObject* register_profiler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    std::array<PyObject*, 1> a;
    parse_args("register_profiler", args, nargs, kwnames, std::array<const char*, 1>{"profiler"}, 1, a);
    PyObject* profiler = a[0];
    if (!PyCallable_Check(profiler)) {
      PyErr_SetString(PyExc_TypeError, "profiler object is not callable");
      throw_py_error();
    }
    Ref obj = wrap_profiler(TarnProfiler::new_from_python(profiler));
    check_status(PyObject_SetAttrString(profiler, "rust_profiler", obj.get()));
    PyEval_SetProfile(profile_callback, obj.get());
    if (threading_requested(profiler)) {
      Ref threading = check(PyImport_ImportModule("threading"));
      Ref hook = check(PyObject_GetAttrString(obj.get(), "register_threading_profiler"));
      Ref done = check(PyObject_CallMethod(threading.get(), "setprofile", "O", hook.get()));
    }
    Py_RETURN_NONE;
  });
}

PyObject* register_noop_profiler(PyObject*, PyObject*) {
  PyEval_SetProfile(noop_profile, nullptr);
  Py_RETURN_NONE;
}

}  // namespace

PyTypeObject* tarn_profiler_type() {
  if (g_tarn_profiler_type == nullptr) {
    g_tarn_profiler_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  }
  return g_tarn_profiler_type;
}

PyMethodDef kRegisterProfilerDef = {
    "register_profiler", TARN_FASTCALL(register_profiler), kFast,
    PyDoc_STR("register_profiler(profiler)\n--\n\n"
              "Called by the companion package with its own profiler object: the native profiler\n"
              "is built from that object and registered through the interpreter's profile hook on\n"
              "the calling thread; with threading on, it is also registered on all threads started\n"
              "later through `threading.setprofile`.")};

PyMethodDef kRegisterNoopProfilerDef = {
    "register_noop_profiler", register_noop_profiler, METH_NOARGS,
    PyDoc_STR("register_noop_profiler()\n--\n\n"
              "Register a minimal profiler for comparison purposes in benchmarking")};

}  // namespace tarn
