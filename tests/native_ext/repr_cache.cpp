// Test surface of the repr cache path: a handle that owns one front end's value interning (and so
// its repr-reuse handle), with the cache and the recorder of the calling thread laid open.
#include <Python.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "binding/guard.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/cache.hpp"
#include "repr_reuse/canon.hpp"
#include "repr_reuse/recorder.hpp"
#include "repr_reuse/repr_reuse.hpp"
#include "values/interning.hpp"

// The interpreter's own queue of pending calls, which any of its threads runs (exported without a
// public declaration; its result is an enum, 0 when the call was queued).
extern "C" PyAPI_FUNC(int) _PyEval_AddPendingCall(PyInterpreterState* interp, int (*func)(void*), void* arg,
                                                  int flags);

namespace {

using tarn::check;
using tarn::check_status;
using tarn::Ref;
namespace rr = tarn::repr_reuse;

[[noreturn]] void type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  tarn::throw_py_error();
}

struct Handle {
  PyObject_HEAD
  tarn::ValueInterning* interning;  // owned
};

tarn::ReprReuse& reuse_of(PyObject* self) { return *reinterpret_cast<Handle*>(self)->interning->repr_reuse(); }

PyObject* handle_new(PyTypeObject* type, PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    Ref self = check(type->tp_alloc(type, 0));
    reinterpret_cast<Handle*>(self.get())->interning = new tarn::ValueInterning();
    return self.release();
  });
}

void handle_dealloc(PyObject* self) {
  delete reinterpret_cast<Handle*>(self)->interning;  // releases every cache; the interpreter lock is held
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Marks the calling thread as inside a tool's callback for a scope, as the recorder's callbacks
// are when they encode values: the interpreter calls no monitoring, trace or profile callback then.
class InCallback {
 public:
  InCallback() noexcept : tstate_(PyThreadState_Get()) { PyThreadState_EnterTracing(tstate_); }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
  ~InCallback() { PyThreadState_LeaveTracing(tstate_); }

 private:
  PyThreadState* tstate_;
};

// repr(obj): the encoder's way to a repr, from inside a callback.
PyObject* handle_repr(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    InCallback inside;
    return tarn::ReprReuse::repr(&reuse_of(self), obj);
  });
}

// repr_outside_callbacks(obj): the same, with tools' callbacks let through.
PyObject* handle_repr_outside_callbacks(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* { return tarn::ReprReuse::repr(&reuse_of(self), obj); });
}

// repr_while_busy(obj): a repr asked while the calling thread's cache is in use, as one nested in
// a lookup or a recording would be.
PyObject* handle_repr_while_busy(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    InCallback inside;
    rr::Borrow borrow(reuse_of(self).thread_cache());
    return tarn::ReprReuse::repr(&reuse_of(self), obj);
  });
}

// release(): what stopping a recording does.
PyObject* handle_release(PyObject* self, PyObject*) {
  reinterpret_cast<Handle*>(self)->interning->release_repr_reuse();
  Py_RETURN_NONE;
}

PyObject* kinds_of(const std::vector<rr::GuardKind>& kinds) {
  Ref numbers = check(PyList_New(0));
  for (rr::GuardKind kind : kinds) {
    Ref n = check(PyLong_FromLong(static_cast<long>(kind)));
    check_status(PyList_Append(numbers.get(), n.get()));
  }
  return numbers.release();
}

PyObject* kinds_of(const rr::GuardSet& guards) {
  std::vector<rr::GuardKind> kinds;
  for (const rr::Guard& g : guards.guards) kinds.push_back(g.kind());
  return kinds_of(kinds);
}

// cache() -> the calling thread's cache in numbers.
PyObject* handle_cache(PyObject* self, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    rr::Cache& c = reuse_of(self).thread_cache();
    return Py_BuildValue("{s:n,s:K,s:K,s:n,s:n,s:n,s:n,s:O}", "entries", static_cast<Py_ssize_t>(c.entries.size()),
                         "words", static_cast<unsigned long long>(c.words), "tick",
                         static_cast<unsigned long long>(c.tick), "backoff", static_cast<Py_ssize_t>(c.backoff.size()),
                         "type_negative", static_cast<Py_ssize_t>(c.type_negative.size()), "type_infos",
                         static_cast<Py_ssize_t>(c.type_infos.size()), "audit_queue",
                         static_cast<Py_ssize_t>(c.audit_queue.size()), "borrowed", c.borrowed ? Py_True : Py_False);
  });
}

// entry(obj) -> None, or what the calling thread's cache keeps for the object's address.
PyObject* handle_entry(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    rr::Cache& c = reuse_of(self).thread_cache();
    auto it = c.entries.find(reinterpret_cast<std::uintptr_t>(obj));
    if (it == c.entries.end()) Py_RETURN_NONE;
    const rr::Entry& e = it->second;
    return Py_BuildValue("{s:O,s:O,s:I,s:K,s:K,s:N}", "text", e.repr.get(), "confirmed",
                         e.confirmed ? Py_True : Py_False, "depth", e.depth, "words",
                         static_cast<unsigned long long>(e.words), "stamp", static_cast<unsigned long long>(e.stamp),
                         "guards", kinds_of(e.guards.kinds()));
  });
}

// backoff(obj) -> None or (stable, strikes, needed) for the object at its present type.
PyObject* handle_backoff(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    rr::Cache& c = reuse_of(self).thread_cache();
    auto it = c.backoff.find(rr::BackoffKey{reinterpret_cast<std::uintptr_t>(obj),
                                            reinterpret_cast<std::uintptr_t>(Py_TYPE(obj))});
    if (it == c.backoff.end()) Py_RETURN_NONE;
    return Py_BuildValue("(III)", it->second.stable, it->second.strikes, it->second.needed());
  });
}

// budget(cls) -> None or (credit, skipped, gap): what the calling thread's cache counts of how the
// class's entries pay.
PyObject* handle_budget(PyObject* self, PyObject* cls) {
  return tarn::guard([&]() -> PyObject* {
    rr::Cache& c = reuse_of(self).thread_cache();
    auto it = c.budgets.find(reinterpret_cast<std::uintptr_t>(cls));
    if (it == c.budgets.end()) Py_RETURN_NONE;
    return Py_BuildValue("(iII)", it->second.credit, it->second.skipped, it->second.gap);
  });
}

// strike(obj): one failure for the object, as a failed recording counts it.
PyObject* handle_strike(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    reuse_of(self).thread_cache().strike(obj);
    Py_RETURN_NONE;
  });
}

// record(obj) -> {"outcome", "reason", "guards", "reach", "words", "frames"}: one recording of the object
// with the calling thread's cache, the way the record step runs it (nothing stored; codes that
// wait for the classifier stay queued for the next repr's drain). "words" is the size an entry
// with the object's repr text would have (0 when its repr raises).
PyObject* handle_record(PyObject* self, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    rr::Cache& cache = reuse_of(self).thread_cache();
    const rr::Canon* canon = rr::canon();
    if (canon == nullptr || cache.borrowed) {
      PyErr_SetString(PyExc_RuntimeError, "repr reuse is off or busy");
      tarn::throw_py_error();
    }
    rr::Outcome outcome;
    std::string reason;
    rr::GuardSet guards;
    std::uint32_t reach;
    std::uint64_t frames;
    {
      rr::Borrow borrow(cache);
      rr::CollectorOff off;
      cache.scratch.reset();
      rr::Rec rec(*canon, cache.type_infos, cache.audit_queue, cache.scratch, guards);
      outcome = rec.repr_dep(obj);
      cache.scratch.reset();
      reason = rec.reason;
      reach = rec.reach;
      frames = rec.frames;
    }
    if (PyErr_Occurred()) tarn::panic("the recorder left an error set");
    Ref text = Ref::steal(PyObject_Repr(obj));
    if (!text) PyErr_Clear();
    static const char* const kOutcomes[] = {"refused", "audit_pending", "ok"};
    return Py_BuildValue("{s:s,s:s,s:N,s:I,s:K,s:K}", "outcome", kOutcomes[static_cast<int>(outcome)], "reason",
                         reason.c_str(), "guards", kinds_of(guards), "reach", reach, "words",
                         static_cast<unsigned long long>(text ? rr::entry_words(text.get(), guards) : 0), "frames",
                         static_cast<unsigned long long>(frames));
  });
}

// Runs a queued call: `fn()`, its result dropped and an error reported as unraisable.
int run_pending_call(void* arg) {
  PyObject* fn = static_cast<PyObject*>(arg);
  PyObject* result = PyObject_CallNoArgs(fn);
  if (result == nullptr) PyErr_WriteUnraisable(fn);
  Py_XDECREF(result);
  Py_DECREF(fn);
  return 0;
}

// add_pending_call(fn, main_thread_only) -> None: queues `fn()` as a pending call, which the
// interpreter runs at a later check of its eval breaker: in the runtime's queue for the main thread
// (as `Py_AddPendingCall` does), or in the interpreter's own.
PyObject* repr_add_pending_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "add_pending_call(fn, main_thread_only)");
    return nullptr;
  }
  const int main_only = PyObject_IsTrue(args[1]);
  if (main_only < 0) return nullptr;
  PyObject* fn = Py_NewRef(args[0]);
  const int queued = main_only ? Py_AddPendingCall(run_pending_call, fn)
                               : (_PyEval_AddPendingCall(PyInterpreterState_Get(), run_pending_call, fn, 0) == 0 ? 0 : -1);
  if (queued != 0) {
    Py_DECREF(fn);
    PyErr_SetString(PyExc_RuntimeError, "the pending-call queue is full");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// repr_watched(obj) -> {"text", "watchable", "open", "frames", "others"}: the interpreter's repr of
// the object inside a callback, watched as the record step watches it (the text is None when the
// repr raised; the error is dropped).
PyObject* repr_watched(PyObject*, PyObject* obj) {
  return tarn::guard([&]() -> PyObject* {
    InCallback inside;
    PyThreadState* tstate = PyThreadState_Get();
    const rr::Canon* canon = rr::canon();
    const bool watchable = canon != nullptr && tarn::watchable(tstate, canon->default_int_handler, canon->partial_type);
    tarn::CallWatch watch(tstate);
    const bool open = watch.open();
    Ref text = Ref::steal(PyObject_Repr(obj));
    const tarn::CallWatch::Seen seen = watch.end();
    if (!text) PyErr_Clear();
    return Py_BuildValue("{s:O,s:O,s:O,s:K,s:O}", "text", text ? text.get() : Py_None, "watchable",
                         watchable ? Py_True : Py_False, "open", open ? Py_True : Py_False, "frames",
                         static_cast<unsigned long long>(seen.frames), "others", seen.others ? Py_True : Py_False);
  });
}

// A C thread that floods the interpreter's pending-call queue (it has no thread state and never
// takes the interpreter lock). Each call it queues looks at the frame running on the thread that
// takes it up: inside a frame of the leaf code, it sets `self.owner.x = self.sets` of that frame's
// `self`, all in C (no Python frame starts). It queues one call at a time, at random moments, until
// one lands in a leaf's frame; then the rest of a round, one call at a time, each queued once the
// last has run: the repr takes the round up over the leaves that follow.
struct Flood {
  PyObject* leaf_code = nullptr;  // owned
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<long> outstanding{0};  // queued and not yet run
  std::atomic<long> landed{0};       // calls run inside a leaf's frame
};
Flood* g_flood = nullptr;

int flip_in_leaf(void*) {
  Flood& flood = *g_flood;
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());  // new reference, or NULL
  if (frame != nullptr) {
    PyCodeObject* code = PyFrame_GetCode(frame);
    if (reinterpret_cast<PyObject*>(code) == flood.leaf_code) {
      PyObject* self = PyFrame_GetVarString(frame, "self");
      PyObject* owner = self != nullptr ? PyObject_GetAttrString(self, "owner") : nullptr;
      PyObject* sets = self != nullptr ? PyObject_GetAttrString(self, "sets") : nullptr;
      if (owner != nullptr && sets != nullptr && PyObject_SetAttrString(owner, "x", sets) == 0) ++flood.landed;
      Py_XDECREF(sets);
      Py_XDECREF(owner);
      Py_XDECREF(self);
      PyErr_Clear();
    }
    Py_DECREF(code);
    Py_DECREF(frame);
  }
  --flood.outstanding;
  return 0;
}

// repr_flood_start(leaf_code, per_round): starts the flood (rounds of `per_round` calls).
PyObject* repr_flood_start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || g_flood != nullptr) {
    PyErr_SetString(PyExc_TypeError, "repr_flood_start(leaf_code, per_round), one flood at a time");
    return nullptr;
  }
  const long per_round = PyLong_AsLong(args[1]);
  if (per_round <= 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "per_round must be positive");
    return nullptr;
  }
  g_flood = new Flood();
  g_flood->leaf_code = Py_NewRef(args[0]);
  PyInterpreterState* interp = PyInterpreterState_Get();
  g_flood->thread = std::thread([interp, per_round, &flood = *g_flood] {
    auto queue = [&](long calls) {
      for (long i = 0; i < calls && !flood.stop.load();) {
        ++flood.outstanding;
        if (_PyEval_AddPendingCall(interp, flip_in_leaf, nullptr, 0) == 0) {
          ++i;
        } else {
          --flood.outstanding;
          sched_yield();  // full: the interpreter takes some up first
        }
      }
      while (flood.outstanding.load() > 0 && !flood.stop.load()) sched_yield();
    };
    std::uint32_t random = 12345;
    while (!flood.stop.load()) {
      const long landed = flood.landed.load();
      queue(1);
      if (flood.landed.load() != landed) {
        // The rest of the round one at a time, each once the last has run: spread over the leaves
        // that follow in the same repr.
        for (long i = 1; i < per_round && !flood.stop.load(); ++i) queue(1);
      } else {
        random = random * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds((random >> 16) % 200));
      }
    }
  });
  Py_RETURN_NONE;
}

// repr_flood_stop() -> the calls that landed inside a leaf's frame: stops the flood once every call
// it queued has run.
PyObject* repr_flood_stop(PyObject*, PyObject*) {
  if (g_flood == nullptr) Py_RETURN_NONE;
  g_flood->stop.store(true);
  Py_BEGIN_ALLOW_THREADS
  g_flood->thread.join();
  Py_END_ALLOW_THREADS
  while (g_flood->outstanding.load() > 0) {
    if (Py_MakePendingCalls() < 0) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    sched_yield();
    Py_END_ALLOW_THREADS
  }
  const long landed = g_flood->landed.load();
  Py_DECREF(g_flood->leaf_code);
  delete g_flood;
  g_flood = nullptr;
  return PyLong_FromLong(landed);
}

// repr_queue_flips(obj, code, changed, count): a C thread (no thread state) queues `count` pending
// calls on the interpreter's own queue, the first `changed` of them setting `obj.x = "changed"`, the
// others `obj.x = "steady"`, each only when the thread that takes it up runs a frame of `code` then
// (else it does nothing); answers once it has queued them all (the calling thread keeps the
// interpreter lock meanwhile, so none runs before the caller's next check of its eval breaker).
struct FlipCall {
  PyObject* obj;   // owned
  PyObject* code;  // owned
  const char* value;
};

int run_flip_call(void* arg) {
  auto* call = static_cast<FlipCall*>(arg);
  PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());  // new reference, or NULL
  PyCodeObject* code = frame != nullptr ? PyFrame_GetCode(frame) : nullptr;
  if (reinterpret_cast<PyObject*>(code) == call->code) {
    PyObject* value = PyUnicode_FromString(call->value);
    if (value == nullptr || PyObject_SetAttrString(call->obj, "x", value) < 0) PyErr_Clear();
    Py_XDECREF(value);
  }
  Py_XDECREF(code);
  Py_XDECREF(frame);
  Py_DECREF(call->obj);
  Py_DECREF(call->code);
  delete call;
  return 0;
}

PyObject* repr_queue_flips(PyObject*, PyObject* args) {
  PyObject* obj;
  PyObject* code;
  long changed;
  long count;
  if (!PyArg_ParseTuple(args, "OOll", &obj, &code, &changed, &count)) return nullptr;
  std::vector<FlipCall*> calls;
  for (long i = 0; i < count; ++i) {
    calls.push_back(new FlipCall{Py_NewRef(obj), Py_NewRef(code), i < changed ? "changed" : "steady"});
  }
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::atomic<long> queued{0};
  std::thread queuer([&] {
    for (FlipCall* call : calls) {
      if (_PyEval_AddPendingCall(interp, run_flip_call, call, 0) != 0) break;
      ++queued;
    }
  });
  queuer.join();
  for (std::size_t i = static_cast<std::size_t>(queued.load()); i < calls.size(); ++i) {
    Py_DECREF(calls[i]->obj);
    Py_DECREF(calls[i]->code);
    delete calls[i];
  }
  if (queued.load() != count) {
    PyErr_SetString(PyExc_RuntimeError, "the pending-call queue is full");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// repr_c_audit_hook(table) -> a C function to add with `sys.addaudithook`: for an event whose first
// argument is a key of `table` (a dict of (owner, value) pairs), it sets `owner.x = value`. It runs
// no Python frame.
PyObject* c_audit_hook(PyObject* table, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyTuple_Check(args[1]) || PyTuple_GET_SIZE(args[1]) == 0) Py_RETURN_NONE;
  PyObject* found;  // new reference
  const int has = PyDict_GetItemRef(table, PyTuple_GET_ITEM(args[1], 0), &found);
  if (has < 0) return nullptr;
  if (has == 0) Py_RETURN_NONE;
  const bool pair = PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 2;
  const int set = pair ? PyObject_SetAttrString(PyTuple_GET_ITEM(found, 0), "x", PyTuple_GET_ITEM(found, 1)) : 0;
  Py_DECREF(found);
  if (set < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef c_audit_hook_def = {"c_audit_hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(c_audit_hook)),
                                METH_FASTCALL, nullptr};

PyObject* repr_c_audit_hook(PyObject*, PyObject* table) {
  if (!PyDict_Check(table)) {
    PyErr_SetString(PyExc_TypeError, "repr_c_audit_hook takes a dict");
    return nullptr;
  }
  return PyCFunction_New(&c_audit_hook_def, table);
}

// context_ok(depth) -> bool, on the calling thread now.
PyObject* repr_context_ok(PyObject*, PyObject* depth) {
  return tarn::guard([&]() -> PyObject* {
    const unsigned long d = PyLong_AsUnsignedLong(depth);
    if (PyErr_Occurred()) tarn::throw_py_error();
    return PyBool_FromLong(rr::context_ok(static_cast<std::uint32_t>(d)));
  });
}

// copy_str(s) -> a new str with the same text: a different object, even for one character (which
// the interpreter's own operations would answer with a shared string).
PyObject* repr_copy_str(PyObject*, PyObject* s) {
  return tarn::guard([&]() -> PyObject* {
    if (!PyUnicode_Check(s)) type_error("copy_str takes a str");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    Ref copy = check(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(s)));
    if (length > 0) {
      std::memcpy(PyUnicode_DATA(copy.get()), PyUnicode_DATA(s), static_cast<std::size_t>(length) * PyUnicode_KIND(s));
    }
    return copy.release();
  });
}

PyObject* forwarding_eval_frame(PyThreadState* tstate, _PyInterpreterFrame* frame, int throwflag) {
  return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
}

// repr_forward_eval_frame(on): installs (or removes) a frame-evaluation function of its own that
// forwards to the interpreter's, as debuggers do.
PyObject* repr_forward_eval_frame(PyObject*, PyObject* on) {
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Get(),
                                       on == Py_True ? forwarding_eval_frame : _PyEval_EvalFrameDefault);
  Py_RETURN_NONE;
}

PyMethodDef handle_methods[] = {
    {"repr", handle_repr, METH_O, nullptr},
    {"repr_outside_callbacks", handle_repr_outside_callbacks, METH_O, nullptr},
    {"repr_while_busy", handle_repr_while_busy, METH_O, nullptr},
    {"release", handle_release, METH_NOARGS, nullptr},
    {"cache", handle_cache, METH_NOARGS, nullptr},
    {"entry", handle_entry, METH_O, nullptr},
    {"backoff", handle_backoff, METH_O, nullptr},
    {"budget", handle_budget, METH_O, nullptr},
    {"strike", handle_strike, METH_O, nullptr},
    {"record", handle_record, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, handle_methods},
    {0, nullptr},
};

PyType_Spec handle_spec = {"_tarn_testing.ReprReuseHandle", sizeof(Handle), 0, Py_TPFLAGS_DEFAULT, handle_slots};

PyMethodDef repr_cache_functions[] = {
    {"repr_add_pending_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_add_pending_call)), METH_FASTCALL,
     nullptr},
    {"repr_context_ok", repr_context_ok, METH_O, nullptr},
    {"repr_watched", repr_watched, METH_O, nullptr},
    {"repr_flood_start", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_flood_start)), METH_FASTCALL,
     nullptr},
    {"repr_flood_stop", repr_flood_stop, METH_NOARGS, nullptr},
    {"repr_queue_flips", repr_queue_flips, METH_VARARGS, nullptr},
    {"repr_c_audit_hook", repr_c_audit_hook, METH_O, nullptr},
    {"repr_copy_str", repr_copy_str, METH_O, nullptr},
    {"repr_forward_eval_frame", repr_forward_eval_frame, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds the repr cache's test surface to `_tarn_testing`.
int add_repr_cache_testing(PyObject* module) {
  Ref type = Ref::steal(PyType_FromSpec(&handle_spec));
  if (!type || PyModule_AddObjectRef(module, "ReprReuseHandle", type.get()) < 0) return -1;
  return PyModule_AddFunctions(module, repr_cache_functions);
}
