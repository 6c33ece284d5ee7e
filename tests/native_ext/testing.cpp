// `_tarn_testing`: a test-only extension in the same library as the shipped module (a test build
// only), exposing internals that have no Python surface. Never installed.
#include <Python.h>

#include <climits>
#include <vector>

#include "binding/dict_watcher.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/guard.hpp"
#include "repr_reuse/dict_watch.hpp"
#include "values/encoder.hpp"

int add_record_functions(PyObject* module);  // records.cpp
int add_service_functions(PyObject* module);  // services.cpp
int tarn_testing_add_storage(PyObject* module);  // storage.cpp

int add_enc_interning_testing(PyObject* module);  // value interning
namespace tarn_testing { int add_encoder_functions(PyObject* module); }

int add_monitor_functions(PyObject* module);  // monitor.cpp
int add_recorder_functions(PyObject* module);  // recorder.cpp
int add_profiler_functions(PyObject* module);  // profiler.cpp
int add_repr_reuse_functions(PyObject* module);  // repr_reuse.cpp
int add_repr_cache_testing(PyObject* module);    // repr_cache.cpp

namespace {

// Raises the internal panic path, to check that a panic never crosses into the interpreter.
PyObject* raise_panic_fn(PyObject*, PyObject* arg) {
  return tarn::guard([&]() -> PyObject* {
    tarn::panic(std::string(tarn::str_utf8(arg, nullptr)));
  });
}

tarn::PoisonMutex g_test_mutex(tarn::LockRank::TestOuter, "test mutex");

// Poisons the test mutex by panicking while holding it, then locks it again.
PyObject* poison_and_relock(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    try {
      auto held = g_test_mutex.lock();
      tarn::panic("while holding");
    } catch (const tarn::Panic&) {
    }
    auto again = g_test_mutex.lock();
    Py_RETURN_NONE;
  });
}

// encode_with_budget(value, budget, lightweight=False) -> (bytes, truncated): the encoder with a
// per-value byte budget, which has no Python surface of its own.
PyObject* encode_with_budget(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    PyObject* value;
    unsigned long long budget;
    int lightweight = 0;
    if (!PyArg_ParseTuple(args, "OK|p", &value, &budget, &lightweight)) tarn::throw_py_error();
    auto state = tarn::serializer_state();
    tarn::ByteBuf buffer;
    buffer.append("prefix");  // the encoder must only ever cut back to where it started
    tarn::NativeMsgpackEncoder encoder(*state, lightweight ? tarn::kLightweightRepr : 0);
    encoder.set_budget(budget);
    tarn::EncodeResult r = encoder.encode_value(value, buffer);
    if (!r.ok) {
      if (buffer.size() != 6) tarn::panic("a failed encode left bytes behind");
      encoder.take_error().into_pyerr();
      tarn::throw_py_error();
    }
    tarn::Ref bytes = tarn::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()) + 6,
                                                            static_cast<Py_ssize_t>(buffer.size() - 6)));
    return Py_BuildValue("(NO)", bytes.release(), r.truncated ? Py_True : Py_False);
  });
}

tarn::PoisonMutex g_error_mutex(tarn::LockRank::TestOuter, "error mutex");

// Raises a Python error while holding a mutex, then (second call, `relock=True`) locks it again:
// an ordinary error must not poison it.
PyObject* error_while_holding(PyObject*, PyObject* relock) {
  return tarn::guard([&]() -> PyObject* {
    auto held = g_error_mutex.lock();
    if (relock == Py_True) Py_RETURN_NONE;
    PyErr_SetString(PyExc_KeyError, "while holding");
    tarn::throw_py_error();
  });
}

tarn::PoisonMutex g_reentry_mutex(tarn::LockRank::TestOuter, "test re-entry mutex");

// Locks a mutex the calling thread already holds, as a signal handler running inside the holder
// would.
PyObject* lock_while_holding(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    auto held = g_reentry_mutex.lock();
    auto again = g_reentry_mutex.lock();
    Py_RETURN_NONE;
  });
}

tarn::PoisonMutex g_inner_test_mutex(tarn::LockRank::TestInner, "inner test mutex");

// Takes the test mutex while holding one ranked after it: a build that checks the lock order ends
// the process there; any other returns.
PyObject* lock_out_of_order(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    auto inner = g_inner_test_mutex.lock();
    auto outer = g_test_mutex.lock();
    Py_RETURN_NONE;
  });
}

// Faults for checking that the sanitizer run reports them: memory no one frees (none for 0
// bytes), and a signed overflow (undefined behaviour) of `value` + INT_MAX.
char* volatile g_leak_sink = nullptr;

PyObject* leak_memory(PyObject*, PyObject* size) {
  const Py_ssize_t n = PyLong_AsSsize_t(size);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n > 0) {
    g_leak_sink = new char[static_cast<std::size_t>(n)];
    g_leak_sink = nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* overflow_int(PyObject*, PyObject* value) {
  const long v = PyLong_AsLong(value);
  if (v == -1 && PyErr_Occurred()) return nullptr;
  volatile int operand = static_cast<int>(v);
  const int sum = operand + INT_MAX;
  return PyLong_FromLong(sum);
}

int ignore_code_event(PyCodeEvent, PyCodeObject*) { return 0; }
int ignore_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) { return 0; }

// Takes every watcher the interpreter still has, then gives them back; returns how many.
template <class Callback>
int count_free(int (*add)(Callback), int (*clear)(int), Callback callback) {
  std::vector<int> taken;
  for (int id; (id = add(callback)) >= 0;) taken.push_back(id);
  PyErr_Clear();
  for (const int id : taken) {
    if (clear(id) < 0) PyErr_Clear();
  }
  return static_cast<int>(taken.size());
}

// free_watchers() -> (code watchers, dict watchers) the interpreter can still give to a tool.
PyObject* free_watchers(PyObject*, PyObject*) {
  const int code = count_free(&PyCode_AddWatcher, &PyCode_ClearWatcher, &ignore_code_event);
  const int dict = count_free(&PyDict_AddWatcher, &PyDict_ClearWatcher, &ignore_dict_event);
  return Py_BuildValue("(ii)", code, dict);
}

// dict_watches() -> (dicts repr reuse watches, whether the serializer watches its globals).
PyObject* dict_watches(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    const bool globals_watched = tarn::serializer_state()->globals_watched;
    return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(tarn::repr_reuse::watched_dicts()),
                         globals_watched ? Py_True : Py_False);
  });
}

// Two subscribers of the module's dict watcher besides the module's own, each counting the events
// it hears by kind (added, modified, deleted, cloned, cleared, deallocated).
struct CountingSubscriber {
  tarn::DictSubscriber subscriber;
  long counts[6] = {};
};

void count_dict_event(void* data, PyDict_WatchEvent event, PyObject*, PyObject*) noexcept {
  static_cast<long*>(data)[event] += 1;
}

CountingSubscriber& counting_subscriber(long which) {
  static CountingSubscriber* const subscribers =
      new CountingSubscriber[2]{{tarn::DictSubscriber(&count_dict_event)}, {tarn::DictSubscriber(&count_dict_event)}};
  return subscribers[which != 0];
}

// watch_dict_events(which, d) -> whether test subscriber `which` (0 or 1) now watches `d`.
PyObject* watch_dict_events(PyObject*, PyObject* args) {
  long which;
  PyObject* dict;
  if (!PyArg_ParseTuple(args, "lO", &which, &dict)) return nullptr;
  CountingSubscriber& s = counting_subscriber(which);
  return PyBool_FromLong(s.subscriber.watch(dict, s.counts));
}

// unwatch_dict_events(which, d) -> how many dicts the subscriber still watches.
PyObject* unwatch_dict_events(PyObject*, PyObject* args) {
  long which;
  PyObject* dict;
  if (!PyArg_ParseTuple(args, "lO", &which, &dict)) return nullptr;
  CountingSubscriber& s = counting_subscriber(which);
  s.subscriber.unwatch(dict);
  return PyLong_FromSize_t(s.subscriber.watched());
}

// dict_events(which) -> (the counts by kind since the last call, dicts watched now).
PyObject* dict_events(PyObject*, PyObject* which) {
  CountingSubscriber& s = counting_subscriber(PyLong_AsLong(which));
  PyObject* out = Py_BuildValue("((llllll)n)", s.counts[0], s.counts[1], s.counts[2], s.counts[3], s.counts[4],
                                s.counts[5], static_cast<Py_ssize_t>(s.subscriber.watched()));
  for (long& c : s.counts) c = 0;
  return out;
}

PyMethodDef methods[] = {
    {"watch_dict_events", watch_dict_events, METH_VARARGS, nullptr},
    {"unwatch_dict_events", unwatch_dict_events, METH_VARARGS, nullptr},
    {"dict_events", dict_events, METH_O, nullptr},
    {"free_watchers", free_watchers, METH_NOARGS, nullptr},
    {"dict_watches", dict_watches, METH_NOARGS, nullptr},
    {"leak_memory", leak_memory, METH_O, nullptr},
    {"overflow_int", overflow_int, METH_O, nullptr},
    {"encode_with_budget", encode_with_budget, METH_VARARGS, nullptr},
    {"raise_panic", raise_panic_fn, METH_O, nullptr},
    {"poison_and_relock", poison_and_relock, METH_NOARGS, nullptr},
    {"error_while_holding", error_while_holding, METH_O, nullptr},
    {"lock_while_holding", lock_while_holding, METH_NOARGS, nullptr},
    {"lock_out_of_order", lock_out_of_order, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// This module shares the shipped module's library (and so its process-wide state); the shipped
// module is set up first, as any use of the core expects.
int import_shipped_module(PyObject* module) {
  return tarn::guard_int([&] {
    tarn::refuse_subinterpreters(module);
    tarn::check(PyImport_ImportModule("tarn._tarn"));
    return 0;
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(import_shipped_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_exec, reinterpret_cast<void*>(add_enc_interning_testing)},
    {Py_mod_exec, reinterpret_cast<void*>(tarn_testing::add_encoder_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(tarn_testing_add_storage)},
    {Py_mod_exec, reinterpret_cast<void*>(add_recorder_functions)},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {Py_mod_exec, reinterpret_cast<void*>(add_record_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(add_service_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(add_monitor_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(add_profiler_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(add_repr_reuse_functions)},
    {Py_mod_exec, reinterpret_cast<void*>(add_repr_cache_testing)},
    {0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarn_testing", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarn_testing(void) {
  return PyModuleDef_Init(&def);
}
