#include "values/state.hpp"

#include "binding/dict_watcher.hpp"
#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"
#include "binding/poison_mutex.hpp"
#include "interp/object_layout.hpp"
#include "process/fork.hpp"

namespace tarn {

std::atomic<std::uint64_t> g_serialize_globals_generation{0};

namespace {

void globals_changed(void*, PyDict_WatchEvent, PyObject*, PyObject* key) noexcept {
  // The name exists: watching began only after it was made.
  if (key != in_tarn_profiler_key()) g_serialize_globals_generation.fetch_add(1, std::memory_order_release);
}

bool watch_globals(PyObject* globals) noexcept {
  if (in_tarn_profiler_key() == nullptr) {
    PyErr_Clear();
    return false;
  }
  static DictSubscriber subscriber(&globals_changed);
  return subscriber.watch(globals, nullptr);
}

std::uint32_t small_u32(PyObject* item) {
  if (!PyLong_Check(item)) throw_py_error(PyExc_TypeError, "msgpack.version items must be integers");
  const unsigned long v = PyLong_AsUnsignedLong(item);
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_py_error();
  if (v > UINT32_MAX) throw_py_error(PyExc_OverflowError, "msgpack.version item out of range");
  return static_cast<std::uint32_t>(v);
}

// The cell: filled once; creation happens with the interpreter lock held, so at most one thread
// creates at a time (a creation that calls Python may let another thread in, which then waits).
PoisonMutex g_cell_mutex{LockRank::SerializerState, "serializer state mutex"};
// Never destroyed: the state holds Python references, which must not be released after the
// interpreter has finalised.
std::shared_ptr<const SerializerState>& g_cell = *new std::shared_ptr<const SerializerState>();
bool g_creating = false;

}  // namespace

PyObject* in_tarn_profiler_key() { return py_name_or_null<"IN_TARN_PROFILER">(); }

std::shared_ptr<const SerializerState> SerializerState::create() {
  auto state = std::make_shared<SerializerState>();
  Ref serialize = check(PyImport_ImportModule("tarn.serialize"));
  Ref msgpack = check(PyImport_ImportModule("msgpack"));

  Ref version = check(PyObject_GetAttrString(msgpack.get(), "version"));
  Ref major_obj = check(PySequence_GetItem(version.get(), 0));
  Ref minor_obj = check(PySequence_GetItem(version.get(), 1));
  const std::uint32_t major = small_u32(major_obj.get());
  const std::uint32_t minor = small_u32(minor_obj.get());
  state->nesting_limit = (major >= 2 || (major == 1 && minor >= 2)) ? 1024 : 511;

  state->object_class_slot = type_lookup(&PyBaseObject_Type, py_name<"__class__">());
  state->object_getattribute_slot = type_lookup(&PyBaseObject_Type, py_name<"__getattribute__">());
  if (state->object_class_slot == nullptr || state->object_getattribute_slot == nullptr) {
    panic("assertion failed: object_class != 0 && object_getattribute != 0");
  }

  state->globals = Ref::incref(PyModule_GetDict(serialize.get()));
  if (!state->globals) throw_py_error();
  state->globals_watched = watch_globals(state->globals.get());

  BuiltinReprs& reprs = state->builtin_reprs;
  reprs.exception_repr = reinterpret_cast<PyTypeObject*>(PyExc_BaseException)->tp_repr;
  reprs.has_pointer_format = PointerFormat::probe(reprs.pointer_format);

  state->ext_type = check(PyObject_GetAttrString(msgpack.get(), "ExtType"));
  state->timestamp = check(PyObject_GetAttrString(msgpack.get(), "Timestamp"));
  state->packb = check(PyObject_GetAttrString(msgpack.get(), "packb"));
  return state;
}

bool keeps_object_attribute_slots(const SerializerState& state, PyTypeObject* type) noexcept {
  if (type_lookup(type, py_name_or_null<"__class__">()) != state.object_class_slot) return false;
  // Types made with PyType_FromSpec carry their own __getattribute__ wrapper even when it is the generic
  // lookup; that lookup finds object's __class__ descriptor all the same.
  return type->tp_getattro == PyObject_GenericGetAttr ||
         type_lookup(type, py_name_or_null<"__getattribute__">()) == state.object_getattribute_slot;
}

std::shared_ptr<const SerializerState> serializer_state() {
  // A creation under way in a thread that a forked child does not have never ends there.
  [[maybe_unused]] static const bool fork_step_added =
      (add_fork_step(ForkLayer::Values, {.child = []() noexcept { g_creating = false; }}), true);
  // Another thread may be creating it (it released the interpreter lock inside an import):
  // wait without the interpreter lock, then create it ourselves if the cell is still empty.
  for (;;) {
    {
      auto lock = g_cell_mutex.lock();
      if (g_cell) return g_cell;
      if (!g_creating) {
        g_creating = true;
        break;
      }
    }
    GilReleased released;
    struct timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  struct Done {
    ~Done() {
      auto lock = g_cell_mutex.lock();
      g_creating = false;
    }
  } done;
  auto state = SerializerState::create();
  auto lock = g_cell_mutex.lock();
  g_cell = state;
  return state;
}

PyObject* SerializerState::global(PyObject* key) const {
  PyObject* found = nullptr;
  if (key == nullptr) return nullptr;
  const int r = PyDict_GetItemRef(globals.get(), key, &found);
  if (r < 0) return nullptr;
  if (r == 0) {
    Ref text = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", key));
    if (!text) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_NameError, text.get()));
    if (!exc) return nullptr;
    if (PyObject_SetAttrString(exc.get(), "name", key) < 0) return nullptr;
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  return found;
}

}  // namespace tarn
