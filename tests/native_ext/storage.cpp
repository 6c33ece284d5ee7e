// Test-only access to trace storage: captures, frame stores, the container builder, metadata,
// persistence, and the writer's fault injection.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "storage/capture.hpp"
#include "storage/container_format.hpp"
#include "storage/frame_store.hpp"
#include "storage/os_error.hpp"
#include "storage/resident_budget.hpp"
#include "storage/test_hooks.hpp"
#include "storage/metadata.hpp"
#include "storage/save_from_parts.hpp"
#include "storage/store_db.hpp"

namespace {

using namespace tarn;

// Type objects created from the specs in tarn_testing_add_storage; capture_of and store_of check
// arguments against them and allocation uses them, so that setup must run before any other
// function here.
PyTypeObject* g_capture_type = nullptr;
PyTypeObject* g_store_type = nullptr;

// Python object holding one share of a capture; the share is built by placement new after
// PyType_GenericAlloc, which only zeroes the memory, and destroyed by hand in capture_dealloc.
struct CaptureObject {
  PyObject_HEAD
  CaptureRef capture;  // owned share
};

// Python object holding a frame store; the optional is emptied when insert_store moves the store
// into another one, and store_of then reports the object as consumed.
struct StoreObject {
  PyObject_HEAD
  std::optional<FrameStore> store;
};

// Copies the text that str_utf8 yields into an owned string, so the result does not depend on the
// object's lifetime.
std::string text_of(PyObject* o) { return std::string(str_utf8(o, nullptr)); }

// A view of the bytes object's own buffer, not a copy: it is valid only while the object lives, so
// callers use it at once or copy it. A non-bytes argument makes PyBytes_AsStringAndSize set
// TypeError, which is rethrown.
std::string_view bytes_of(PyObject* o) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw_py_error();
  return {p, static_cast<std::size_t>(n)};
}

// Copies the view into a new bytes object; check turns a null result into a thrown Python error.
Ref bytes_from(std::string_view v) {
  return check(PyBytes_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// Returns a reference into the object itself; callers that drop the interpreter lock first copy it
// into a local CaptureRef and use only that inside the lock-free work.
CaptureRef& capture_of(PyObject* o) {
  if (!PyObject_TypeCheck(o, g_capture_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a Capture");
    throw_py_error();
  }
  return reinterpret_cast<CaptureObject*>(o)->capture;
}

// Checks both the type and that the store is still present, so every Store method fails with
// ValueError rather than touching an empty optional after insert_store consumed it.
FrameStore& store_of(PyObject* o) {
  if (!PyObject_TypeCheck(o, g_store_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a Store");
    throw_py_error();
  }
  auto* s = reinterpret_cast<StoreObject*>(o);
  if (!s->store) {
    PyErr_SetString(PyExc_ValueError, "store was consumed");
    throw_py_error();
  }
  return *s->store;
}

// The store is moved into the zeroed object by placement new only after allocation succeeded; if
// allocation fails, check throws first and the argument is destroyed normally.
Ref wrap_store(FrameStore store) {
  Ref obj = check(PyType_GenericAlloc(g_store_type, 0));
  auto* s = reinterpret_cast<StoreObject*>(obj.get());
  new (&s->store) std::optional<FrameStore>(std::move(store));
  return obj;
}

// Runs storage work without the interpreter lock.
template <class F>
void nogil(F&& body) {
  // The body must not call the Python API or read Python objects: callers copy what it needs
  // (payloads, shares, store pointers) into plain C++ values before this runs.
  GilReleased released;
  body();
}

// ---- Capture ------------------------------------------------------------------------------

void capture_dealloc(PyObject* self) {
  // The share is destroyed before the memory is freed, since tp_free releases the storage the
  // CaptureRef lives in.
  auto* c = reinterpret_cast<CaptureObject*>(self);
  c->capture.~CaptureRef();  // the last share waits for the writer job without the interpreter lock
  // The type is read before tp_free because self is invalid afterwards; the decref balances the
  // reference to its heap type that each instance of a PyType_FromSpec type holds.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// capture_for_trace(db_path, trace_id, timestamp) -> Capture. The capture is made before the
// object; if allocation then fails, the local share is released as the exception leaves the scope.
PyObject* capture_for_trace(PyObject*, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    const char* db_path;
    const char* trace_id;
    double ts;
    if (!PyArg_ParseTuple(args, "ssd", &db_path, &trace_id, &ts)) throw_py_error();
    CaptureRef capture = TraceCapture::for_trace(db_path, trace_id, ts);
    Ref obj = check(PyType_GenericAlloc(g_capture_type, 0));
    // The share is moved into the zeroed slot, so the object becomes its only holder from this
    // point.
    new (&reinterpret_cast<CaptureObject*>(obj.get())->capture) CaptureRef(std::move(capture));
    return obj.release();
  });
}

// publish_value(id, bytes): stores one value payload under a 32-bit id in the capture.
PyObject* capture_publish(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    unsigned int id;
    PyObject* value;
    if (!PyArg_ParseTuple(args, "IO!", &id, &PyBytes_Type, &value)) throw_py_error();
    const std::string_view v = bytes_of(value);
    // The payload is copied into a shared vector while the lock is still held, since the bytes
    // object may not be read once the lock is dropped.
    auto buf = std::make_shared<std::vector<std::uint8_t>>(v.begin(), v.end());
    // A local share, captured by the lambda below together with `shared`; the lock-free publish
    // uses only these two and no Python object.
    CaptureRef capture = capture_of(self);
    ValueBytes shared = std::move(buf);
    nogil([&] { capture->publish(id, shared); });
    Py_RETURN_NONE;
  });
}

// Lists the ids the capture reports as published, as Python ints in the order the capture returns
// them.
PyObject* capture_published_ids(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    Ref list = check(PyList_New(0));
    for (std::uint32_t id : capture_of(self)->published_value_ids()) {
      Ref v = check(PyLong_FromUnsignedLong(id));
      check_status(PyList_Append(list.get(), v.get()));
    }
    return list.release();
  });
}

// Turns a sequence of (token, bytes) pairs into ThreadRecords, copying each payload into its own
// ByteBuf; the first item that is not such a pair raises TypeError and the whole conversion is
// abandoned.
ThreadRecords thread_records_of(PyObject* list) {
  ThreadRecords out;
  // PySequence_Fast accepts any iterable and gives a list or tuple to index; the message is the
  // TypeError text for a non-iterable argument.
  Ref seq = check(PySequence_Fast(list, "thread records must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    unsigned int token;
    PyObject* payload;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "IO!", &token, &PyBytes_Type, &payload)) {
      throw_py_error();
    }
    ByteBuf b;
    b.append(bytes_of(payload));
    out.emplace_back(token, std::move(b));
  }
  return out;
}

// finish(thread_records, metadata, stores): the stores are laid out (sealing their arenas) first.
PyObject* capture_finish(PyObject* self, PyObject* args) {
  // All parsing and the checks of each store happen with the lock held; only the layouts and
  // finish run without it.
  return storage_guard([&]() -> PyObject* {
    PyObject *records, *metadata, *stores;
    if (!PyArg_ParseTuple(args, "OO!O", &records, &PyBytes_Type, &metadata, &stores)) throw_py_error();
    ThreadRecords thread_records = thread_records_of(records);
    ByteBuf meta;
    meta.append(bytes_of(metadata));
    Ref seq = check(PySequence_Fast(stores, "stores must be a sequence"));
    // Raw pointers into the Store objects, which the caller's `stores` sequence keeps alive for
    // the whole call; store_of has already rejected consumed stores.
    std::vector<FrameStore*> store_ptrs;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      store_ptrs.push_back(&store_of(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
    CaptureRef capture = capture_of(self);
    nogil([&] {
      std::vector<ThreadLayout> layouts;
      // Layouts are taken in the order of the `stores` sequence, so the list handed to finish
      // matches that order.
      for (FrameStore* s : store_ptrs) layouts.push_back(s->layout());
      capture->finish(std::move(thread_records), std::move(meta), std::move(layouts));
    });
    Py_RETURN_NONE;
  });
}

// keep_in_memory(): forwarded to the capture with the lock released, through a local share as in
// publish_value.
PyObject* capture_keep_in_memory(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    CaptureRef capture = capture_of(self);
    nogil([&] { capture->keep_in_memory(); });
    Py_RETURN_NONE;
  });
}

// enter_post_fork_mode() -> bool; the result is written into r by reference inside the lock-free
// body and turned into a Python bool after the lock is back.
PyObject* capture_enter_post_fork_mode(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    CaptureRef capture = capture_of(self);
    bool r = false;
    nogil([&] { r = capture->enter_post_fork_mode(); });
    return Ref::incref(r ? Py_True : Py_False).release();
  });
}

// info() -> {"final_path", "temp_path", "recovered_path" (str or None), "closed", "in_memory"},
// read from the capture with the lock held.
PyObject* capture_info(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    CaptureRef& c = capture_of(self);
    const auto recovered = c->recovered_path();
    // Py_BuildValue copies the two path texts; each "N" hands a new reference to the dict, which
    // is why the None case takes an extra reference before passing it.
    return check(Py_BuildValue("{s:s,s:s,s:N,s:N,s:N}", "final_path", c->final_path().c_str(), "temp_path",
                               c->temp_path().c_str(), "recovered_path",
                               recovered ? PyUnicode_FromString(recovered->c_str()) : Ref::incref(Py_None).release(),
                               "closed", PyBool_FromLong(c->closed()), "in_memory", PyBool_FromLong(c->in_memory())))
        .release();
  });
}

// free_chunks(store): the store's whole chunks are read by no trace any more (as after a flush).
PyObject* capture_free_chunks(PyObject* self, PyObject* arg) {
  // Only spans covering a whole chunk qualify: for a chunk of 100 frames, a span with start 0 and
  // len 100 is passed, while start 0, len 60 or start 40, len 60 is not.
  return storage_guard([&]() -> PyObject* {
    std::vector<std::shared_ptr<ChunkHandle>> chunks;
    for (const FrameSpan& span : store_of(arg).spans()) {
      if (span.start == 0 && span.len == span.chunk->frame_count()) chunks.push_back(span.chunk);
    }
    CaptureRef capture = capture_of(self);
    nogil([&] { capture->free_chunks(std::move(chunks)); });
    Py_RETURN_NONE;
  });
}

// Methods of Capture objects; each Python name maps to the capture_* function of the same purpose.
PyMethodDef capture_methods[] = {
    {"free_chunks", capture_free_chunks, METH_O, nullptr},
    {"publish_value", capture_publish, METH_VARARGS, nullptr},
    {"published_value_ids", capture_published_ids, METH_NOARGS, nullptr},
    {"finish", capture_finish, METH_VARARGS, nullptr},
    {"keep_in_memory", capture_keep_in_memory, METH_NOARGS, nullptr},
    {"enter_post_fork_mode", capture_enter_post_fork_mode, METH_NOARGS, nullptr},
    {"info", capture_info, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Only dealloc and the methods are given; with DISALLOW_INSTANTIATION in the spec, Capture objects
// come only from capture_for_trace.
PyType_Slot capture_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(capture_dealloc)},
    {Py_tp_methods, capture_methods},
    {0, nullptr},
};

// The basic size is the whole CaptureObject, so GenericAlloc reserves room for the share after the
// object header.
PyType_Spec capture_spec = {"_tarn_testing.Capture", sizeof(CaptureObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, capture_slots};

// ---- Store --------------------------------------------------------------------------------

void store_dealloc(PyObject* self) {
  // Destroys the optional, and with it the store when one is still held; a consumed store leaves
  // nothing to destroy.
  auto* s = reinterpret_cast<StoreObject*>(self);
  s->store.~optional();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// frame_store(capture, token) -> Store bound to the given capture and thread token; a non-Capture
// argument raises TypeError before any store is made.
PyObject* store_new(PyObject*, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    PyObject* capture;
    unsigned int token;
    if (!PyArg_ParseTuple(args, "OI", &capture, &token)) throw_py_error();
    return wrap_store(FrameStore(capture_of(capture), token)).release();
  });
}

// The (first, end, bytes) triple of an append as Python ints, widened to unsigned long long for
// the "K" format.
Ref append_result(const AppendResult& r) {
  return check(Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.end),
                             static_cast<unsigned long long>(r.bytes)));
}

// append(bytes) -> (first, end, bytes) for one serialized record.
PyObject* store_append(PyObject* self, PyObject* arg) {
  return storage_guard([&]() -> PyObject* {
    FrameStore& s = store_of(self);
    return append_result(s.append_serialized(bytes_of(arg))).release();
  });
}

// append_many(records): every item is copied and checked first, so a non-bytes item raises before
// anything reaches the store, and the store then receives one batch.
PyObject* store_append_many(PyObject* self, PyObject* arg) {
  return storage_guard([&]() -> PyObject* {
    FrameStore& s = store_of(self);
    std::vector<std::string> records;
    Ref seq = check(PySequence_Fast(arg, "records must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      records.emplace_back(bytes_of(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
    return append_result(s.append_many(records)).release();
  });
}

// append_encoded(bytes, fail): writes the bytes in place, then raises when fail is true.
PyObject* store_append_encoded(PyObject* self, PyObject* args) {
  // "p" takes the fail flag by truthiness, so any Python value is accepted for it.
  return storage_guard([&]() -> PyObject* {
    PyObject* payload;
    int fail;
    if (!PyArg_ParseTuple(args, "O!p", &PyBytes_Type, &payload, &fail)) throw_py_error();
    FrameStore& s = store_of(self);
    const std::string_view v = bytes_of(payload);
    return append_result(s.append_encoded([&](ByteBuf& out) {
             out.append(v);
             // The throw comes after the bytes were already written to `out`, so tests see how the
             // store handles an encoder that wrote and then failed.
             if (fail) throw_io(IoKind::InvalidData, "encoder failed");
           }))
        .release();
  });
}

// seal(): seals the store; no return value.
PyObject* store_seal(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    store_of(self).seal();
    Py_RETURN_NONE;
  });
}

// Builds (token, [(seq, start, len), ...]) from a ThreadLayout, one tuple per span in layout
// order.
Ref layout_object(const ThreadLayout& layout) {
  Ref spans = check(PyList_New(0));
  for (const LayoutSpan& s : layout.spans) {
    Ref t = check(Py_BuildValue("(KII)", static_cast<unsigned long long>(s.seq), s.start, s.len));
    check_status(PyList_Append(spans.get(), t.get()));
  }
  return check(Py_BuildValue("(IO)", layout.token, spans.get()));
}

// layout() -> the same (token, spans) shape that capture_finish hands to finish for each store.
PyObject* store_layout(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* { return layout_object(store_of(self).layout()).release(); });
}

// frame(i) -> bytes; a negative index raises OverflowError and a non-int TypeError from
// PyLong_AsUnsignedLongLong before the store is touched.
PyObject* store_frame(PyObject* self, PyObject* arg) {
  return storage_guard([&]() -> PyObject* {
    const unsigned long long i = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    // The returned view may point into this scratch buffer, so the bytes object is built from it
    // before scratch goes out of scope.
    ByteBuf scratch;
    return bytes_from(store_of(self).frame_view(i, scratch)).release();
  });
}

// frame_len(i) -> length of frame i, with the same argument rules as frame.
PyObject* store_frame_len(PyObject* self, PyObject* arg) {
  return storage_guard([&]() -> PyObject* {
    const unsigned long long i = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    return check(PyLong_FromUnsignedLongLong(store_of(self).frame_len(i))).release();
  });
}

// info() -> a dict of the store's counters, state flags and spans; each span is (chunk seq, start,
// len, written, resident).
PyObject* store_info(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    FrameStore& s = store_of(self);
    Ref chunks = check(PyList_New(0));
    for (const FrameSpan& span : s.spans()) {
      Ref t = check(Py_BuildValue("(KIINN)", static_cast<unsigned long long>(span.chunk->seq()), span.start, span.len,
                                  PyBool_FromLong(span.chunk->written()), PyBool_FromLong(span.chunk->resident())));
      check_status(PyList_Append(chunks.get(), t.get()));
    }
    // The "N" entries hand over the new bools, while "O" takes its own reference to the spans
    // list, which `chunks` still releases.
    return check(Py_BuildValue("{s:K,s:K,s:K,s:I,s:N,s:N,s:N,s:O,s:K}", "frame_count",
                               static_cast<unsigned long long>(s.frame_count()), "committed",
                               static_cast<unsigned long long>(s.committed()), "frame_bytes",
                               static_cast<unsigned long long>(s.frame_bytes()), "token", s.token(), "failed",
                               PyBool_FromLong(s.failed()), "open", PyBool_FromLong(s.is_open()), "has_capture",
                               PyBool_FromLong(static_cast<bool>(s.capture())), "spans", chunks.get(),
                               "offset_bytes", static_cast<unsigned long long>(s.offset_bytes_held())))
        .release();
  });
}

// drain(lo, hi) -> a new Store object wrapping the store that drain returns for that range.
PyObject* store_drain(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    unsigned long long lo, hi;
    if (!PyArg_ParseTuple(args, "KK", &lo, &hi)) throw_py_error();
    return wrap_store(store_of(self).drain(lo, hi)).release();
  });
}

// copy_range(lo, hi) -> a list of bytes, one copy per record the store returns for that range.
PyObject* store_copy_range(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    unsigned long long lo, hi;
    if (!PyArg_ParseTuple(args, "KK", &lo, &hi)) throw_py_error();
    Ref list = check(PyList_New(0));
    for (const std::string& r : store_of(self).copy_range(lo, hi)) {
      Ref b = bytes_from(r);
      check_status(PyList_Append(list.get(), b.get()));
    }
    return list.release();
  });
}

// insert_frame(index, bytes): the record is passed as a view and used before the bytes object can
// go away.
PyObject* store_insert_frame(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    unsigned long long index;
    PyObject* record;
    if (!PyArg_ParseTuple(args, "KO!", &index, &PyBytes_Type, &record)) throw_py_error();
    store_of(self).insert_frame(index, bytes_of(record));
    Py_RETURN_NONE;
  });
}

// insert_store(index, other): `other` is consumed whatever the outcome.
PyObject* store_insert_store(PyObject* self, PyObject* args) {
  // self is resolved first, so a bad target raises before `other` is touched; a bad or consumed
  // `other` raises before anything moves.
  return storage_guard([&]() -> PyObject* {
    unsigned long long index;
    PyObject* other;
    if (!PyArg_ParseTuple(args, "KO", &index, &other)) throw_py_error();
    FrameStore& target = store_of(self);
    // Moving leaves a moved-from store inside the optional; the reset on the next line runs before
    // insert_store, so `other` reads as consumed even if insert_store throws.
    FrameStore taken = std::move(store_of(other));
    reinterpret_cast<StoreObject*>(other)->store.reset();
    target.insert_store(index, std::move(taken));
    Py_RETURN_NONE;
  });
}

// take_and_retire() -> a new Store object wrapping the store that take_and_retire returns.
PyObject* store_take_and_retire(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* { return wrap_store(store_of(self).take_and_retire()).release(); });
}

// Name-index access: add_observation(frame_index, text), observations() -> None or [(index, text)].
PyObject* store_add_observation(PyObject* self, PyObject* args) {
  // Adds a Test-kind observation whose key is the frame index and whose text is copied from the
  // argument.
  return storage_guard([&]() -> PyObject* {
    unsigned long long index;
    const char* text;
    if (!PyArg_ParseTuple(args, "Ks", &index, &text)) throw_py_error();
    TraceNameObservation o;
    o.kind = TraceNameObservation::Kind::Test;
    o.test_name = text;
    o.key = index;
    store_of(self).name_index().add(std::move(o));
    Py_RETURN_NONE;
  });
}

// Returns None, rather than an empty list, when the name index is disabled, so tests can tell the
// two apart.
PyObject* store_observations(PyObject* self, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    TraceNameIndex& idx = store_of(self).name_index();
    if (idx.disabled()) Py_RETURN_NONE;
    Ref list = check(PyList_New(0));
    for (const auto& o : idx.observations()) {
      Ref t = check(Py_BuildValue("(Ks)", static_cast<unsigned long long>(o.key), o.test_name.c_str()));
      check_status(PyList_Append(list.get(), t.get()));
    }
    return list.release();
  });
}

// The trace name read from the store's frames (None when they name nothing).
PyObject* store_trace_name(PyObject* self, PyObject*) {
  // The slot starts empty and remember is false, so each call resolves from the frames alone, with
  // no state kept between calls.
  return storage_guard([&]() -> PyObject* {
    std::optional<std::string> slot;
    const auto name = resolve_trace_name_in(slot, &store_of(self), false);
    if (!name) Py_RETURN_NONE;
    return check(PyUnicode_FromStringAndSize(name->data(), static_cast<Py_ssize_t>(name->size()))).release();
  });
}

// Declared here so the method table can list them; they are defined after run_trace_id, which
// append_guessing uses.
PyObject* store_append_guessing(PyObject* self, PyObject* args);
PyObject* store_flush_run(PyObject* self, PyObject* args);

// Methods of Store objects; METH_O entries take one argument, METH_VARARGS entries parse a tuple.
PyMethodDef store_methods[] = {
    {"append_guessing", store_append_guessing, METH_VARARGS, nullptr},
    {"flush_run", store_flush_run, METH_VARARGS, nullptr},
    {"append", store_append, METH_O, nullptr},
    {"append_many", store_append_many, METH_O, nullptr},
    {"append_encoded", store_append_encoded, METH_VARARGS, nullptr},
    {"seal", store_seal, METH_NOARGS, nullptr},
    {"layout", store_layout, METH_NOARGS, nullptr},
    {"frame", store_frame, METH_O, nullptr},
    {"frame_len", store_frame_len, METH_O, nullptr},
    {"info", store_info, METH_NOARGS, nullptr},
    {"drain", store_drain, METH_VARARGS, nullptr},
    {"copy_range", store_copy_range, METH_VARARGS, nullptr},
    {"insert_frame", store_insert_frame, METH_VARARGS, nullptr},
    {"insert_store", store_insert_store, METH_VARARGS, nullptr},
    {"take_and_retire", store_take_and_retire, METH_NOARGS, nullptr},
    {"add_observation", store_add_observation, METH_VARARGS, nullptr},
    {"observations", store_observations, METH_NOARGS, nullptr},
    {"trace_name", store_trace_name, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// As for Capture: only dealloc and methods, and instances come only from frame_store, drain,
// take_and_retire and wrap_store.
PyType_Slot store_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, store_methods},
    {0, nullptr},
};

PyType_Spec store_spec = {"_tarn_testing.Store", sizeof(StoreObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, store_slots};

// ---- Containers, metadata, persistence ----------------------------------------------------

// A thread named by its key text alone: these tests hand in one thread per text.
ThreadKey key_of(PyObject* text) { return ThreadKey{0, text_of(text)}; }

// Maps each dict key to a token; values must fit in 32 bits, larger ones keep only their low 32
// bits, e.g. 4294967301 becomes 5.
ThreadTokens tokens_of(PyObject* dict) {
  ThreadTokens out;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    const unsigned long t = PyLong_AsUnsignedLong(v);
    if (PyErr_Occurred()) throw_py_error();
    out.emplace(key_of(k), static_cast<std::uint32_t>(t));
  }
  return out;
}

// Parses (id, bytes) pairs into shared payload vectors, copying each payload while the lock is
// held.
std::vector<std::pair<std::uint32_t, ValueBytes>> values_of(PyObject* list) {
  std::vector<std::pair<std::uint32_t, ValueBytes>> out;
  Ref seq = check(PySequence_Fast(list, "values must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    unsigned int id;
    PyObject* payload;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "IO!", &id, &PyBytes_Type, &payload)) {
      throw_py_error();
    }
    const std::string_view v = bytes_of(payload);
    auto b = std::make_shared<std::vector<std::uint8_t>>(v.begin(), v.end());
    out.emplace_back(id, std::move(b));
  }
  return out;
}

// build_container(trace_id, timestamp, [(key, store)], {key: token}, thread_records, metadata, values)
PyObject* build_container(PyObject*, PyObject* args) {
  // build_container returns the container's bytes; the store pointers borrow Store objects kept
  // alive by the caller's `stores` sequence during the call.
  return storage_guard([&]() -> PyObject* {
    const char* trace_id;
    double ts;
    PyObject *stores, *tokens, *records, *metadata, *values;
    if (!PyArg_ParseTuple(args, "sdOO!OO!O", &trace_id, &ts, &stores, &PyDict_Type, &tokens, &records, &PyBytes_Type,
                          &metadata, &values)) {
      throw_py_error();
    }
    std::vector<SourceStore> entries;
    Ref seq = check(PySequence_Fast(stores, "stores must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject *key, *store;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "UO", &key, &store)) throw_py_error();
      entries.push_back(SourceStore{key_of(key), &store_of(store)});
    }
    const ByteBuf out = build_container_bytes(trace_id, ts, entries, tokens_of(tokens), thread_records_of(records),
                                              bytes_of(metadata), values_of(values));
    return bytes_from(out.view()).release();
  });
}

// Parses (key, thread) pairs; the thread objects are borrowed, valid while the caller's sequence
// holds them.
std::vector<ThreadEntry> threads_of(PyObject* list) {
  std::vector<ThreadEntry> out;
  Ref seq = check(PySequence_Fast(list, "threads must be a sequence"));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject *key, *thread;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "UO", &key, &thread)) throw_py_error();
    out.push_back(ThreadEntry{key_of(key), thread});
  }
  return out;
}

// Builds a Config from the dict; errors raised by from_dict pass through to storage_guard.
Config config_of(PyObject* dict) { return Config::from_dict(dict); }

// None becomes nullopt; any other object is converted by text_of.
std::optional<std::string> optional_text(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return text_of(o);
}

// The inverse of thread_records_of: (token, bytes) tuples, one per record, in record order.
Ref records_object(const ThreadRecords& records) {
  Ref list = check(PyList_New(0));
  for (const auto& [token, payload] : records) {
    Ref b = bytes_from(payload.view());
    Ref t = check(Py_BuildValue("(IO)", token, b.get()));
    check_status(PyList_Append(list.get(), t.get()));
  }
  return list;
}

// prepare_trace(threads, tokens, trace_id, trace_name, source, current_thread_id, config,
//               use_monitoring, root_trace_id, timestamp) -> (thread_records, metadata)
PyObject* prepare_trace(PyObject*, PyObject* args) {
  // "p" accepts any truthy value for use_monitoring; trace_name and root_trace_id may be None.
  return storage_guard([&]() -> PyObject* {
    PyObject *threads, *tokens, *trace_name, *config, *root;
    const char *trace_id, *source, *current;
    int use_monitoring;
    double ts;
    if (!PyArg_ParseTuple(args, "OO!sOssO!pOd", &threads, &PyDict_Type, &tokens, &trace_id, &trace_name, &source,
                          &current, &PyDict_Type, &config, &use_monitoring, &root, &ts)) {
      throw_py_error();
    }
    // The optional texts are kept in locals so the string_views handed to the preparer refer to
    // strings that live for the whole call.
    const auto name = optional_text(trace_name);
    const auto root_id = optional_text(root);
    PreparedTrace p = prepare_v3_trace_from_parts(
        threads_of(threads), tokens_of(tokens), trace_id, name ? std::optional<std::string_view>(*name) : std::nullopt,
        source, current, config_of(config), use_monitoring != 0,
        root_id ? std::optional<std::string_view>(*root_id) : std::nullopt, ts);
    Ref records = records_object(p.thread_records);
    Ref meta = bytes_from(p.metadata.view());
    return check(PyTuple_Pack(2, records.get(), meta.get())).release();
  });
}

// save_from_parts(stores, threads, trace_id, trace_name, source, timestamp, current_thread_id,
//                 config, use_monitoring, root_trace_id, values, db_path, timeout)
PyObject* save_from_parts(PyObject*, PyObject* args) {
  // Publishes the trace synced into db_path, then saves its metadata with the given timeout; the
  // published path is discarded.
  return storage_guard([&]() -> PyObject* {
    PyObject *stores, *threads, *trace_name, *config, *root, *values;
    const char *trace_id, *source, *current, *db_path;
    double ts;
    int use_monitoring;
    unsigned long long timeout;
    if (!PyArg_ParseTuple(args, "OOsOsdsO!pOOsK", &stores, &threads, &trace_id, &trace_name, &source, &ts, &current,
                          &PyDict_Type, &config, &use_monitoring, &root, &values, &db_path, &timeout)) {
      throw_py_error();
    }
    std::vector<SourceStore> sources;
    Ref seq = check(PySequence_Fast(stores, "stores must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject *key, *store;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "UO", &key, &store)) throw_py_error();
      sources.push_back(SourceStore{key_of(key), &store_of(store)});
    }
    const auto name = optional_text(trace_name);
    const auto root_id = optional_text(root);
    (void)publish_v3_trace_from_parts(sources, threads_of(threads), trace_id,
                                      name ? std::optional<std::string_view>(*name) : std::nullopt, source, ts,
                                      current, config_of(config), use_monitoring != 0,
                                      root_id ? std::optional<std::string_view>(*root_id) : std::nullopt,
                                      values_of(values), db_path, Durability::Synced);
    // Runs only after a successful publish, since a failed publish throws past it; errors are not
    // ignored here (last argument false).
    save_trace_metadata(trace_id, db_path, timeout, false);
    Py_RETURN_NONE;
  });
}

// The trace id a run file begun by `append_guessing` is named by.
std::string g_run_trace_id;
// Reads the global at call time, so a RunGuess holding this function sees the trace id set by the
// latest append_guessing call.
std::string run_trace_id() { return g_run_trace_id; }

// append_guessing(records, start, epoch, trace_id): appends each record as the recording path does,
// a full arena sealed with its chunk written ahead into the file of the run of records from `start`
// (subtree epoch `epoch`), a file of trace `trace_id` when one is begun.
PyObject* store_append_guessing(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    PyObject* records;
    unsigned long long start, epoch;
    const char* trace_id;
    // append_guessing(records, start, epoch, trace_id); the id is stored before any append, so a
    // seal in this call already names the run's file by it.
    if (!PyArg_ParseTuple(args, "OKKs", &records, &start, &epoch, &trace_id)) throw_py_error();
    FrameStore& s = store_of(self);
    g_run_trace_id = trace_id;
    const RunGuess guess{start, epoch, &run_trace_id};
    Ref seq = check(PySequence_Fast(records, "records must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      // Each record is appended one at a time so a seal can fall between any two, as on the
      // recording path.
      s.append_serialized(bytes_of(PySequence_Fast_GET_ITEM(seq.get(), i)), false);
      // Checked after each append: once the store reports a seal is due, the full arena is sealed
      // into the run described by the guess.
      if (s.seal_due()) s.seal_into_run(guess);
    }
    Py_RETURN_NONE;
  });
}

// flush_run(lo, hi, trace_id, timestamp, placeholder, values, config, db_path[, on_failure]): what a
// subtree flush does to the store's records [lo, hi): saved as trace `trace_id` (or as the run file's,
// when the one its chunks went to is kept), published unsynced, then replaced by the placeholder
// record, and their whole chunks no one else holds freed. Answers (published path, whether the run
// file was kept). A failed save raises its error once the records of a kept run file are back in the
// recording's file; `on_failure` is called as soon as the save failed, before that.
PyObject* store_flush_run(PyObject* self, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    unsigned long long lo, hi;
    const char *trace_id, *db_path;
    double ts;
    // on_failure is optional ("|O"), so it keeps the default None when not given.
    PyObject *placeholder, *values, *config, *on_failure = Py_None;
    if (!PyArg_ParseTuple(args, "KKsdO!OO!s|O", &lo, &hi, &trace_id, &ts, &PyBytes_Type, &placeholder, &values,
                          &PyDict_Type, &config, &db_path, &on_failure)) {
      throw_py_error();
    }
    FrameStore& s = store_of(self);
    const auto vals = values_of(values);
    // A shared view of [lo, hi) held in an optional so it can be released before the drain on
    // success.
    std::optional<FrameStore> shared(s.share(lo, hi));
    std::shared_ptr<RunFile> run = s.take_run();
    // keep_run_file decides whether the run file taken from the store is reused for this save; an
    // empty result means it is not.
    std::optional<KeptRunFile> kept = keep_run_file(std::move(run), lo, *shared, vals);
    const bool was_kept = kept.has_value();
    // The file and the recording's capture are copied out before `kept` is moved into the publish,
    // since the failure path needs them to give the file back.
    const std::shared_ptr<RunFile> kept_file = kept ? kept->file : nullptr;
    const CaptureRef recording = shared->capture();
    // With a kept run file the trace is saved under that file's trace id, not the one passed in,
    // e.g. a run begun for "a" flushed as "b" is saved as "a".
    const std::string id = kept ? kept->file->trace_id() : std::string(trace_id);
    std::string path;
    try {
      path = publish_v3_trace_from_parts({SourceStore{ThreadKey{0, "t"}, &*shared}}, {}, id, std::nullopt, "test", ts,
                                         "t", config_of(config), true, std::nullopt, vals, db_path,
                                         Durability::Unsynced, std::move(kept));
    } catch (const PyErrSet&) {
      // The pending error is taken out before on_failure runs, since Python code may not be called
      // with an error set; an error raised by on_failure replaces it.
      PendingError error = PendingError::fetch();
      if (on_failure != Py_None && !Ref::steal(PyObject_CallNoArgs(on_failure))) error = PendingError::fetch();
      // The kept file's records go back to the recording's file before the error is raised again,
      // as the flush_run comment promises.
      if (kept_file) (void)give_back_run_file(recording, kept_file);
      // Restoring and rethrowing the same PyErrSet lets storage_guard return null with the chosen
      // error set.
      error.restore();
      throw;
    }
    // The share is dropped before the drain so it no longer holds the range the drain removes.
    shared.reset();
    // E.g. lo 10, hi 20: records 10 to 19 are drained and the placeholder is inserted at 10, so
    // the store ends 9 records shorter.
    FrameStore drained = s.drain(lo, hi);
    s.insert_frame(lo, bytes_of(placeholder));
    // Chunk freeing runs without the lock; the drained store is a local that the body may use.
    nogil([&] { drained.free_unread_chunks(); });
    return check(Py_BuildValue("(sN)", path.c_str(), PyBool_FromLong(was_kept))).release();
  });
}

// save_trace_metadata(trace_id, db_path, timeout, ignore): "p" takes ignore by truthiness.
PyObject* save_metadata_fn(PyObject*, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    const char *trace_id, *db_path;
    unsigned long long timeout;
    int ignore;
    if (!PyArg_ParseTuple(args, "ssKp", &trace_id, &db_path, &timeout, &ignore)) throw_py_error();
    save_trace_metadata(trace_id, db_path, timeout, ignore != 0);
    Py_RETURN_NONE;
  });
}

// save_container_bytes(trace_id, bytes, db_path, timeout): the container is passed as a view of
// the bytes object, held by args for the call.
PyObject* save_container_bytes_fn(PyObject*, PyObject* args) {
  return storage_guard([&]() -> PyObject* {
    const char *trace_id, *db_path;
    PyObject* container;
    unsigned long long timeout;
    if (!PyArg_ParseTuple(args, "sO!sK", &trace_id, &PyBytes_Type, &container, &db_path, &timeout)) {
      throw_py_error();
    }
    save_v3_container_bytes(trace_id, bytes_of(container), db_path, timeout);
    Py_RETURN_NONE;
  });
}

// ---- Writer fault injection ---------------------------------------------------------------

PyObject* set_writers_paused_fn(PyObject*, PyObject* arg) {
  // PyObject_IsTrue returns -1 when the truth test itself raises, which is rethrown before the
  // pause flag changes.
  return storage_guard([&]() -> PyObject* {
    const int paused = PyObject_IsTrue(arg);
    if (paused < 0) throw_py_error();
    set_writers_paused(paused != 0);
    Py_RETURN_NONE;
  });
}

// Sets a writer's duration hook to `arg` milliseconds (negative: the real one).
PyObject* set_ms_hook(std::atomic<std::int64_t>& hook, PyObject* arg) {
  // The value is stored as given, so any negative number selects the real duration.
  return storage_guard([&]() -> PyObject* {
    const long long ms = PyLong_AsLongLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    hook.store(ms);
    Py_RETURN_NONE;
  });
}

PyObject* set_stall_timeout_ms(PyObject*, PyObject* arg) {
  return set_ms_hook(writer_test_hooks().stall_timeout_ms, arg);
}

PyObject* set_settle_delay_ms(PyObject*, PyObject* arg) {
  return set_ms_hook(writer_test_hooks().settle_delay_ms, arg);
}

// Resumes paused writers from a native thread after `ms` milliseconds: a recording thread waiting
// for budget keeps the interpreter lock, so Python code could not do it.
PyObject* resume_writers_after_ms(PyObject*, PyObject* arg) {
  // The detached thread touches no Python object, so it runs without the lock; a negative ms makes
  // sleep_for return at once.
  return storage_guard([&]() -> PyObject* {
    const long long ms = PyLong_AsLongLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      set_writers_paused(false);
    }).detach();
    Py_RETURN_NONE;
  });
}

// Sets the errno an injected failure fails with (0: none).
PyObject* set_failure(std::atomic<int>& hook, PyObject* arg) {
  // The value is narrowed to int before being stored as the errno.
  return storage_guard([&]() -> PyObject* {
    const long err = PyLong_AsLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    hook.store(static_cast<int>(err));
    Py_RETURN_NONE;
  });
}

PyObject* fail_next_write(PyObject*, PyObject* arg) { return set_failure(writer_test_hooks().fail_write_errno, arg); }
PyObject* fail_next_sync(PyObject*, PyObject* arg) { return set_failure(writer_test_hooks().fail_sync_errno, arg); }
PyObject* fail_next_finish(PyObject*, PyObject* arg) { return set_failure(writer_test_hooks().fail_finish_errno, arg); }
PyObject* fail_next_thread_start(PyObject*, PyObject* arg) {
  return set_failure(writer_test_hooks().fail_spawn_errno, arg);
}

// refuse_direct_io(flag): writers started from now on open no direct descriptor (or do again).
PyObject* refuse_direct_io(PyObject*, PyObject* arg) {
  return storage_guard([&]() -> PyObject* {
    const int flag = PyObject_IsTrue(arg);
    if (flag < 0) throw_py_error();
    writer_test_hooks().refuse_direct_open.store(flag != 0);
    Py_RETURN_NONE;
  });
}

// The next direct write is refused as a misaligned one would be.
PyObject* refuse_next_direct_write(PyObject*, PyObject*) {
  // No guard is needed: setting an atomic flag cannot raise.
  writer_test_hooks().refuse_direct_write.store(true);
  Py_RETURN_NONE;
}

// One of the storage counters of this process, as a Python int.
PyObject* counter_value(const std::atomic<std::uint64_t>& counter) {
  // load gives a snapshot; writers may move the counter right after it is read.
  return storage_guard(
      [&]() -> PyObject* { return check(PyLong_FromUnsignedLongLong(counter.load())).release(); });
}

// Bytes writers of this process have written by direct writes.
PyObject* direct_bytes(PyObject*, PyObject*) { return counter_value(writer_test_hooks().direct_bytes); }

// Writes through the page cache writers of this process have made.
PyObject* cached_writes(PyObject*, PyObject*) { return counter_value(writer_test_hooks().cached_writes); }

// Direct writes that writers of this process have made.
PyObject* direct_writes(PyObject*, PyObject*) { return counter_value(writer_test_hooks().direct_writes); }

// Errors that operations on a failed frame store have raised in this process.
PyObject* failed_store_errors(PyObject*, PyObject*) { return counter_value(writer_test_hooks().failed_store_errors); }
// Chunks written ahead into files of the traces flushes were expected to save them in; such files a
// flush kept; such chunks filled into their recording's file again.
PyObject* chunks_written_ahead(PyObject*, PyObject*) { return counter_value(writer_test_hooks().chunks_written_ahead); }
PyObject* run_files_kept(PyObject*, PyObject*) { return counter_value(writer_test_hooks().run_files_kept); }
PyObject* holes_filled(PyObject*, PyObject*) { return counter_value(writer_test_hooks().holes_filled); }

// write_runs_ahead(flag): whether chunks of runs likely to be flushed are written ahead (the default).
PyObject* write_runs_ahead(PyObject*, PyObject* arg) {
  // The hook stores the opposite flag: write_runs_ahead(False) sets no_runs_ahead to true.
  return storage_guard([&]() -> PyObject* {
    const int on = PyObject_IsTrue(arg);
    if (on < 0) throw_py_error();
    writer_test_hooks().no_runs_ahead.store(on == 0);
    Py_RETURN_NONE;
  });
}

// The last thread id a writer recorded, as a Python int.
PyObject* last_writer_tid(PyObject*, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    return check(PyLong_FromUnsignedLongLong(writer_test_hooks().last_writer_tid.load())).release();
  });
}

// resident_used() -> bytes of the resident budget in use, read with the lock released.
PyObject* resident_used(PyObject*, PyObject*) {
  return storage_guard([&]() -> PyObject* {
    std::uint64_t used = 0;
    nogil([&] { used = writer_runtime()->used(); });
    return check(PyLong_FromUnsignedLongLong(used)).release();
  });
}

// hold_budget(bytes) -> capsule: reserves `bytes` of the resident budget, as writers that fell
// behind would leave it; dropping the capsule gives them back.
PyObject* hold_budget(PyObject*, PyObject* arg) {
  // The reservation lives on the heap and the capsule's destructor deletes it, returning the
  // bytes; if the capsule cannot be made, it is deleted at once and null returns with the error
  // PyCapsule_New set.
  return storage_guard([&]() -> PyObject* {
    const unsigned long long bytes = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) throw_py_error();
    auto* held = new ResidentReservation(writer_runtime()->reserve(bytes));
    PyObject* capsule = PyCapsule_New(held, "tarn.resident_hold", [](PyObject* c) {
      delete static_cast<ResidentReservation*>(PyCapsule_GetPointer(c, "tarn.resident_hold"));
    });
    if (capsule == nullptr) delete held;
    return capsule;
  });
}

// ---- File I/O of recording threads ----------------------------------------------------------

std::atomic<std::uint64_t> g_heartbeats{0};
// Wait time of the hook in milliseconds; negative means no hook is installed.
std::atomic<std::int64_t> g_file_io_wait_ms{0};
std::mutex g_file_io_mutex;
// One entry per hooked file operation, in order, drained by slow_file_io.
std::vector<bool> g_file_io_saw_beat;  // guarded by g_file_io_mutex

// The file I/O hook: waits, at most the time set, for a heartbeat of another thread (which needs
// the interpreter lock to beat) and notes whether one came.
void wait_for_heartbeat() {
  // The count is taken on entry, so only a beat made after this operation started waiting counts.
  const std::uint64_t before = g_heartbeats.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_file_io_wait_ms.load());
  bool beat = false;
  // Polls every millisecond; the assignment in the condition keeps the result of the last check,
  // so a beat seen in the same iteration the deadline passes still counts.
  while (!(beat = g_heartbeats.load() != before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(g_file_io_mutex);
  g_file_io_saw_beat.push_back(beat);
}

// slow_file_io(wait_ms or None): with a time, each file operation of a recording thread waits
// that long at most for another thread's heartbeat; None turns that off. Answers, for each
// operation since the last call, whether a heartbeat came while it waited.
PyObject* slow_file_io(PyObject*, PyObject* arg) {
  // None maps to -1, which removes the hook below.
  return storage_guard([&]() -> PyObject* {
    std::int64_t ms = -1;
    if (arg != Py_None) {
      ms = PyLong_AsLongLong(arg);
      if (PyErr_Occurred()) throw_py_error();
    }
    std::vector<bool> seen;
    {
      std::lock_guard<std::mutex> lock(g_file_io_mutex);
      // Results are swapped out under the mutex before the wait time changes, so the returned list
      // covers operations since the last call; one running concurrently may land in the next
      // call's list.
      seen.swap(g_file_io_saw_beat);
    }
    // Set before the hook is installed, so a newly hooked operation reads the new wait time.
    g_file_io_wait_ms.store(ms);
    writer_test_hooks().during_file_io.store(ms < 0 ? nullptr : &wait_for_heartbeat);
    Ref out = check(PyList_New(0));
    for (const bool beat : seen) check_status(PyList_Append(out.get(), beat ? Py_True : Py_False));
    return out.release();
  });
}

PyObject* file_io_heartbeat(PyObject*, PyObject*) {
  // Only bumps the counter; the Python thread calling this needs the interpreter lock, so a beat
  // seen while a recording thread waits shows that thread did its file I/O without the lock.
  g_heartbeats.fetch_add(1);
  Py_RETURN_NONE;
}

// Module-level functions; Capture and Store objects are made only by the functions listed here.
PyMethodDef storage_functions[] = {
    {"capture_for_trace", capture_for_trace, METH_VARARGS, nullptr},
    {"frame_store", store_new, METH_VARARGS, nullptr},
    {"build_container", build_container, METH_VARARGS, nullptr},
    {"prepare_trace", prepare_trace, METH_VARARGS, nullptr},
    {"save_from_parts", save_from_parts, METH_VARARGS, nullptr},
    {"save_trace_metadata", save_metadata_fn, METH_VARARGS, nullptr},
    {"save_container_bytes", save_container_bytes_fn, METH_VARARGS, nullptr},
    {"set_writers_paused", set_writers_paused_fn, METH_O, nullptr},
    {"set_stall_timeout_ms", set_stall_timeout_ms, METH_O, nullptr},
    {"set_settle_delay_ms", set_settle_delay_ms, METH_O, nullptr},
    {"resume_writers_after_ms", resume_writers_after_ms, METH_O, nullptr},
    {"fail_next_write", fail_next_write, METH_O, nullptr},
    {"fail_next_sync", fail_next_sync, METH_O, nullptr},
    {"fail_next_finish", fail_next_finish, METH_O, nullptr},
    {"fail_next_thread_start", fail_next_thread_start, METH_O, nullptr},
    {"last_writer_tid", last_writer_tid, METH_NOARGS, nullptr},
    {"refuse_direct_io", refuse_direct_io, METH_O, nullptr},
    {"refuse_next_direct_write", refuse_next_direct_write, METH_NOARGS, nullptr},
    {"direct_bytes", direct_bytes, METH_NOARGS, nullptr},
    {"cached_writes", cached_writes, METH_NOARGS, nullptr},
    {"direct_writes", direct_writes, METH_NOARGS, nullptr},
    {"failed_store_errors", failed_store_errors, METH_NOARGS, nullptr},
    {"chunks_written_ahead", chunks_written_ahead, METH_NOARGS, nullptr},
    {"run_files_kept", run_files_kept, METH_NOARGS, nullptr},
    {"holes_filled", holes_filled, METH_NOARGS, nullptr},
    {"write_runs_ahead", write_runs_ahead, METH_O, nullptr},
    {"resident_used", resident_used, METH_NOARGS, nullptr},
    {"hold_budget", hold_budget, METH_O, nullptr},
    {"slow_file_io", slow_file_io, METH_O, nullptr},
    {"file_io_heartbeat", file_io_heartbeat, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the storage functions and types to the test module (an execution slot of it).
int tarn_testing_add_storage(PyObject* module) {
  // Functions are added first, then the writer circuit function, then the two types; any failure
  // returns -1 with the Python error already set.
  if (PyModule_AddFunctions(module, storage_functions) < 0) return -1;
  // This module's own copy of the writer state (each extension links its own core).
  static PyMethodDef circuit[2] = {};
  // The shared def is copied into a static two-entry array whose zeroed second entry ends the
  // table; it must be static because the function objects keep pointers to their def.
  circuit[0] = tarn::kWriterCircuitOpenDef;
  if (PyModule_AddFunctions(module, circuit) < 0) return -1;
  // The global keeps the reference PyType_FromSpec returns; PyModule_AddObjectRef below takes its
  // own, so the module and the global each hold one.
  g_capture_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&capture_spec));
  if (g_capture_type == nullptr) return -1;
  g_store_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&store_spec));
  if (g_store_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "Capture", reinterpret_cast<PyObject*>(g_capture_type)) < 0) return -1;
  if (PyModule_AddObjectRef(module, "Store", reinterpret_cast<PyObject*>(g_store_type)) < 0) return -1;
  return 0;
}
