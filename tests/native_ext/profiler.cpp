// Profiler internals for the tests: its plain values and counters, the calling thread's state, the
// open subtrees, and ways to provoke what a test cannot reach from Python (a poisoned registry, the
// profile function installed with a foreign object).
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "binding/guard.hpp"
#include "helpers.hpp"
#include "profiler/profiler.hpp"

using tarn::check;
using tarn::check_status;
using tarn::Ref;

namespace {

tarn::TarnProfiler& profiler_arg(PyObject* obj) {
  if (Py_TYPE(obj) != tarn::tarn_profiler_type()) {
    PyErr_Format(PyExc_TypeError, "expected a TarnProfiler, got %.200s", Py_TYPE(obj)->tp_name);
    tarn::throw_py_error();
  }
  tarn::TarnProfiler* p = tarn::profiler_of(obj);
  if (p == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the profiler was cleared");
    tarn::throw_py_error();
  }
  return *p;
}

void set_item(PyObject* dict, const char* key, Ref value) {
  if (!value) tarn::throw_py_error();
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
Ref flag(bool v) { return Ref::incref(v ? Py_True : Py_False); }
Ref opt_text(const std::optional<std::string>& s) {
  if (!s) return Ref::incref(Py_None);
  return check(PyUnicode_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size())));
}

// profiler_state(profiler) -> dict of the profiler's plain values and counters.
PyObject* profiler_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnProfiler& p = profiler_arg(arg);
    Ref d = check(PyDict_New());
    set_item(d.get(), "exact_tracking_threshold", u64(p.exact_tracking_threshold));
    set_item(d.get(), "sqlite_busy_timeout", u64(p.sqlite_busy_timeout));
    set_item(d.get(), "max_value_bytes", p.max_value_bytes ? u64(*p.max_value_bytes) : Ref::incref(Py_None));
    set_item(d.get(), "one_trace_per_test", flag(p.one_trace_per_test));
    set_item(d.get(), "lightweight_repr", flag(p.lightweight_repr));
    set_item(d.get(), "omit_return_locals", flag(p.omit_return_locals));
    set_item(d.get(), "db_path", opt_text(p.db_path));
    set_item(d.get(), "source", opt_text(p.source));
    set_item(d.get(), "configured_trace_name", opt_text(p.configured_trace_name));
    set_item(d.get(), "trace_name", opt_text(*p.trace_name.lock()));
    set_item(d.get(), "registering_thread_key", opt_text(p.registering_thread_key.text));
    set_item(d.get(), "next_thread_token", u64(p.next_thread_token.load()));
    set_item(d.get(), "subtree_generation", u64(p.subtree_generation.load()));
    set_item(d.get(), "thread_object_generation", u64(p.thread_object_generation.load()));
    set_item(d.get(), "has_abandoned_frames", flag(p.has_abandoned_frames));
    set_item(d.get(), "stack_skips", u64(p.stack_skips.count()));
    {
      auto registry = p.frames_registry.lock();
      set_item(d.get(), "registry_generation", u64(registry->generation));
      Ref stores = check(PyDict_New());
      for (const auto& [key, store] : registry->stores) {
        Ref name = check(PyUnicode_FromString(key.text.c_str()));
        Ref entry = check(Py_BuildValue("(IK)", store.token(), static_cast<unsigned long long>(store.frame_count())));
        check_status(PyDict_SetItem(stores.get(), name.get(), entry.get()));
      }
      set_item(d.get(), "stores", std::move(stores));
    }
    set_item(d.get(), "thread_objects", u64(p.thread_objects.lock()->size()));
    set_item(d.get(), "capture_in_memory", flag((*p.trace_capture.lock())->in_memory()));
    {
      auto cache = p.code_metadata.lock();
      set_item(d.get(), "code_metadata", u64(cache->entries.size()));
      set_item(d.get(), "code_metadata_limited", u64(cache->limited));
    }
    set_item(d.get(), "threads", u64(p.threads.size()));
    return d.release();
  });
}

// profiler_thread_state(profiler) -> dict of what the profiler keeps for the calling thread.
PyObject* profiler_thread_state(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnProfiler& p = profiler_arg(arg);
    Ref d = check(PyDict_New());
    p.threads.with([&](tarn::ProfilerThread& t) {
      set_item(d.get(), "codes", u64(t.codes.size()));
      std::size_t excluded = 0;
      for (const auto& [address, metadata] : t.codes) excluded += metadata == nullptr;
      set_item(d.get(), "excluded_codes", u64(excluded));
      set_item(d.get(), "frame_ids", u64(t.frame_ids.size()));
      set_item(d.get(), "call_frames", u64(t.call_frames.size()));
      set_item(d.get(), "key", t.cached.key ? opt_text(t.cached.key->text) : Ref::incref(Py_None));
      // What the thread keeps of the buffers its records are made in.
      set_item(d.get(), "scratch_allocated",
               u64(t.scratch.allocated() + (t.recording ? t.recording->record.allocated() : 0)));
      set_item(d.get(), "bytes", u64(t.flush.bytes));
      set_item(d.get(), "exact", flag(t.flush.exact));
      set_item(d.get(), "measured_to", u64(t.flush.measured_to));
      set_item(d.get(), "next_measurement", u64(t.flush.next_measurement));
      set_item(d.get(), "flush_generation", u64(t.flush.generation));
    });
    return d.release();
  });
}

// profiler_open_subtrees(profiler) -> {thread key: [(co_name, start, start_bytes, run or None)]},
// a run being (co_name, start, end, bytes, segment count).
PyObject* profiler_open_subtrees(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnProfiler& p = profiler_arg(arg);
    Ref d = check(PyDict_New());
    auto open = p.open_subtrees.lock();
    for (const auto& [key, stack] : *open) {
      Ref entries = check(PyList_New(0));
      for (const tarn::OpenSubtree& entry : stack) {
        Ref run = Ref::incref(Py_None);
        if (entry.run) {
          run = check(Py_BuildValue("(sKKKK)", entry.run->co_name.c_str(),
                                    static_cast<unsigned long long>(entry.run->start),
                                    static_cast<unsigned long long>(entry.run->end),
                                    static_cast<unsigned long long>(entry.run->bytes),
                                    static_cast<unsigned long long>(entry.run->segment_count)));
        }
        Ref item = check(Py_BuildValue("(sKKO)", entry.co_name.c_str(),
                                       static_cast<unsigned long long>(entry.start_index),
                                       static_cast<unsigned long long>(entry.start_bytes), run.get()));
        check_status(PyList_Append(entries.get(), item.get()));
      }
      Ref name = check(PyUnicode_FromString(key.text.c_str()));
      check_status(PyDict_SetItem(d.get(), name.get(), entries.get()));
    }
    return d.release();
  });
}

// Poisons the frames registry: the next event that appends a record panics.
PyObject* profiler_poison_frames_registry(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnProfiler& p = profiler_arg(arg);
    try {
      auto held = p.frames_registry.lock();
      tarn::panic("poisoning for a test");
    } catch (const tarn::Panic&) {
    }
    Py_RETURN_NONE;
  });
}

// profiler_hold_frames_registry(profiler) -> capsule: the frames registry held by a foreign thread
// until the capsule goes.
PyObject* profiler_hold_frames_registry(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::TarnProfiler* p = &profiler_arg(arg);
    return tarn::testing::hold_in_foreign_thread([p] { return p->frames_registry.lock(); });
  });
}

// Installs the profile function on the calling thread with any object as its own.
PyObject* install_profile_callback(PyObject*, PyObject* obj) {
  PyEval_SetProfile(tarn::profile_callback, obj == Py_None ? nullptr : obj);
  Py_RETURN_NONE;
}

// Sets the profiler's next thread token (to reach the end of the token space).
PyObject* profiler_set_next_thread_token(PyObject*, PyObject* args) {
  PyObject* obj;
  unsigned long long token;
  if (!PyArg_ParseTuple(args, "OK", &obj, &token)) return nullptr;
  return tarn::guard([&]() -> PyObject* {
    profiler_arg(obj).next_thread_token.store(token);
    Py_RETURN_NONE;
  });
}

// What the road witness saw: (the road's record, the frame writer's record of the same event, or
// the text of the frame writer's error). Owned while a witness is on.
PyObject* witnessed = nullptr;

void witness_road(tarn::TarnProfiler& p, const tarn::ProfilerRoadRecord& event, std::string_view bytes) noexcept {
  if (witnessed == nullptr) return;
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  tarn::testing::witness_pair(witnessed, bytes, [&](tarn::ByteBuf& out) {
    tarn::ValueInterningContext interning(p.interning, p.trace_capture);
    tarn::write_frame_writer_record(p, out, frame, *event.metadata, event.event, event.arg, *event.frame_id,
                                    event.call_site, &interning);
  });
}

// profiler_witness_road(profiler, on) -> what the witness saw since it was put on (when `on` is
// false); each record the recording road makes is also written by the frame writer meanwhile.
PyObject* profiler_witness_road(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* obj;
    int on;
    if (!PyArg_ParseTuple(args, "Op", &obj, &on)) tarn::throw_py_error();
    tarn::TarnProfiler& p = profiler_arg(obj);
    Ref seen = Ref::steal(std::exchange(witnessed, nullptr));
    if (on) witnessed = check(PyList_New(0)).release();
    p.road_witness = on ? witness_road : nullptr;
    return seen ? seen.release() : Ref::incref(Py_None).release();
  });
}

PyMethodDef functions[] = {
    {"profiler_witness_road", profiler_witness_road, METH_VARARGS, nullptr},
    {"profiler_state", profiler_state, METH_O, nullptr},
    {"profiler_thread_state", profiler_thread_state, METH_O, nullptr},
    {"profiler_open_subtrees", profiler_open_subtrees, METH_O, nullptr},
    {"profiler_poison_frames_registry", profiler_poison_frames_registry, METH_O, nullptr},
    {"profiler_hold_frames_registry", profiler_hold_frames_registry, METH_O, nullptr},
    {"install_profile_callback", install_profile_callback, METH_O, nullptr},
    {"profiler_set_next_thread_token", profiler_set_next_thread_token, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_profiler_functions(PyObject* module) { return PyModule_AddFunctions(module, functions); }
