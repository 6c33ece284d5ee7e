// The Python class `TarnMonitor` and `register_monitor`: a garbage-collected class with no
// constructor callable from Python, its properties and methods from static tables.
#include <Python.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "monitoring/event_args.hpp"
#include "monitoring/monitor.hpp"
#include "recorder/failures.hpp"
#include "recorder/python_class.hpp"

namespace tarn {
namespace {

using Class = RecorderClass<PyTarnMonitor, TarnMonitor, &PyTarnMonitor::monitor>;

// ---- Properties ----

PyObject* get_tool_id(PyObject* self, void*) {
  // Reports the fixed kMonitorToolId (3), whatever tool number the session methods were given.
  return guard([&] { return PyLong_FromLong(Class::of(self).tool_id()); });
}
PyObject* get_line_events(PyObject* self, void*) {
  return guard([&] { return PyBool_FromLong(Class::of(self).line_events()); });
}
// Reads the recording status that set_active switches.
PyObject* get_active(PyObject* self, void*) {
  return guard([&] { return PyBool_FromLong(Class::of(self).status().active()); });
}
// Reads the process-wide writer circuit flag, so self is not consulted at all.
PyObject* get_writer_circuit_open(PyObject*, void*) {
  return guard([&] { return PyBool_FromLong(writer_circuit_flag()); });
}
PyObject* get_has_trace_points(PyObject* self, void*) {
  return guard([&] { return PyBool_FromLong(Class::of(self).settings().has_trace_points()); });
}
// Counts every cached entry, including those that hold only an excluded-code marker.
PyObject* get_code_metadata_cache_size(PyObject* self, void*) {
  return guard([&] { return PyLong_FromSize_t(Class::of(self).code_metadata_counts().entries); });
}
PyObject* get_full_code_metadata_cache_size(PyObject* self, void*) {
  // Entries minus excluded markers: for example, 10 cached entries of which 3 are excluded report
  // 7.
  return guard([&] {
    const CodeMetadataCache::Counts counts = Class::of(self).code_metadata_counts();
    return PyLong_FromSize_t(counts.entries - counts.excluded);
  });
}
// Lists the file of each cached code object whose native_eligible flag is cleared, skipping null
// metadata; paths are not deduplicated, so a file with two such code objects appears twice.
PyObject* get_python_serializer_code_paths(PyObject* self, void*) {
  return guard([&] {
    Ref list = check(PyList_New(0));
    Class::of(self).for_each_code_metadata([&](const CodeMetadata* metadata) {
      if (!metadata || metadata->native_eligible.load(std::memory_order_acquire)) return;
      Ref path = new_str(metadata->filename);
      check_status(PyList_Append(list.get(), path.get()));
    });
    return list.release();
  });
}

// ---- Methods ----

PyObject* m_set_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const auto a = parse_args("set_active", args, nargs, kwnames, std::array<const char*, 1>{"value"}, 1);
    // set_active also moves the activity generation, so a DISABLE answer from a callback already
    // under way becomes None.
    Class::of(self).set_active(bool_arg("set_active", "value", a[0], false));
    Py_RETURN_NONE;
  });
}

PyObject* m_set_timestamp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const auto a = parse_args("set_timestamp", args, nargs, kwnames, std::array<const char*, 1>{"value"}, 1);
    // PyFloat_AsDouble also accepts objects with __float__ or __index__, so the int 5 becomes 5.0;
    // since -1.0 is a valid result, only a pending error marks a failure.
    const double value = PyFloat_AsDouble(a[0]);
    if (value == -1.0 && PyErr_Occurred()) {
      // The conversion's own error is replaced by a TypeError that names the argument and the type
      // given.
      PyErr_Clear();
      throw_py_error(PyExc_TypeError, "set_timestamp() argument 'value' must be float, not %.200s",
                     Py_TYPE(a[0])->tp_name);
    }
    Class::of(self).set_timestamp(value);
    Py_RETURN_NONE;
  });
}

// Parses the single tool_id argument shared by end_session and begin_session into a value from 0
// to 255.
std::uint8_t tool_id_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto a = parse_args(fname, args, nargs, kwnames, std::array<const char*, 1>{"tool_id"}, 1);
  // Non-integers such as 3.0 are rejected here with a TypeError rather than being truncated.
  if (!PyIndex_Check(a[0])) {
    throw_py_error(PyExc_TypeError, "%s() argument 'tool_id' must be int, not %.200s", fname, Py_TYPE(a[0])->tp_name);
  }
  const long id = PyLong_AsLong(a[0]);
  // Errors other than overflow propagate unchanged; an overflow such as 2**70 returns -1, falls
  // into the range check below, and has its error cleared and replaced there.
  if (id == -1 && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_OverflowError)) throw_py_error();
  if (id < 0 || id > 255) {
    PyErr_Clear();
    throw_py_error(PyExc_OverflowError, "%s() argument 'tool_id' must be in 0..255", fname);
  }
  return static_cast<std::uint8_t>(id);
}

PyObject* m_end_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // False means the switch to idle callbacks was refused as unsound, and the caller gets it as a
    // Python bool.
    const std::uint8_t tool_id = tool_id_arg("end_session", args, nargs, kwnames);
    return PyBool_FromLong(end_session(Class::of(self), tool_id));
  });
}

PyObject* m_begin_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const std::uint8_t tool_id = tool_id_arg("begin_session", args, nargs, kwnames);
    // self is passed along because the tool gets this object's callbacks back when the session
    // begins.
    begin_session(self, Class::of(self), tool_id);
    Py_RETURN_NONE;
  });
}

// The class's methods: its own, each event kind's recording callback in FrameEvent's order, the
// instruction callback, and the table's end.
const PyMethodDef kOwnMethods[] = {
    {"set_active", TARN_FASTCALL(m_set_active), kFast, PyDoc_STR("set_active($self, value)\n--\n\n")},
    {"set_timestamp", TARN_FASTCALL(m_set_timestamp), kFast, PyDoc_STR("set_timestamp($self, value)\n--\n\n")},
    {"end_session", TARN_FASTCALL(m_end_session), kFast,
     PyDoc_STR("end_session($self, tool_id)\n--\n\n"
               "End the session, keeping Tarn's tool armed with idle callbacks.\n\n"
               "Returns false when that would not be sound; the caller then tears the\n"
               "session down as before. Like `set_events(tool, 0)` there, the switch\n"
               "to idle mode is the single step at which the session ends.")},
    {"begin_session", TARN_FASTCALL(m_begin_session), kFast,
     PyDoc_STR("begin_session($self, tool_id)\n--\n\n"
               "Start the session on the tool Tarn kept armed. Restarts events unless\n"
               "every location disabled between sessions is one this monitor would\n"
               "disable too.")},
    Class::kSave,
    Class::kBuildTrace,
};
// Built once during static initialisation: first the class's own methods, then one recording
// callback per event kind named from kEventKinds in FrameEvent's order, then monitor_instruction.
// The array is value-initialised, so the last slot stays zeroed and serves as the sentinel.
std::array<PyMethodDef, std::size(kOwnMethods) + kFrameEventKinds + 2> methods = [] {
  std::array<PyMethodDef, std::size(kOwnMethods) + kFrameEventKinds + 2> all{};
  auto row = std::copy(std::begin(kOwnMethods), std::end(kOwnMethods), all.begin());
  for (std::size_t i = 0; i < kFrameEventKinds; ++i) {
    *row++ = {kEventKinds[i].callback, TARN_FASTCALL(kEventCallbackMethods[i].method), kFast,
              PyDoc_STR(kCallbackDocs<false>[i])};
  }
  *row = {"monitor_instruction", TARN_FASTCALL(monitor_instruction), kFast,
          PyDoc_STR("monitor_instruction($self, code, instruction_offset)\n--\n\n")};
  return all;
}();

// All entries are read-only (no setters); the all-null row ends the table.
PyGetSetDef getset[] = {
    {"tool_id", get_tool_id, nullptr, nullptr, nullptr},
    {"line_events", get_line_events, nullptr, nullptr, nullptr},
    Class::kFlushSubtreeBytes,
    Class::kTraceId,
    Class::kRootTraceId,
    Class::kPanicked,
    {"active", get_active, nullptr, nullptr, nullptr},
    {"writer_circuit_open", get_writer_circuit_open, nullptr, nullptr, nullptr},
    {"has_trace_points", get_has_trace_points, nullptr,
     PyDoc_STR("Whether at least one ``trace_points.on_return`` target is\n"
               "configured. Used by ``activate_monitoring`` to decide whether to\n"
               "spawn the daemon save worker \xe2\x80\x94 there's no point spinning the\n"
               "worker if no trace point can ever fire."),
     nullptr},
    {"code_metadata_cache_size", get_code_metadata_cache_size, nullptr,
     PyDoc_STR("Number of strongly-held code objects in the session metadata cache.\n"
               "Useful for validating that repeated events hit the same cache entry."),
     nullptr},
    {"full_code_metadata_cache_size", get_full_code_metadata_cache_size, nullptr,
     PyDoc_STR("Number of entries that need full frame metadata rather than only an\n"
               "excluded-code identity marker."),
     nullptr},
    {"_python_serializer_code_paths", get_python_serializer_code_paths, nullptr,
     PyDoc_STR("Paths for code objects whose values needed msgpack's default hook,\n"
               "which used to route their frames through the Python serializer. This\n"
               "scans cached metadata only when requested; the event path records it."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The recording callbacks, which the interpreter calls on every event, called straight on their
// bound methods.
const std::array<DirectMethod, kFrameEventKinds> kDirectCallbacks = [] {
  std::array<DirectMethod, kFrameEventKinds> rows{};
  // Row i pairs the callback name of event kind i with the direct call from the same index of
  // kEventCallbackMethods, so both tables must stay in FrameEvent's order.
  for (std::size_t i = 0; i < kFrameEventKinds; ++i) rows[i] = {kEventKinds[i].callback, kEventCallbackMethods[i].direct};
  return rows;
}();

PyTypeObject* g_type = nullptr;  // one per process, never freed (it outlives every module object)

// Takes db_path, config, source and one_trace_per_test as required arguments, by position or
// keyword; name may be omitted or None, and either leaves the monitor without a name.
PyObject* register_monitor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    constexpr const char* f = "register_monitor";
    const auto a = parse_args(f, args, nargs, kwnames,
                              std::array{"db_path", "config", "source", "one_trace_per_test", "name"}, 4);
    auto require_str = [&](const char* name, PyObject* value) {
      if (PyUnicode_Check(value)) return;
      throw_py_error(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", f, name, Py_TYPE(value)->tp_name);
    };
    auto str_arg = [&](const char* name, PyObject* value) {
      require_str(name, value);
      return std::string(str_utf8(value, nullptr));
    };
    // The str check comes first, so a path of another type gets the same TypeError wording as the
    // other string arguments.
    require_str("db_path", a[0]);
    // As the OS names it: a directory whose name is not valid UTF-8 is recorded in all the same.
    std::string db_path = fs_path(a[0], "register_monitor() argument 'db_path'");
    // Only config's type is checked here; the borrowed dict goes on to TarnMonitor::create, which
    // reads it.
    if (!PyDict_Check(a[1])) {
      throw_py_error(PyExc_TypeError, "%s() argument 'config': '%.200s' object cannot be converted to 'PyDict'", f,
                     Py_TYPE(a[1])->tp_name);
    }
    std::string source = str_arg("source", a[2]);
    const bool one_per_test = bool_arg(f, "one_trace_per_test", a[3], false);
    std::optional<std::string> name;
    if (a[4] != nullptr && a[4] != Py_None) name = str_arg("name", a[4]);
    // The monitor is fully built before any Python object exists, and the new object then owns it
    // through PyTarnMonitor::monitor.
    auto monitor = TarnMonitor::create(std::move(db_path), a[1], std::move(source), one_per_test, std::move(name));
    return Class::wrap(tarn_monitor_type(), std::move(monitor)).release();
  });
}

}  // namespace

PyTypeObject* tarn_monitor_type() {
  // A failed make_type leaves g_type null, so the next call tries again instead of caching the
  // failure.
  if (g_type != nullptr) return g_type;
  g_type = Class::make_type("tarn._tarn.TarnMonitor", nullptr, methods.data(), getset, kDirectCallbacks.data(),
                            kDirectCallbacks.size());
  return g_type;
}

PyMethodDef kRegisterMonitorDef = {
    "register_monitor", TARN_FASTCALL(register_monitor), kFast,
    PyDoc_STR("register_monitor(db_path, config, source, one_trace_per_test, name=None)\n--\n\n")};

int add_tarn_monitor_type(PyObject* module) {
  PyTypeObject* type = tarn_monitor_type();
  if (type == nullptr) return -1;
  // PyModule_AddObjectRef takes its own reference, so g_type keeps the one it holds.
  if (PyModule_AddObjectRef(module, "TarnMonitor", reinterpret_cast<PyObject*>(type)) < 0) return -1;
  // The companion registers the recording callbacks from this: ((event, method name), ...), one
  // pair for each event kind, in FrameEvent's order.
  Ref pairs = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kFrameEventKinds)));
  // An error is set at this point; TarnMonitor has already been added to the module.
  if (!pairs) return -1;
  for (std::size_t i = 0; i < kFrameEventKinds; ++i) {
    // Each pair is (sys.monitoring event name, callback method name). If building one fails, the
    // Ref releases the partly filled tuple, whose empty slots are still NULL.
    PyObject* pair = Py_BuildValue("(ss)", kEventKinds[i].monitoring_event, kEventKinds[i].callback);
    if (pair == nullptr) return -1;
    // PyTuple_SET_ITEM steals the pair's reference, so it is not released here.
    PyTuple_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(i), pair);
  }
  // The module takes its own reference to the tuple, and pairs drops this one on return.
  return PyModule_AddObjectRef(module, "_monitoring_callbacks", pairs.get());
}

}  // namespace tarn
