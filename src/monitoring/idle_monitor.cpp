#include "monitoring/idle_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "binding/poison_mutex.hpp"
#include "binding/guard.hpp"
#include "binding/owning_type.hpp"
#include "monitoring/event_args.hpp"
#include "binding/names.hpp"

namespace tarn {
namespace {

// ---- The class ----

struct PyIdleMonitor {
  PyObject_HEAD
  std::shared_ptr<IdleFilter>* filter;  // owned (heap); never null once made
};

// The idle callback of kind `E`: reads the code alone.
template <FrameEvent E>
PyObject* idle_callback(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    const EventArgs a = take_event_args(event_kind(E).callback, kCallbackArgNames<E, true>, args, nargs, kwnames);
    return idle_filter_of(self).idle_event(a.code).release();
  });
}

// One idle callback for each kind whose location may be switched off (the others are answered by
// no callback at all), the kinds that enter a frame first, then those that leave it, and the
// table's end.
constexpr std::size_t kIdleKinds = std::ranges::count_if(kEventKinds, [](const EventKind& k) { return k.may_disable; });
std::array<PyMethodDef, kIdleKinds + 1> idle_methods = []<std::size_t... I>(std::index_sequence<I...>) {
  const PyMethodDef all[] = {{kEventKinds[I].callback, TARN_FASTCALL(idle_callback<frame_event(I)>), kFast,
                              PyDoc_STR(kCallbackDocs<true>[I])}...};
  std::array<PyMethodDef, kIdleKinds + 1> rows{};
  auto row = rows.begin();
  for (const bool entering : {true, false}) {
    for (std::size_t i = 0; i < kFrameEventKinds; ++i) {
      if (kEventKinds[i].may_disable && is_entering(frame_event(i)) == entering) *row++ = all[i];
    }
  }
  return rows;
}(std::make_index_sequence<kFrameEventKinds>{});

// The object holds no Python reference of its own: the filter's DISABLE object is shared by every
// holder of the filter and immortal, so only the type is visited and there is nothing to clear.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Its filter goes with it.
using Slots = OwningTypeSlots<PyIdleMonitor, std::shared_ptr<IdleFilter>, &PyIdleMonitor::filter>;

PyType_Slot type_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Slots::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_methods, idle_methods.data()},
    {0, nullptr},
};

PyType_Spec type_spec = {
    "tarn._tarn.IdleMonitor",
    sizeof(PyIdleMonitor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    type_slots,
};

PyTypeObject* g_idle_type = nullptr;  // one per process, never freed (it outlives every module object)

PyTypeObject* idle_monitor_type() {
  if (g_idle_type == nullptr) g_idle_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  return g_idle_type;
}

// ---- The slot ----

// Owned reference to the parked IdleMonitor, or null. Touched only with the interpreter lock held
// and never across a call into it, so it is never held at a fork; never released at exit, when
// the interpreter is gone.
GilLocked<PyObject*>& idle_slot() {
  static GilLocked<PyObject*> slot{LockRank::IdleMonitor, "idle monitor mutex", nullptr};
  return slot;
}

// ---- sys.monitoring ----

Ref sys_monitoring() {
  Ref sys = check(PyImport_Import(py_name<"sys">()));
  return check(PyObject_GetAttr(sys.get(), py_name<"monitoring">()));
}

// A call whose failure is dropped; answers whether it succeeded.
bool call_ignoring_failure(PyObject* monitoring, PyObject* method, std::initializer_list<PyObject*> args) noexcept {
  std::array<PyObject*, 4> stack{monitoring};
  std::size_t n = 1;
  for (PyObject* arg : args) stack[n++] = arg;
  Ref result = Ref::steal(PyObject_VectorcallMethod(method, stack.data(), n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) PyErr_Clear();
  return static_cast<bool>(result);
}

// ---- Module functions ----

PyObject* tarn_tool_is_idle(PyObject*, PyObject*) {
  return guard([&] { return PyBool_FromLong(*idle_slot().lock() != nullptr); });
}

PyObject* take_idle_monitor(PyObject*, PyObject*) {
  return guard([&]() -> PyObject* {
    Ref idle = take_parked_idle_monitor();
    if (!idle) Py_RETURN_NONE;
    return idle.release();
  });
}

}  // namespace

Ref new_idle_monitor(std::shared_ptr<IdleFilter> filter) {
  PyTypeObject* type = idle_monitor_type();
  if (type == nullptr) throw_py_error();
  auto* obj = PyObject_GC_New(PyIdleMonitor, type);
  if (obj == nullptr) throw_py_error();
  obj->filter = nullptr;
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(obj));
  obj->filter = new std::shared_ptr<IdleFilter>(std::move(filter));
  PyObject_GC_Track(obj);
  return owned;
}

IdleFilter& idle_filter_of(PyObject* idle_monitor) noexcept {
  return **reinterpret_cast<PyIdleMonitor*>(idle_monitor)->filter;
}

void park_idle_monitor(Ref idle_monitor) {
  // Released at the end, outside the lock: releasing it may free the object.
  Ref previous = Ref::steal(std::exchange(*idle_slot().lock(), idle_monitor.release()));
}

Ref take_parked_idle_monitor() { return Ref::steal(std::exchange(*idle_slot().lock(), nullptr)); }

void register_callbacks(PyObject* owner, std::uint8_t tool_id) {
  Ref monitoring = sys_monitoring();
  Ref events = check(PyObject_GetAttr(monitoring.get(), py_name<"events">()));
  Ref register_callback = check(PyObject_GetAttr(monitoring.get(), py_name<"register_callback">()));
  Ref tool = check(PyLong_FromLong(tool_id));
  for (const EventKind& row : kEventKinds) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(owner, row.callback, &found) < 0) throw_py_error();
    Ref callback = found != nullptr ? Ref::steal(found) : Ref::incref(Py_None);
    Ref event = check(PyObject_GetAttrString(events.get(), row.monitoring_event));
    check(PyObject_CallFunctionObjArgs(register_callback.get(), tool.get(), event.get(), callback.get(), nullptr));
  }
}

void restart_events() { check(PyObject_CallMethodNoArgs(sys_monitoring().get(), py_name<"restart_events">())); }

void release_tool(std::uint8_t tool_id) noexcept {
  ErrorSetAside aside;
  try {
    Ref monitoring = sys_monitoring();
    Ref tool = check(PyLong_FromLong(tool_id));
    Ref zero = check(PyLong_FromLong(0));
    call_ignoring_failure(monitoring.get(), py_name<"set_events">(), {tool.get(), zero.get()});
    if (Ref events = Ref::steal(PyObject_GetAttr(monitoring.get(), py_name<"events">()))) {
      bool all_unregistered = true;
      for (const EventKind& row : kEventKinds) {
        Ref event = Ref::steal(PyObject_GetAttrString(events.get(), row.monitoring_event));
        if (!event) PyErr_Clear();
        all_unregistered &= event && call_ignoring_failure(monitoring.get(), py_name<"register_callback">(),
                                                           {tool.get(), event.get(), Py_None});
      }
      if (all_unregistered) call_ignoring_failure(monitoring.get(), py_name<"free_tool_id">(), {tool.get()});
    } else {
      PyErr_Clear();
    }
    call_ignoring_failure(monitoring.get(), py_name<"restart_events">(), {});
  } catch (...) {
    // sys or sys.monitoring is out of reach: there is nothing to release.
  }
}

PyMethodDef kTarnToolIsIdleDef = {
    "tarn_tool_is_idle", tarn_tool_is_idle, METH_NOARGS,
    PyDoc_STR("tarn_tool_is_idle()\n--\n\nWhether Tarn holds its tool ID only to stay armed between sessions.")};

PyMethodDef kTakeIdleMonitorDef = {
    "take_idle_monitor", take_idle_monitor, METH_NOARGS,
    PyDoc_STR("take_idle_monitor()\n--\n\nTake over the armed tool's idle callbacks, if Tarn kept it armed.")};

int add_idle_monitor_type(PyObject* module) {
  PyTypeObject* type = idle_monitor_type();
  if (type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "IdleMonitor", reinterpret_cast<PyObject*>(type));
}

}  // namespace tarn
