// The Python class `TarnProfiler` (garbage-collected, no constructor callable from Python, not in
// the module's namespace), `register_profiler` that makes one and installs the profile function,
// and `register_noop_profiler`.
#include <Python.h>

#include <array>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "profiler/profiler.hpp"
#include "recorder/python_class.hpp"

namespace tarn {
namespace {

using Class = RecorderClass<PyTarnProfiler, TarnProfiler, &PyTarnProfiler::profiler>;

// ---- Methods ----

PyObject* m_release_repr_reuse(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    Class::of(self).release_repr_reuse();
    Py_RETURN_NONE;
  });
}

// Installed by threading.setprofile on every thread started after registration: the thread's
// first profile event lands here and puts the profile function in this Python-level hook's place.
PyObject* m_register_threading_profiler(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    parse_args("register_threading_profiler", args, nargs, kwnames, std::array{"_frame", "_event", "_arg"}, 3);
    TarnProfiler& p = Class::of(self);
    if (p.status().panicked()) {
      stop_profiling_current_thread(self);
    } else {
      PyEval_SetProfile(profile_callback, self);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef methods[] = {
    Class::kSave,
    {"release_repr_reuse", m_release_repr_reuse, METH_NOARGS,
     PyDoc_STR("release_repr_reuse($self)\n--\n\n"
               "Frees the cached reprs once profiling has stopped; they hold no program objects,\n"
               "only memory.")},
    Class::kBuildTrace,
    {"register_threading_profiler", TARN_FASTCALL(m_register_threading_profiler), kFast,
     PyDoc_STR("register_threading_profiler($self, _frame, _event, _arg)\n--\n\n"
               "Registers the profiler on the current thread; called by `threading.setprofile`.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    Class::kFlushSubtreeBytes,
    Class::kTraceId,
    Class::kRootTraceId,
    Class::kPanicked,
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
    const auto a = parse_args("register_profiler", args, nargs, kwnames, std::array<const char*, 1>{"profiler"}, 1);
    PyObject* profiler = a[0];
    if (!PyCallable_Check(profiler)) throw_py_error(PyExc_TypeError, "profiler object is not callable");
    Ref obj = Class::wrap(tarn_profiler_type(), TarnProfiler::new_from_python(profiler));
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
  // An installed profile function keeps its object reachable: only a profiler no thread records
  // through is ever cleared.
  if (g_tarn_profiler_type == nullptr) {
    g_tarn_profiler_type = Class::make_type(
        "tarn._tarn.TarnProfiler",
        "Holds data during profiling. Its attributes are either changed only while the interpreter\n"
        "lock is held or kept per thread.",
        methods, getset);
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
