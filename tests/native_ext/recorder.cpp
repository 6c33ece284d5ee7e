// Core internals for the tests, for either front end (a `TarnMonitor` or a `TarnProfiler` object):
// its scalar values and counters, the calling thread's context, open subtrees, records put into a
// thread's store the way the callbacks put them, the template-path witness, and ways to provoke
// what a test cannot reach from Python (a poisoned or held lock, the end of the token space).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/guard.hpp"
#include "helpers.hpp"
#include "recorder/parts.hpp"
#include "recorder/record_event.hpp"
#include "recorder/recorder.hpp"
#include "storage/os_error.hpp"
#include "storage/trace_name.hpp"

using tarn::check;
using tarn::check_status;
using tarn::Ref;

namespace tarn {
// The test-only look inside the current capture's frames registry.
struct CurrentCaptureTesting {
  static GilLocked<FramesRegistry>::Access lock_registry(CurrentCapture& capture) { return capture.lock_registry(); }
};
}  // namespace tarn

namespace {

using tarn::testing::recorder_arg;
using tarn::testing::utf8;

using tarn::testing::set_item;

Ref u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref flag(bool v) { return Ref::incref(v ? Py_True : Py_False); }
Ref opt_text(const std::optional<std::string>& s) {
  if (!s) return Ref::incref(Py_None);
  return check(PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size())));
}

}  // namespace

namespace tarn::testing {

Ref recorder_state(Recorder& r) {
  const RecorderSettings& settings = r.settings();
  Ref d = check(PyDict_New());
  set_item(d.get(), "serial", u64(settings.serial()));
  set_item(d.get(), "flush_precheck", u64(settings.flush_precheck()));
  set_item(d.get(), "exact_tracking_threshold", u64(settings.flush_precheck()));
  set_item(d.get(), "sqlite_busy_timeout", u64(settings.sqlite_busy_timeout()));
  set_item(d.get(), "max_value_bytes",
           settings.max_value_bytes() ? u64(*settings.max_value_bytes()) : Ref::incref(Py_None));
  set_item(d.get(), "registry_generation", u64(tarn::parts(r).capture().generation()));
  set_item(d.get(), "next_thread_token", u64(tarn::parts(r).threads().next_token()));
  set_item(d.get(), "subtree_epoch", u64(tarn::parts(r).capture().subtree_epoch()));
  set_item(d.get(), "stack_skips", u64(tarn::parts(r).status().stack_skips().count()));
  set_item(d.get(), "omit_return_locals", flag(settings.omit_return_locals()));
  set_item(d.get(), "lightweight_repr", flag(settings.lightweight_repr()));
  set_item(d.get(), "one_trace_per_test", flag(settings.one_trace_per_test()));
  set_item(d.get(), "db_path", opt_text(settings.db_path()));
  set_item(d.get(), "source", opt_text(settings.source()));
  set_item(d.get(), "configured_name", opt_text(settings.configured_name()));
  set_item(d.get(), "configured_trace_name", opt_text(settings.configured_name()));
  set_item(d.get(), "cached_trace_name", opt_text(tarn::parts(r).trace_identity().cached_name()));
  set_item(d.get(), "trace_name", opt_text(tarn::parts(r).trace_identity().cached_name()));
  set_item(d.get(), "creating_thread_key", opt_text(settings.creating_thread_key().text));
  set_item(d.get(), "registering_thread_key", opt_text(settings.creating_thread_key().text));
  set_item(d.get(), "timestamp", Ref::steal(PyFloat_FromDouble(tarn::parts(r).trace_identity().timestamp())));
  set_item(d.get(), "capture_path", opt_text(tarn::parts(r).capture().current()->final_path()));
  set_item(d.get(), "capture_in_memory", flag(tarn::parts(r).capture().current()->in_memory()));
  {
    auto registry = tarn::CurrentCaptureTesting::lock_registry(tarn::parts(r).capture());
    set_item(d.get(), "registry_size", u64(registry->live.size() + registry->ended.size()));
    set_item(d.get(), "ended_stores", u64(registry->ended.size()));
    Ref stores = check(PyDict_New());
    auto add = [&](const tarn::ThreadKey& key, const tarn::FrameStore& store) {
      Ref name = check(PyUnicode_FromString(key.text.c_str()));
      Ref entry = check(Py_BuildValue("(IK)", store.token(), static_cast<unsigned long long>(store.frame_count())));
      check_status(PyDict_SetItem(stores.get(), name.get(), entry.get()));
    };
    for (const auto& [key, store] : registry->live) add(key, *store->lock());
    for (const auto& [key, sealed] : registry->ended) {
      Ref name = check(PyUnicode_FromString(key.text.c_str()));
      Ref entry = check(Py_BuildValue("(IK)", sealed.token, static_cast<unsigned long long>(sealed.committed)));
      check_status(PyDict_SetItem(stores.get(), name.get(), entry.get()));
    }
    set_item(d.get(), "stores", std::move(stores));
  }
  // What the core keeps per thread, per frame and per code object.
  set_item(d.get(), "threads", u64(tarn::parts(r).threads().count()));
  set_item(d.get(), "markers", u64(tarn::parts(r).markers().size()));  // threads with a marker stack
  Ref slots = check(PyDict_New());
  set_item(slots.get(), "contexts", u64(tarn::parts(r).threads().context_count()));
  set_item(d.get(), "slots", std::move(slots));
  std::uint64_t open_calls = 0, frame_ids = 0;
  tarn::parts(r).threads().for_each_context([&](ThreadContext& t) {
    open_calls += t.calls().size();
    frame_ids += t.ids().size();
  });
  const CodeMetadataCache::Counts codes = tarn::parts(r).code_metadata().counts();
  set_item(d.get(), "code_metadata", u64(codes.entries));
  set_item(d.get(), "code_metadata_limited", u64(codes.limited));
  set_item(d.get(), "code_metadata_excluded", u64(codes.excluded));
  set_item(d.get(), "open_calls", u64(open_calls));
  set_item(d.get(), "frame_ids", u64(frame_ids));
  // Answers the code objects' own slots hold for this recorder.
  set_item(d.get(), "local_code_metadata", u64(codes.published));
  set_item(d.get(), "plugin_frame_ids", u64(tarn::parts(r).plugins().frame_count()));
  set_item(d.get(), "path_cache", u64(tarn::parts(r).code_metadata().paths().size()));
  Ref points = check(PyList_New(0));
  for (const auto& name : settings.trace_points()) check_status(PyList_Append(points.get(), opt_text(name).get()));
  check_status(PyList_Sort(points.get()));
  set_item(d.get(), "trace_points", std::move(points));
  return d;
}

}  // namespace tarn::testing

namespace {

// recorder_state(recorder) -> dict of the core's scalar values and counters.
PyObject* recorder_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* { return tarn::testing::recorder_state(recorder_arg(arg)).release(); });
}

// recorder_thread_state(recorder) -> dict of what the core keeps for the calling thread.
PyObject* recorder_thread_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Recorder& r = recorder_arg(arg);
    Ref d = check(PyDict_New());
    tarn::ThreadContext& t = tarn::parts(r).threads().context_slot();
    set_item(d.get(), "codes", u64(t.remembered_answers()));
    set_item(d.get(), "frame_ids", u64(t.ids().size()));
    set_item(d.get(), "call_frames", u64(t.calls().size()));
    set_item(d.get(), "key", t.key() ? opt_text(t.key()->text) : Ref::incref(Py_None));
    // What the thread keeps of the buffers its records are made in apart from its store.
    set_item(d.get(), "scratch_allocated", u64(t.recording() ? t.recording()->record.allocated() : 0));
    set_item(d.get(), "bytes", u64(t.flush().running_bytes()));
    set_item(d.get(), "tracking_subtrees", flag(t.flush().tracking_subtrees()));
    set_item(d.get(), "flush_epoch", u64(t.flush().epoch()));
    set_item(d.get(), "deferred", u64(t.deferred_count()));
    return d.release();
  });
}

// open_subtrees(recorder) -> {thread key: [(co_name, start, start_bytes, run or None)]}, a run
// being (co_name, start, end, bytes, segment count): the stacks threads keep in the current subtree
// epoch.
PyObject* open_subtrees(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Recorder& r = recorder_arg(arg);
    struct Entry {
      std::string co_name;
      std::uint64_t start, start_bytes;
      std::optional<std::string> run_name;
      std::uint64_t run_start = 0, run_end = 0, run_bytes = 0, run_segments = 0;
    };
    // Copied out under the slots' lock, made into Python objects after it.
    std::vector<std::pair<std::string, std::vector<Entry>>> stacks;
    const std::uint64_t epoch = tarn::parts(r).capture().subtree_epoch();
    tarn::parts(r).threads().for_each_context([&](tarn::ThreadContext& t) {
      if (!t.key() || t.flush().epoch() != epoch || t.flush().open().empty()) return;
      auto& [key, entries] = stacks.emplace_back(t.key()->text, std::vector<Entry>{});
      for (const tarn::OpenSubtree& e : t.flush().open()) {
        Entry& out = entries.emplace_back(Entry{std::string(e.co_name), e.start_index, e.start_bytes});
        if (!e.run) continue;
        out.run_name = std::string(e.run->co_name);
        out.run_start = e.run->start;
        out.run_end = e.run->end;
        out.run_bytes = e.run->bytes;
        out.run_segments = e.run->segment_count;
      }
    });
    Ref d = check(PyDict_New());
    for (const auto& [key, stack] : stacks) {
      Ref entries = check(PyList_New(0));
      for (const Entry& entry : stack) {
        Ref run = Ref::incref(Py_None);
        if (entry.run_name) {
          run = check(Py_BuildValue("(s#KKKK)", entry.run_name->data(), static_cast<Py_ssize_t>(entry.run_name->size()),
                                    static_cast<unsigned long long>(entry.run_start),
                                    static_cast<unsigned long long>(entry.run_end),
                                    static_cast<unsigned long long>(entry.run_bytes),
                                    static_cast<unsigned long long>(entry.run_segments)));
        }
        Ref item = check(Py_BuildValue("(s#KKO)", entry.co_name.data(), static_cast<Py_ssize_t>(entry.co_name.size()),
                                       static_cast<unsigned long long>(entry.start),
                                       static_cast<unsigned long long>(entry.start_bytes), run.get()));
        check_status(PyList_Append(entries.get(), item.get()));
      }
      Ref name = check(PyUnicode_FromString(key.c_str()));
      check_status(PyDict_SetItem(d.get(), name.get(), entries.get()));
    }
    return d.release();
  });
}

// Poisons the frames registry: the next thread that makes its store panics.
PyObject* poison_frames_registry(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Recorder& r = recorder_arg(arg);
    try {
      auto held = tarn::CurrentCaptureTesting::lock_registry(tarn::parts(r).capture());
      tarn::panic("poisoning for a test");
    } catch (const tarn::Panic&) {
    }
    Py_RETURN_NONE;
  });
}

// hold_frames_registry(recorder) -> capsule: the frames registry held by a foreign thread until
// the capsule goes.
PyObject* hold_frames_registry(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Recorder* r = &recorder_arg(arg);
    return tarn::testing::hold_in_foreign_thread([r] { return tarn::CurrentCaptureTesting::lock_registry(tarn::parts(*r).capture()); });
  });
}

// set_next_thread_token(recorder, value)
PyObject* set_next_thread_token(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    unsigned long long value;
    if (!PyArg_ParseTuple(args, "OK", &obj, &value)) tarn::throw_py_error();
    tarn::parts(recorder_arg(obj)).threads().set_next_token(value);
    Py_RETURN_NONE;
  });
}

// set_panicked(recorder): as after a caught internal panic.
PyObject* set_panicked(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::parts(recorder_arg(arg)).status().mark_panicked();
    Py_RETURN_NONE;
  });
}

// note_stack_skip(recorder): as when an event was skipped near the end of the native stack.
PyObject* note_stack_skip(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::parts(recorder_arg(arg)).status().stack_skips().note();
    Py_RETURN_NONE;
  });
}

// The calling thread's key, entered in the threads table as a recording thread enters it (its
// context is left alone).
tarn::ThreadKey this_thread_key(tarn::Recorder& r) { return tarn::parts(r).threads().note_calling_thread(); }

tarn::StoreRef store_for(tarn::Recorder& r, const tarn::ThreadKey& key) {
  std::uint64_t generation = 0;
  return tarn::parts(r).capture().register_store(key, generation, tarn::parts(r).threads(), nullptr);
}

// record_frames(recorder, records: list[bytes]) -> thread key: appends to the calling thread's
// store and enters the thread in the threads table.
PyObject* record_frames(PyObject*, PyObject* args) {
  return tarn::storage_guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* records;
    if (!PyArg_ParseTuple(args, "OO!", &obj, &PyList_Type, &records)) tarn::throw_py_error();
    tarn::Recorder& r = recorder_arg(obj);
    tarn::ThreadKey key = this_thread_key(r);
    tarn::StoreRef store = store_for(r, key);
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

// observe(recorder, kind, texts, frame_index): adds a naming observation to the calling thread's
// store ("test": (class or None, name), "request": (method, path), "response": (status,)); with
// kind None the store's index becomes absent.
PyObject* observe(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* kind;
    PyObject* texts;
    unsigned long long index;
    if (!PyArg_ParseTuple(args, "OOOK", &obj, &kind, &texts, &index)) tarn::throw_py_error();
    tarn::Recorder& r = recorder_arg(obj);
    tarn::StoreRef store = store_for(r, this_thread_key(r));
    auto locked = store->lock();
    auto& target = locked->name_index();
    if (kind == Py_None) {
      target.disable();
      Py_RETURN_NONE;
    }
    tarn::TraceNameObservation o;
    o.key = index;
    const std::string k = utf8(kind);
    Ref fast = check(PySequence_Fast(texts, "texts must be a sequence"));
    texts = fast.get();
    auto item = [&](Py_ssize_t i) { return utf8(PySequence_Fast_GET_ITEM(texts, i)); };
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

// hold_store_lock(recorder, thread) -> capsule: the store lock of `thread` (a threading.Thread that
// recorded) held by a foreign thread until the capsule goes.
PyObject* hold_store_lock(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    PyObject* thread;
    if (!PyArg_ParseTuple(args, "OO", &obj, &thread)) tarn::throw_py_error();
    tarn::Recorder& r = recorder_arg(obj);
    tarn::StoreRef store;
    // The key the core knows the thread object by.
    if (std::optional<tarn::ThreadKey> key = tarn::parts(r).threads().key_of(thread)) store = tarn::parts(r).capture().store_of(*key);
    if (!store) {
      PyErr_SetString(PyExc_RuntimeError, "the thread has no store");
      tarn::throw_py_error();
    }
    return tarn::testing::hold_in_foreign_thread([store] { return store->lock(); });
  });
}

// reuse_slots(recorder): the calling thread's context starts over, as a new thread's does
// (contexts are never handed from one thread to another: a new thread gets a fresh one).
PyObject* reuse_slots(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Recorder& r = recorder_arg(arg);
    // Released after the context is left: releasing its frames may run Python code.
    tarn::ThreadContext old = std::exchange(tarn::parts(r).threads().context_slot(), {});
    Py_RETURN_NONE;
  });
}

// What the template-path witness saw: (the template path's record, the frame writer's record of the
// same event, or the text of the frame writer's error). Owned while a witness is on.
PyObject* witnessed = nullptr;

void witness_template_path(tarn::Recorder& r, const tarn::WitnessedRecord& event, std::string_view bytes) noexcept {
  if (witnessed == nullptr) return;
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  tarn::testing::witness_pair(witnessed, bytes, [&](tarn::ByteBuf& out) {
    tarn::ValueInterningContext interning = tarn::parts(r).capture().interning_context(tarn::parts(r).interning());
    tarn::write_frame_writer_record(r.settings(), tarn::parts(r).code_metadata().paths(), out, frame, *event.metadata, event.event,
                                    event.value, *event.frame_id, event.call_site, &interning);
  });
}

// witness_template_path(recorder, on) -> what the witness saw since it was put on (when `on` is
// false); each record the template path makes is also written by the frame writer meanwhile.
PyObject* witness_template_path_switch(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    int on;
    if (!PyArg_ParseTuple(args, "Op", &obj, &on)) tarn::throw_py_error();
    tarn::Recorder& r = recorder_arg(obj);
    Ref seen = Ref::steal(std::exchange(witnessed, nullptr));
    if (on) witnessed = check(PyList_New(0)).release();
    tarn::parts(r).status().set_witness(on ? witness_template_path : nullptr);
    return seen ? seen.release() : Ref::incref(Py_None).release();
  });
}

PyMethodDef recorder_functions[] = {
    {"recorder_state", recorder_state, METH_O, nullptr},
    {"profiler_state", recorder_state, METH_O, nullptr},
    {"recorder_thread_state", recorder_thread_state, METH_O, nullptr},
    {"profiler_thread_state", recorder_thread_state, METH_O, nullptr},
    {"open_subtrees", open_subtrees, METH_O, nullptr},
    {"profiler_open_subtrees", open_subtrees, METH_O, nullptr},
    {"poison_frames_registry", poison_frames_registry, METH_O, nullptr},
    {"profiler_poison_frames_registry", poison_frames_registry, METH_O, nullptr},
    {"profiler_hold_frames_registry", hold_frames_registry, METH_O, nullptr},
    {"set_next_thread_token", set_next_thread_token, METH_VARARGS, nullptr},
    {"profiler_set_next_thread_token", set_next_thread_token, METH_VARARGS, nullptr},
    {"monitor_set_next_thread_token", set_next_thread_token, METH_VARARGS, nullptr},
    {"monitor_set_panicked", set_panicked, METH_O, nullptr},
    {"monitor_note_stack_skip", note_stack_skip, METH_O, nullptr},
    {"monitor_record_frames", record_frames, METH_VARARGS, nullptr},
    {"monitor_observe", observe, METH_VARARGS, nullptr},
    {"monitor_hold_store_lock", hold_store_lock, METH_VARARGS, nullptr},
    {"monitor_reuse_slots", reuse_slots, METH_O, nullptr},
    {"witness_template_path", witness_template_path_switch, METH_VARARGS, nullptr},
    {"monitor_witness_template_path", witness_template_path_switch, METH_VARARGS, nullptr},
    {"profiler_witness_template_path", witness_template_path_switch, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_recorder_functions(PyObject* module) { return PyModule_AddFunctions(module, recorder_functions); }
