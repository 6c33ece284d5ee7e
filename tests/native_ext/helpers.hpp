// Small conversions shared by the test extension's surfaces.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"
#include "profiler/profiler.hpp"
#include "frames/ids.hpp"

namespace tarn::testing {

// A template-path witness's entry: appends (the template path's record, what `write(ByteBuf&)`
// wrote for the same event, or the text of its error) to `seen`. Leaves no Python error set.
template <class Write>
void witness_pair(PyObject* seen, std::string_view template_bytes, Write&& write) noexcept {
  Ref from_template =
      Ref::steal(PyBytes_FromStringAndSize(template_bytes.data(), static_cast<Py_ssize_t>(template_bytes.size())));
  Ref written;
  try {
    ByteBuf buffer;
    write(buffer);
    const std::string_view out = buffer.view();
    written = Ref::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  } catch (const PyErrSet&) {
    PyObject* error = PyErr_GetRaisedException();
    written = Ref::steal(PyObject_Repr(error));
    Py_XDECREF(error);
  } catch (...) {
    written = Ref::steal(PyUnicode_FromString("a fault of the frame writer"));
  }
  if (from_template && written) {
    Ref pair = Ref::steal(PyTuple_Pack(2, from_template.get(), written.get()));
    if (pair) (void)PyList_Append(seen, pair.get());
  }
  PyErr_Clear();
}

// d[key] = value; a null value is the error being raised.
inline void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) throw_py_error();
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

inline std::string utf8(PyObject* o) { return std::string(str_utf8(o, nullptr)); }

// "call", "return", ... as a FrameEvent; ValueError for anything else.
inline FrameEvent event_arg(PyObject* o) {
  const std::string name = utf8(o);
  for (const EventKind& kind : kEventKinds) {
    if (kind.name == name) return kind.kind;
  }
  PyErr_Format(PyExc_ValueError, "unknown event %s", name.c_str());
  throw_py_error();
}

// The monitor behind a `TarnMonitor` object; TypeError for anything else.
inline TarnMonitor& monitor_arg(PyObject* obj) {
  if (Py_TYPE(obj) != tarn_monitor_type()) {
    PyErr_Format(PyExc_TypeError, "expected a TarnMonitor, got %.200s", Py_TYPE(obj)->tp_name);
    throw_py_error();
  }
  TarnMonitor* m = monitor_of(obj);
  if (m == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the monitor was cleared");
    throw_py_error();
  }
  return *m;
}

// The core behind a `TarnMonitor` or `TarnProfiler` object; TypeError for anything else.
inline Recorder& recorder_arg(PyObject* obj) {
  if (Py_TYPE(obj) == tarn_monitor_type()) return monitor_arg(obj);
  if (Py_TYPE(obj) != tarn_profiler_type()) {
    PyErr_Format(PyExc_TypeError, "expected a TarnMonitor or a TarnProfiler, got %.200s", Py_TYPE(obj)->tp_name);
    throw_py_error();
  }
  TarnProfiler* p = profiler_of(obj);
  if (p == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the profiler was cleared");
    throw_py_error();
  }
  return *p;
}

// A lock held by a thread the interpreter does not know, as a thread in the middle of changing what
// it guards would hold it, until the capsule goes.
struct ForeignHold {
  std::thread thread;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
};

inline void end_foreign_hold(ForeignHold* hold) {
  hold->release = true;
  {
    GilReleased released;
    hold->thread.join();
  }
  delete hold;
}

// Runs `take()` (which locks and returns the guard) on a new foreign thread and answers a capsule
// that lets the lock go when it is destroyed.
template <class Take>
PyObject* hold_in_foreign_thread(Take take) {
  auto* hold = new ForeignHold();
  hold->thread = std::thread([hold, take] {
    auto locked = take();
    hold->held = true;
    while (!hold->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  {
    GilReleased released;
    while (!hold->held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  PyObject* capsule = PyCapsule_New(hold, "tarn.foreign_hold", [](PyObject* c) {
    end_foreign_hold(static_cast<ForeignHold*>(PyCapsule_GetPointer(c, "tarn.foreign_hold")));
  });
  if (capsule == nullptr) end_foreign_hold(hold);
  return capsule;
}

}  // namespace tarn::testing
