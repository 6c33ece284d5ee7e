// Test surface of the recording services: stack guard, error reporting, frame filters, plugins
// and trace naming.
#include <Python.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "helpers.hpp"
#include "config/filters.hpp"
#include "interp/frame_layout.hpp"
#include "monitoring/near_end.hpp"
#include "recorder/plugins.hpp"
#include "errors/error_reporting.hpp"
#include "errors/stack_guard.hpp"
#include "storage/trace_name.hpp"
#include "storage/saving.hpp"

namespace {

using tarn::Ref;

using tarn::testing::event_arg;
using tarn::new_str;
using tarn::testing::utf8;

// ---- stack guard and its monitoring helpers ----

PyObject* stack_remaining(PyObject*, PyObject*) {
  return tarn::guard([&] { return PyLong_FromUnsignedLongLong(tarn::remaining()); });
}

// Takes native stack, a few KiB per level, until about `left` bytes remain, then calls `fn`.
__attribute__((noinline)) PyObject* call_at_stack_left(std::uint64_t left, PyObject* fn) {
  volatile char pad[4096];
  pad[0] = 0;
  if (tarn::remaining() > left + sizeof pad) {
    PyObject* result = call_at_stack_left(left, fn);
    pad[1] = pad[0];  // keeps this frame (and its pad) alive below the call
    return result;
  }
  return PyObject_CallNoArgs(fn);
}

// call_with_stack_left(left, fn): fn() run with about `left` bytes of native stack remaining.
PyObject* call_with_stack_left(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "call_with_stack_left(left, fn)");
    return nullptr;
  }
  const unsigned long long left = PyLong_AsUnsignedLongLong(args[0]);
  if (PyErr_Occurred()) return nullptr;
  return call_at_stack_left(left, args[1]);
}

// with_events(fn, *args): fn(*args) with the interpreter's events delivered although a callback
// is running (the interpreter holds them back while one runs): a repr that calls traced code this
// way makes events nested in the writing of the record that holds it.
PyObject* with_events(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "with_events(fn, *args)");
    return nullptr;
  }
  PyThreadState* tstate = PyThreadState_Get();
  const int tracing = tstate->tracing;
  tstate->tracing = 0;
  PyObject* result = PyObject_Vectorcall(args[0], args + 1, static_cast<std::size_t>(nargs - 1), nullptr);
  tstate->tracing = tracing;
  return result;
}

// (key, runs_code) of the current Python frame for `code`.
PyObject* near_end_frame_id(PyObject*, PyObject* code) {
  return tarn::guard([&] {
    const auto frame = tarn::near_end_frame_id(code);
    return Py_BuildValue("(KO)", static_cast<unsigned long long>(frame.key), frame.runs_code ? Py_True : Py_False);
  });
}

PyObject* before_first_resume(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "before_first_resume(code, offset)");
      tarn::throw_py_error();
    }
    const long long offset = PyLong_AsLongLong(args[1]);
    if (offset == -1 && PyErr_Occurred()) tarn::throw_py_error();
    return PyBool_FromLong(tarn::before_first_resume(args[0], offset));
  });
}

// ---- error reporting ----

PyObject* log_warning(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    const auto a = tarn::parse_args("log_warning", args, nargs, kwnames, std::array{"args", "error"}, 1);
    tarn::log_warning(a[0], a[1] == Py_None ? nullptr : a[1]);
    Py_RETURN_NONE;
  });
}

PyObject* reaches_program(PyObject*, PyObject* error) {
  return tarn::guard([&] { return PyBool_FromLong(tarn::reaches_program(error)); });
}

// A panic payload with the given text, or (None) one without text.
PyObject* report_panic(PyObject*, PyObject* payload) {
  return tarn::guard([&]() -> PyObject* {
    if (payload == Py_None) {
      tarn::report_panic(std::make_exception_ptr(42));
    } else {
      tarn::report_panic(std::make_exception_ptr(tarn::Panic(utf8(payload))));
    }
    Py_RETURN_NONE;
  });
}

PyObject* stopped_after_panic_error(PyObject*, PyObject*) {
  tarn::set_stopped_after_panic_error();
  return nullptr;
}

// Notes `skips` skipped events, then warns as a save of trace `trace_id` would; `stack_left`
// stands for the remaining stack (None: measured). Returns the count left afterwards.
PyObject* stack_skips_save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    const auto a = tarn::parse_args("stack_skips_save", args, nargs, kwnames,
                                    std::array{"trace_id", "skips", "nothing_recorded", "stack_left"}, 3);
    tarn::StackSkips skips;
    const long n = PyLong_AsLong(a[1]);
    if (n == -1 && PyErr_Occurred()) tarn::throw_py_error();
    for (long i = 0; i < n; ++i) skips.note();
    const std::string id = utf8(a[0]);
    const bool empty = PyObject_IsTrue(a[2]) == 1;
    if (a[3] == nullptr || a[3] == Py_None) {
      skips.warn_if_nothing_recorded(id, empty);
    } else {
      const unsigned long long left = PyLong_AsUnsignedLongLong(a[3]);
      if (PyErr_Occurred()) tarn::throw_py_error();
      skips.warn_if_nothing_recorded_at(id, empty, left);
    }
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(skips.count()),
                         static_cast<unsigned long long>(skips.last_remaining()));
  });
}

// ---- frame filters ----

// include_frame(filename, filters) with the "filters" value of a configuration (None: absent).
PyObject* include_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "include_frame(filename, filters)");
      tarn::throw_py_error();
    }
    PyObject* filters = args[1] == Py_None ? nullptr : args[1];
    const tarn::Finders include = tarn::load_filters(filters, "include_frames");
    const tarn::Finders ignore = tarn::load_filters(filters, "ignore_frames");
    return PyBool_FromLong(tarn::include_frame(utf8(args[0]), include, ignore));
  });
}

PyObject* tarn_filter(PyObject*, PyObject* path) {
  return tarn::guard([&] { return PyBool_FromLong(tarn::tarn_filter(utf8(path))); });
}

PyObject* own_file_table(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    Ref out = tarn::check(PyList_New(0));
    for (std::string_view entry : tarn::own_file_table()) tarn::check_status(PyList_Append(out.get(), new_str(entry).get()));
    return out.release();
  });
}

PyObject* frame_filename(PyObject*, PyObject* frame) {
  return tarn::guard([&] { return new_str(tarn::frame_filename(frame)).release(); });
}

// ---- plugins ----

constexpr const char* kPluginsCapsule = "tarn.testing.plugins";

void free_plugins(PyObject* capsule) {
  delete static_cast<tarn::PluginMap*>(PyCapsule_GetPointer(capsule, kPluginsCapsule));
}

tarn::PluginMap& plugins_arg(PyObject* capsule) {
  auto* map = static_cast<tarn::PluginMap*>(PyCapsule_GetPointer(capsule, kPluginsCapsule));
  if (map == nullptr) tarn::throw_py_error();
  return *map;
}

PyObject* load_plugins(PyObject*, PyObject* config) {
  return tarn::guard([&]() -> PyObject* {
    auto map = std::make_unique<tarn::PluginMap>(tarn::load_plugins(config));
    PyObject* capsule = PyCapsule_New(map.get(), kPluginsCapsule, free_plugins);
    if (capsule == nullptr) tarn::throw_py_error();
    (void)map.release();
    return capsule;
  });
}

// {code name: [{"call": .., "return": .., ..., "subtype": .., "context": ..}, ...]}
PyObject* plugin_summary(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    Ref out = tarn::check(PyDict_New());
    for (const auto& [name, processors] : plugins_arg(capsule)) {
      Ref list = tarn::check(PyList_New(0));
      for (const auto& p : processors) {
        Ref d = tarn::check(PyDict_New());
        for (const tarn::EventKind& kind : tarn::kEventKinds) {
          const std::string word(kind.name);
          tarn::check_status(PyDict_SetItemString(d.get(), word.c_str(), new_str(p->record_type(kind.kind)).get()));
        }
        Ref subtype = p->subtype() ? new_str(*p->subtype()) : Ref::incref(Py_None);
        tarn::check_status(PyDict_SetItemString(d.get(), "subtype", subtype.get()));
        tarn::check_status(PyDict_SetItemString(d.get(), "context", p->context()));
        tarn::check_status(PyList_Append(list.get(), d.get()));
      }
      tarn::check_status(PyDict_SetItem(out.get(), new_str(name).get(), list.get()));
    }
    return out.release();
  });
}

// The rows of the event kinds' table, in FrameEvent's order: [{"name", "value" ("none", "value" or
// "exception"), "move" ("enters", "leaves" or "leaves_for_good"), "may_disable", "monitoring_event",
// "callback", "args", "plugin_type_default" (a kind's name or None)}].
PyObject* event_kinds(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    static constexpr const char* kValues[] = {"none", "value", "exception"};
    static constexpr const char* kMoves[] = {"enters", "leaves", "leaves_for_good"};
    Ref out = tarn::check(PyList_New(0));
    for (const tarn::EventKind& kind : tarn::kEventKinds) {
      Ref args = tarn::check(PyList_New(0));
      for (std::size_t i = 0; i < tarn::callback_arity(kind.kind); ++i) {
        tarn::check_status(PyList_Append(args.get(), new_str(kind.args[i]).get()));
      }
      Ref fallback = kind.plugin_type_default ? new_str(tarn::event_name(*kind.plugin_type_default))
                                              : Ref::incref(Py_None);
      Ref row = tarn::check(Py_BuildValue(
          "{s:N,s:s,s:s,s:O,s:s,s:s,s:O,s:O}", "name", new_str(kind.name).release(), "value",
          kValues[static_cast<int>(kind.value)], "move", kMoves[static_cast<int>(kind.move)], "may_disable",
          kind.may_disable ? Py_True : Py_False, "monitoring_event", kind.monitoring_event, "callback", kind.callback,
          "args", args.get(), "plugin_type_default", fallback.get()));
      tarn::check_status(PyList_Append(out.get(), row.get()));
    }
    return out.release();
  });
}

// Runs the processors of `co_name` that apply to `filename` for one event, as a front end would:
// returns [(type, record bytes) or None for each processor that matched].
PyObject* plugin_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    const auto a = tarn::parse_args(
        "plugin_event", args, nargs, kwnames,
        std::array{"plugins", "co_name", "filename", "frame", "event", "arg", "call_site", "lightweight_repr"}, 7);
    tarn::PluginMap& map = plugins_arg(a[0]);
    Ref out = tarn::check(PyList_New(0));
    auto it = map.find(utf8(a[1]));
    if (it == map.end()) return out.release();
    const std::string filename = utf8(a[2]);
    const tarn::FrameEvent event = event_arg(a[4]);
    for (const auto& processor : it->second) {
      if (!processor->applies_to(filename)) continue;
      if (!processor->matches_event(a[3], event, a[5])) continue;
      tarn::CallSiteFrames snapshot;
      Ref iter = tarn::check(PyObject_GetIter(a[6]));
      while (Ref pair = Ref::steal(PyIter_Next(iter.get()))) {
        PyObject* frame = nullptr;
        PyObject* id = nullptr;
        if (!PyArg_ParseTuple(pair.get(), "OU", &frame, &id)) tarn::throw_py_error();
        snapshot.emplace_back(Ref::incref(frame), utf8(id));
      }
      if (PyErr_Occurred()) tarn::throw_py_error();
      auto record = processor->process(a[3], event, a[5], std::move(snapshot), a[7] != nullptr && a[7] == Py_True);
      Ref item;
      if (record) {
        item = tarn::check(Py_BuildValue("(Ny#)", new_str(record->type).release(),
                                         reinterpret_cast<const char*>(record->bytes.data()),
                                         static_cast<Py_ssize_t>(record->bytes.size())));
      } else {
        item = Ref::incref(Py_None);
      }
      tarn::check_status(PyList_Append(out.get(), item.get()));
    }
    return out.release();
  });
}

// ---- trace naming ----

// A store over Python byte strings (None entries fail to read).
class ListStore final : public tarn::FrameSequence {
 public:
  explicit ListStore(PyObject* list) : list_(list) {}
  std::uint64_t frame_count() override { return static_cast<std::uint64_t>(PyList_GET_SIZE(list_)); }
  std::uint64_t frame_len(std::uint64_t i) override { return bytes(i).size(); }
  std::span<const std::uint8_t> frame(std::uint64_t i, tarn::ByteBuf& scratch) override {
    scratch.clear();
    scratch.append(bytes(i));
    return {scratch.data(), scratch.size()};
  }

 private:
  std::string_view bytes(std::uint64_t i) {
    PyObject* item = PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(i));
    if (!PyBytes_Check(item)) throw std::runtime_error("invalid frame boundary");
    return {PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
  }
  PyObject* list_;  // borrowed for the call
};

// (name, slot afterwards) for records (a list of bytes) with the given slot and remember flag.
PyObject* resolve_trace_name(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 3 || !PyList_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "resolve_trace_name(records: list, slot, remember)");
      tarn::throw_py_error();
    }
    ListStore store(args[0]);
    std::optional<std::string> slot;
    if (args[1] != Py_None) slot = utf8(args[1]);
    auto name = tarn::resolve_trace_name_in(slot, &store, args[2] == Py_True);
    Ref a = name ? new_str(*name) : Ref::incref(Py_None);
    Ref b = slot ? new_str(*slot) : Ref::incref(Py_None);
    return Py_BuildValue("(OO)", a.get(), b.get());
  });
}

// ---- the order of saves ----

// One sequence of saves whose cuts are labels: a cut is given its place when it is made, a write
// appends its label to `written`.
struct SaveOrderDriver {
  tarn::SaveSequence sequence{"test save lock"};
  std::uint64_t cuts = 0;
  Ref written;  // owned: the list of labels in the order they were written
};

void driver_save(SaveOrderDriver& d, PyObject* label, PyObject* during_cut, PyObject* during_write, PyObject* nested);

// nested(label): a save made from inside another one (the capsule holds the driver).
PyObject* nested_save(PyObject* capsule, PyObject* label) {
  return tarn::guard([&] {
    auto* d = static_cast<SaveOrderDriver*>(PyCapsule_GetPointer(capsule, "save order driver"));
    if (!d) tarn::throw_py_error();
    driver_save(*d, label, Py_None, Py_None, nullptr);
    return Py_NewRef(Py_None);
  });
}

void driver_save(SaveOrderDriver& d, PyObject* label, PyObject* during_cut, PyObject* during_write, PyObject* nested) {
  auto call = [&](PyObject* fn) {
    if (fn == Py_None) return;
    Ref done = Ref::steal(PyObject_CallOneArg(fn, nested));
    if (!done) tarn::throw_py_error();
  };
  d.sequence.save(
      [&] {
        call(during_cut);  // a save made here cuts before this one
        auto made = std::make_shared<tarn::PendingSave>();
        made->inputs.trace_id = utf8(label);
        made->inputs.cut_order = ++d.cuts;
        return made;
      },
      [&](tarn::PendingSave& save) -> tarn::PendingError {
        Ref text = Ref::steal(PyUnicode_FromString(save.inputs.trace_id.c_str()));
        if (!text || PyList_Append(d.written.get(), text.get()) < 0) return tarn::PendingError::fetch();
        if (save.inputs.trace_id == utf8(label)) {
          try {
            call(during_write);  // a save made here cuts after this one
          } catch (const tarn::PyErrSet&) {
            return tarn::PendingError::fetch();
          }
        }
        return {};
      });
}

// save_order(during_cut, during_write): the labels in the order one save ("outer") and the saves
// made inside it were written. Each callable (or None) gets nested(label), which saves from there.
PyObject* save_order(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&] {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "save_order(during_cut, during_write)");
      tarn::throw_py_error();
    }
    SaveOrderDriver driver;
    driver.written = Ref::steal(PyList_New(0));
    if (!driver.written) tarn::throw_py_error();
    Ref capsule = Ref::steal(PyCapsule_New(&driver, "save order driver", nullptr));
    if (!capsule) tarn::throw_py_error();
    static PyMethodDef def = {"nested", nested_save, METH_O, nullptr};
    Ref nested = Ref::steal(PyCFunction_New(&def, capsule.get()));
    if (!nested) tarn::throw_py_error();
    Ref outer = Ref::steal(PyUnicode_FromString("outer"));
    if (!outer) tarn::throw_py_error();
    driver_save(driver, outer.get(), args[0], args[1], nested.get());
    return driver.written.release();
  });
}

PyMethodDef service_methods[] = {
    {"with_events", reinterpret_cast<PyCFunction>(with_events), METH_FASTCALL, nullptr},
    {"save_order", reinterpret_cast<PyCFunction>(save_order), METH_FASTCALL, nullptr},
    {"stack_remaining", stack_remaining, METH_NOARGS, nullptr},
    {"near_end_frame_id", near_end_frame_id, METH_O, nullptr},
    {"before_first_resume", reinterpret_cast<PyCFunction>(before_first_resume), METH_FASTCALL, nullptr},
    {"call_with_stack_left", reinterpret_cast<PyCFunction>(call_with_stack_left), METH_FASTCALL, nullptr},
    {"log_warning", reinterpret_cast<PyCFunction>(log_warning), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"reaches_program", reaches_program, METH_O, nullptr},
    {"report_panic", report_panic, METH_O, nullptr},
    {"stopped_after_panic_error", stopped_after_panic_error, METH_NOARGS, nullptr},
    {"stack_skips_save", reinterpret_cast<PyCFunction>(stack_skips_save), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"include_frame", reinterpret_cast<PyCFunction>(include_frame), METH_FASTCALL, nullptr},
    {"tarn_filter", tarn_filter, METH_O, nullptr},
    {"own_file_table", own_file_table, METH_NOARGS, nullptr},
    {"frame_filename", frame_filename, METH_O, nullptr},
    {"load_plugins", load_plugins, METH_O, nullptr},
    {"plugin_summary", plugin_summary, METH_O, nullptr},
    {"event_kinds", event_kinds, METH_NOARGS, nullptr},
    {"plugin_event", reinterpret_cast<PyCFunction>(plugin_event), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"resolve_trace_name", reinterpret_cast<PyCFunction>(resolve_trace_name), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_service_functions(PyObject* module) { return PyModule_AddFunctions(module, service_methods); }
