// Monitor internals for the tests: what the monitoring front end keeps beside the core (sessions,
// idle mode, assignments), and the begin step of a callback near the end of the native stack.
#include <Python.h>

#include <string>

#include "interp/direct_methods.hpp"
#include "binding/guard.hpp"
#include "helpers.hpp"
#include "recorder/parts.hpp"
#include "monitoring/idle_filter.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/thread_hooks.hpp"
#include "errors/stack_guard.hpp"

using tarn::check;
using tarn::check_status;
using tarn::Ref;

namespace tarn::testing {
Ref recorder_state(Recorder& r);  // recorder.cpp
}

namespace {

using tarn::testing::monitor_arg;

using tarn::testing::set_item;
using tarn::new_str;

// monitor_state(monitor) -> the core's values and counters (recorder_state), and the front end's.
PyObject* monitor_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    Ref d = tarn::testing::recorder_state(m);
    auto u64 = [](std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); };
    auto flag = [](bool v) { return Ref::incref(v ? Py_True : Py_False); };
    set_item(d.get(), "activity_generation", u64(m.answers().entry_token()));
    set_item(d.get(), "session_recording", flag(m.sessions().recording()));
    set_item(d.get(), "session_switching", flag(tarn::parts(m).status().session_switching()));
    set_item(d.get(), "location_disabled", flag(m.answers().location_disabled()));
    std::uint64_t pending = 0, waiting = 0;
    tarn::parts(m).threads().for_each_context([&](tarn::ThreadContext& t) {
      if (!t.front()) return;
      pending += m.pending(t).pending ? 1 : 0;
      waiting += m.pending(t).stack.size();
    });
    set_item(d.get(), "pending_assignments", u64(pending));
    set_item(d.get(), "waiting_assignments", u64(waiting));
    set_item(d.get(), "instruction_cache", u64(m.instructions().size()));
    Ref fragments = check(PyDict_New());
    for (const auto& [co_name, finders] : m.sessions().idle_filter().plugin_paths()) {
      Ref list = check(PyList_New(0));
      for (const auto& f : finders) check_status(PyList_Append(list.get(), new_str(f.pattern()).get()));
      check_status(PyDict_SetItemString(fragments.get(), co_name.c_str(), list.get()));
    }
    set_item(d.get(), "idle_plugin_fragments", std::move(fragments));
    set_item(d.get(), "idle_disabled_recordable", flag(m.sessions().idle_filter().disabled_recordable()));
    set_item(d.get(), "idle_counted_codes", u64(m.sessions().idle_filter().counted_codes()));
    return d.release();
  });
}

// begin_step_omitting_values(monitor): the begin step of a callback that records without values
// (near the end of the native stack), with the calling thread's waiting bits.
PyObject* begin_step_omitting_values(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    tarn::StackGuard& guard = tarn::stack_guard();
    const bool before = guard.omit_values;
    guard.set_omit_values(true);
    const std::uint8_t waiting = tarn::waiting_bits(m, tarn::hook_state());
    tarn::BeginOutcome out =
        waiting == 0 ? tarn::BeginOutcome{} : tarn::begin_callback(m, m.thread_context(), tarn::FrameEvent::Return, waiting);
    guard.set_omit_values(before);
    if (out.error) {
      out.error.restore();
      return nullptr;
    }
    return (out.answer ? std::move(out.answer) : Ref::incref(Py_None)).release();
  });
}

// mark_location_disabled(monitor): as when the monitor switched off a location a session records.
PyObject* mark_location_disabled(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    monitor_arg(arg).answers().mark_location_disabled();
    Py_RETURN_NONE;
  });
}

// A monitoring callback that does nothing: the floor the benchmarks compare against. The interpreter
// calls it straight, as it calls the recorder's callbacks, so the floor holds no argument-convention
// trampoline that those do not pay.
PyObject* noop_callback(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }
PyObject* noop_callback_direct(PyObject*, PyObject* const*, std::size_t, PyObject*) { Py_RETURN_NONE; }

PyMethodDef monitor_methods[] = {
    {"noop_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noop_callback)), METH_FASTCALL,
     nullptr},
    {"monitor_state", monitor_state, METH_O, nullptr},
    {"monitor_begin_step_omitting_values", begin_step_omitting_values, METH_O, nullptr},
    {"monitor_mark_location_disabled", mark_location_disabled, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_monitor_functions(PyObject* module) {
  if (PyModule_AddFunctions(module, monitor_methods) < 0) return -1;
  PyObject* noop = PyObject_GetAttrString(module, "noop_callback");
  if (noop == nullptr) return -1;
  tarn::call_straight(noop, noop_callback_direct);
  Py_DECREF(noop);
  return 0;
}
