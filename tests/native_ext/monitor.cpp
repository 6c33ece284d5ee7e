// Monitor internals for the tests: its plain values, and a way to put records into a thread's
// frame store the way the recording callbacks do, so saving can be tested on its own.
#include <Python.h>

#include <string>

#include "binding/guard.hpp"
#include "helpers.hpp"
#include "idle_monitor/idle_filter.hpp"
#include "monitoring/assignments.hpp"
#include "monitoring/monitor.hpp"
#include "monitoring/record_encoder.hpp"
#include "utils/trace_name/trace_name.hpp"
#include "trace_container/os_error.hpp"
#include "thread_hooks.hpp"
#include "utils/error_reporting/stack_guard.hpp"
#include "utils/frame_types/thread_id.hpp"

using tarn::check;
using tarn::check_status;
using tarn::Ref;

namespace {

using tarn::testing::monitor_arg;
using tarn::testing::utf8;

void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) tarn::throw_py_error();
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref opt_text(const std::optional<std::string>& s) {
  if (!s) return Ref::incref(Py_None);
  return check(PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size())));
}

// monitor_state(monitor) -> dict of the monitor's plain values and counters.
PyObject* monitor_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    Ref d = check(PyDict_New());
    auto u64 = [](std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); };
    auto flag = [](bool v) { return Ref::incref(v ? Py_True : Py_False); };
    set_item(d.get(), "serial", u64(m.serial));
    set_item(d.get(), "flush_precheck", u64(m.flush_precheck));
    set_item(d.get(), "sqlite_busy_timeout", u64(m.sqlite_busy_timeout));
    set_item(d.get(), "max_value_bytes",
             m.max_value_bytes ? u64(*m.max_value_bytes) : Ref::incref(Py_None));
    set_item(d.get(), "registry_generation", u64(m.registry_generation.load()));
    set_item(d.get(), "next_thread_token", u64(m.next_thread_token.load()));
    set_item(d.get(), "subtree_epoch", u64(m.subtree_epoch.load()));
    set_item(d.get(), "activity_generation", u64(m.activity_generation.load()));
    set_item(d.get(), "stack_skips", u64(m.stack_skips.count()));
    set_item(d.get(), "omit_return_locals", flag(m.omit_return_locals));
    set_item(d.get(), "lightweight_repr", flag(m.lightweight_repr));
    set_item(d.get(), "one_trace_per_test", flag(m.one_trace_per_test));
    set_item(d.get(), "session_recording", flag(m.session_recording->load()));
    set_item(d.get(), "session_switching", flag(m.session_switching.load()));
    set_item(d.get(), "location_disabled", flag(m.location_disabled.load()));
    set_item(d.get(), "configured_name", opt_text(m.configured_name));
    set_item(d.get(), "cached_trace_name", opt_text(*m.cached_trace_name.lock()));
    set_item(d.get(), "creating_thread_key", opt_text(m.creating_thread_key.text));
    set_item(d.get(), "timestamp", Ref::steal(PyFloat_FromDouble(*m.timestamp.lock())));
    set_item(d.get(), "capture_path", opt_text(m.current_capture()->final_path()));
    set_item(d.get(), "registry_size", u64(m.frames_registry.lock()->size()));
    // What the monitor keeps per thread, per frame and per code object.
    set_item(d.get(), "threads", u64(m.threads.lock()->size()));
    set_item(d.get(), "markers", u64(m.markers.lock()->size()));  // threads with a marker stack
    Ref slots = check(PyDict_New());
    set_item(slots.get(), "recording", u64(m.recording.size()));
    set_item(d.get(), "slots", std::move(slots));
    std::uint64_t open_calls = 0, frame_ids = 0, local_codes = 0, plugin_ids = 0;
    m.recording.for_each([&](tarn::RecordingThread& t) {
      open_calls += t.calls.size();
      frame_ids += t.ids.size();
    });
    // Answers the code objects' own slots hold for this monitor.
    for (const auto& [address, entry] : *m.code_metadata.lock()) local_codes += entry.published;
    for (const auto& [co_name, processors] : *m.plugins.lock()) {
      for (const auto& p : processors) plugin_ids += p->frame_count();
    }
    set_item(d.get(), "open_calls", u64(open_calls));
    set_item(d.get(), "frame_ids", u64(frame_ids));
    set_item(d.get(), "local_code_metadata", u64(local_codes));
    set_item(d.get(), "plugin_frame_ids", u64(plugin_ids));
    set_item(d.get(), "path_cache", u64(m.path_cache.size()));
    std::uint64_t pending = 0, waiting = 0;
    m.recording.for_each([&](tarn::RecordingThread& t) {
      pending += t.pending.pending ? 1 : 0;
      waiting += t.pending.stack.size() + t.pending.held.size();
    });
    set_item(d.get(), "pending_assignments", u64(pending));
    set_item(d.get(), "waiting_assignments", u64(waiting));
    set_item(d.get(), "instruction_cache", u64(m.instruction_cache.lock()->size()));
    Ref points = check(PyList_New(0));
    for (const auto& name : m.trace_points) check_status(PyList_Append(points.get(), opt_text(name).get()));
    check_status(PyList_Sort(points.get()));
    set_item(d.get(), "trace_points", std::move(points));
    Ref fragments = check(PyDict_New());
    for (const auto& [co_name, finders] : m.idle_filter->plugin_paths) {
      Ref list = check(PyList_New(0));
      for (const auto& f : finders) {
        check_status(PyList_Append(list.get(), opt_text(std::string(f.pattern())).get()));
      }
      check_status(PyDict_SetItemString(fragments.get(), co_name.c_str(), list.get()));
    }
    set_item(d.get(), "idle_plugin_fragments", std::move(fragments));
    set_item(d.get(), "idle_disabled_recordable", flag(m.idle_filter->disabled_recordable.load()));
    set_item(d.get(), "idle_counted_codes", u64(m.idle_filter->event_counts.lock()->size()));
    return d.release();
  });
}

// A thread's store in the current capture, registered the way a recording thread registers it.
tarn::StoreRef store_for(tarn::TarnMonitor& m, const tarn::ThreadKey& key) {
  auto registry = m.frames_registry.lock();
  auto it = registry->find(key);
  if (it != registry->end()) return it->second;
  tarn::CaptureRef capture = m.current_capture();
  const std::uint64_t token = m.next_thread_token.fetch_add(1);
  auto store = std::make_shared<tarn::GilLocked<tarn::FrameStore>>("thread frame buffer", std::move(capture),
                                                                    static_cast<std::uint32_t>(token));
  registry->emplace(key, store);
  return store;
}

// The calling thread's key, entered in the monitor's threads map as a recording thread enters it
// (its per-thread slots are left alone).
tarn::ThreadKey this_thread_key(tarn::TarnMonitor& m) {
  Ref thread = check(PyObject_CallNoArgs(m.current_thread.get()));
  const auto& life = tarn::current_thread_life();
  tarn::ThreadKey key{life->serial, tarn::get_thread_id(thread.get())};
  auto seen = m.threads.lock();
  if (!seen->contains(key)) seen->emplace(key, tarn::SeenThread{std::move(thread), life});
  return key;
}

// record_frames(monitor, records: list[bytes]) -> thread key: appends to the calling thread's
// store and enters the thread in the monitor's threads map.
PyObject* record_frames(PyObject*, PyObject* args) {
  return tarn::storage_guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* records;
    if (!PyArg_ParseTuple(args, "OO!", &obj, &PyList_Type, &records)) tarn::throw_py_error();
    tarn::TarnMonitor& m = monitor_arg(obj);
    tarn::ThreadKey key = this_thread_key(m);
    tarn::StoreRef store = store_for(m, key);
    auto locked = store->lock();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
      char* data;
      Py_ssize_t len;
      if (PyBytes_AsStringAndSize(PyList_GET_ITEM(records, i), &data, &len) < 0) tarn::throw_py_error();
      locked->append_serialized(std::string_view(data, static_cast<std::size_t>(len)));
    }
    return PyUnicode_FromStringAndSize(key.text.data(), static_cast<Py_ssize_t>(key.text.size()));
  });
}

// observe(monitor, kind, texts, frame_index): adds a naming observation to the calling thread's
// store ("test": (class or None, name), "request": (method, path), "response": (status,)); with
// kind None the store's index becomes absent.
PyObject* observe(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* kind;
    PyObject* texts;
    unsigned long long index;
    if (!PyArg_ParseTuple(args, "OOOK", &obj, &kind, &texts, &index)) tarn::throw_py_error();
    tarn::TarnMonitor& m = monitor_arg(obj);
    tarn::StoreRef store = store_for(m, this_thread_key(m));
    auto locked = store->lock();
    auto& target = locked->name_index();
    if (kind == Py_None) {
      target.disable();
      Py_RETURN_NONE;
    }
    tarn::TraceNameObservation o;
    o.key = index;
    const std::string k = utf8(kind);
    auto item = [&](Py_ssize_t i) { return utf8(PySequence_Fast_GET_ITEM(texts, i)); };
    Ref fast = check(PySequence_Fast(texts, "texts must be a sequence"));
    texts = fast.get();
    if (k == "test") {
      o.kind = tarn::TraceNameObservation::Kind::Test;
      PyObject* cls = PySequence_Fast_GET_ITEM(texts, 0);
      if (cls != Py_None) o.test_class = utf8(cls);
      o.test_name = item(1);
    } else if (k == "request") {
      o.kind = tarn::TraceNameObservation::Kind::Request;
      o.method = item(0);
      o.path_info = item(1);
    } else {
      o.kind = tarn::TraceNameObservation::Kind::Response;
      o.status = item(0);
    }
    target.add(std::move(o));
    Py_RETURN_NONE;
  });
}

// set_panicked(monitor): as after a caught internal panic.
PyObject* set_panicked(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    monitor_arg(arg).panicked.store(true);
    Py_RETURN_NONE;
  });
}

// note_stack_skip(monitor): as when an event was skipped near the end of the native stack.
PyObject* note_stack_skip(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    monitor_arg(arg).stack_skips.note();
    Py_RETURN_NONE;
  });
}

// set_next_thread_token(monitor, value)
PyObject* set_next_thread_token(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    unsigned long long value;
    if (!PyArg_ParseTuple(args, "OK", &obj, &value)) tarn::throw_py_error();
    monitor_arg(obj).next_thread_token.store(value);
    Py_RETURN_NONE;
  });
}

// hold_store_lock(monitor, thread) -> capsule: the store lock of `thread` (a threading.Thread that
// recorded) held by a foreign thread until the capsule goes.
PyObject* hold_store_lock(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* thread;
    if (!PyArg_ParseTuple(args, "OO", &obj, &thread)) tarn::throw_py_error();
    tarn::TarnMonitor& m = monitor_arg(obj);
    tarn::StoreRef store;
    {
      // The key the monitor knows the thread object by.
      std::optional<tarn::ThreadKey> key;
      {
        auto seen = m.threads.lock();
        for (const auto& [k, t] : *seen) {
          if (t.thread.get() == thread) key = k;
        }
      }
      if (key) store = m.thread_frame_buffer(*key);
    }
    if (!store) {
      PyErr_SetString(PyExc_RuntimeError, "the thread has no store");
      tarn::throw_py_error();
    }
    return tarn::testing::hold_in_foreign_thread([store] { return store->lock(); });
  });
}

// What the road witness saw: (the road's record, the frame writer's record of the same event, or
// the text of the frame writer's error). Owned while a witness is on.
PyObject* witnessed = nullptr;

void witness_road(tarn::TarnMonitor& m, const tarn::DirectRecord& event, std::string_view bytes) noexcept {
  if (witnessed == nullptr) return;
  tarn::DirectRecord same = event;
  same.frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  tarn::testing::witness_pair(witnessed, bytes, [&](tarn::ByteBuf& out) { (void)tarn::write_frame_record(m, out, same); });
}

// monitor_witness_road(monitor, on) -> what the witness saw since it was put on (when `on` is
// false), each record the direct road makes is also written by the frame writer meanwhile.
PyObject* witness_road_switch(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    int on;
    if (!PyArg_ParseTuple(args, "Op", &obj, &on)) tarn::throw_py_error();
    tarn::TarnMonitor& m = monitor_arg(obj);
    Ref seen = Ref::steal(std::exchange(witnessed, nullptr));
    if (on) witnessed = check(PyList_New(0)).release();
    m.road_witness = on ? witness_road : nullptr;
    return seen ? seen.release() : Ref::incref(Py_None).release();
  });
}

// hand_slots_over(monitor): the calling thread's state for the monitor starts over, as a new
// thread's does (slots are never handed from one thread to another: a new thread gets fresh ones).
PyObject* hand_slots_over(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    // Released after the slot is left: releasing its frames may run Python code.
    tarn::RecordingThread old = m.recording.with([](tarn::RecordingThread& t) { return std::exchange(t, {}); });
    Py_RETURN_NONE;
  });
}

// open_subtrees(monitor) -> the open-subtree stack of each thread, bottom first: per subtree
// (co_name, start index, its closed run (co_name, start, end, bytes, segments) or None).
PyObject* open_subtrees(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    Ref out = check(PyList_New(0));
    auto open = m.open_subtrees.lock();
    for (const auto& [key, stack] : *open) {
      Ref items = check(PyList_New(0));
      for (const tarn::OpenSubtree& s : stack) {
        Ref run = Ref::incref(Py_None);
        if (s.run) {
          run = check(Py_BuildValue("(s#KKKK)", s.run->co_name.data(), static_cast<Py_ssize_t>(s.run->co_name.size()),
                                    static_cast<unsigned long long>(s.run->start),
                                    static_cast<unsigned long long>(s.run->end),
                                    static_cast<unsigned long long>(s.run->bytes),
                                    static_cast<unsigned long long>(s.run->segment_count)));
        }
        Ref item = check(Py_BuildValue("(s#KO)", s.co_name.data(), static_cast<Py_ssize_t>(s.co_name.size()),
                                       static_cast<unsigned long long>(s.start_index), run.get()));
        check_status(PyList_Append(items.get(), item.get()));
      }
      check_status(PyList_Append(out.get(), items.get()));
    }
    return out.release();
  });
}

// begin_step_omitting_values(monitor): the begin step of a callback that records without values
// (near the end of the native stack), with the calling thread's waiting bits.
PyObject* begin_step_omitting_values(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnMonitor& m = monitor_arg(arg);
    tarn::StackGuard& guard = tarn::stack_guard();
    const bool before = std::exchange(guard.omit_values, true);
    const std::uint8_t waiting = tarn::waiting_bits(m, tarn::hook_state());
    tarn::BeginOutcome out =
        waiting == 0 ? tarn::BeginOutcome{} : tarn::begin_callback(m, m.recording_thread(), tarn::FrameEvent::Return, waiting);
    guard.omit_values = before;
    if (out.error) {
      out.error.restore();
      return nullptr;
    }
    return (out.answer ? std::move(out.answer) : Ref::incref(Py_None)).release();
  });
}

// A monitoring callback that does nothing: the floor the benchmarks compare against.
PyObject* noop_callback(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyMethodDef monitor_methods[] = {
    {"noop_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(noop_callback)), METH_FASTCALL,
     nullptr},
    {"monitor_state", monitor_state, METH_O, nullptr},
    {"monitor_record_frames", record_frames, METH_VARARGS, nullptr},
    {"monitor_observe", observe, METH_VARARGS, nullptr},
    {"monitor_set_panicked", set_panicked, METH_O, nullptr},
    {"monitor_note_stack_skip", note_stack_skip, METH_O, nullptr},
    {"monitor_set_next_thread_token", set_next_thread_token, METH_VARARGS, nullptr},
    {"monitor_hold_store_lock", hold_store_lock, METH_VARARGS, nullptr},
    {"monitor_witness_road", witness_road_switch, METH_VARARGS, nullptr},
    {"monitor_hand_slots_over", hand_slots_over, METH_O, nullptr},
    {"monitor_begin_step_omitting_values", begin_step_omitting_values, METH_O, nullptr},
    {"monitor_open_subtrees", open_subtrees, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_monitor_functions(PyObject* module) { return PyModule_AddFunctions(module, monitor_methods); }
