#include "repr_reuse/canon.hpp"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {

PyTypeObject* METHOD_TYPE = nullptr;
PyTypeObject* CELL_TYPE = nullptr;
_PyFrameEvalFunction DEFAULT_EVAL_FRAME = nullptr;

namespace {

// Defines the probe functions; run with empty builtins, so it can reach nothing else.
constexpr const char* kProbeSource =
    "\ndef repr_(self):\n    return ''\ndef get_(self, obj, objtype=None):\n    return None\ndef getter(self):\n"
    "    return 1\ndef closure():\n    captured = 1\n    def inner():\n        return captured\n    return inner\n";

PyObject* code_released(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Lives for the process: the callback of every weak reference to a code object.
PyMethodDef kCodeReleasedDef = {"tarn_code_released", code_released, METH_O, nullptr};

Ref namespace_item(PyObject* ns, const char* name) {
  PyObject* value = PyDict_GetItemString(ns, name);  // borrowed
  if (value == nullptr) {
    Ref key = check(PyUnicode_FromString(name));
    PyErr_SetObject(PyExc_KeyError, key.get());
    throw_py_error();
  }
  return Ref::incref(value);
}

// type(name, (), members)
Ref make_class(const char* name, PyObject* members) {
  return check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", name, members));
}

// The attribute when it is the module's own builtin function of that name, else NULL.
PyObject* genuine_builtin(PyObject* module, const char* name, std::vector<Ref>& keep_alive) {
  Ref attr = check(PyObject_GetAttrString(module, name));
  if (!Py_IS_TYPE(attr.get(), &PyCFunction_Type)) return nullptr;
  auto* fn = reinterpret_cast<PyCFunctionObject*>(attr.get());
  if (fn->m_ml == nullptr || fn->m_ml->ml_name == nullptr || std::strcmp(fn->m_ml->ml_name, name) != 0 ||
      fn->m_self != module) {
    return nullptr;
  }
  keep_alive.push_back(std::move(attr));
  return keep_alive.back().get();
}

// The C function of the module's own builtin function of that name; NULL when there is none (an
// `Exception` raised looking for it is discarded).
PyCFunction builtin_function(const char* module_name, const char* name) {
  try {
    Ref module = check(PyImport_ImportModule(module_name));
    std::vector<Ref> keep;
    PyObject* fn = genuine_builtin(module.get(), name, keep);
    return fn != nullptr ? reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_meth : nullptr;
  } catch (const PyErrSet&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return nullptr;
  }
}

bool interpreter_is_3_15() noexcept {
  return ((Py_Version >> 24) & 0xff) == 3 && ((Py_Version >> 16) & 0xff) == 15;
}

// The managed dict slot is empty until `__dict__` is asked for, then holds exactly that dict. The
// slot lies in the words the interpreter puts before a collected object with a managed dict.
bool managed_dict_ok(PyObject* managed) {
  if (!(Py_TYPE(managed)->tp_flags & Py_TPFLAGS_HAVE_GC)) return false;
  PyObject* before = managed_dict(managed);
  Ref dict = check(PyObject_GetAttrString(managed, "__dict__"));
  return before == nullptr && managed_dict(managed) == dict.get();
}

bool dict_layout_ok(PyObject* dict, std::uint8_t kind, Py_ssize_t used) {
  if (!PyDict_CheckExact(dict)) return false;
  const auto* d = reinterpret_cast<PyDictObject*>(dict);
  return d->ma_keys != nullptr && dict_keys_kind(dict) == kind && d->ma_used == used && d->ma_values == nullptr;
}

bool dict_layouts_ok(PyObject* managed) {
  Ref general = check(PyDict_New());
  Ref one = check(PyLong_FromLong(1));
  Ref two = check(PyLong_FromLong(2));
  check_status(PyDict_SetItem(general.get(), one.get(), two.get()));
  Ref unicode = check(PyDict_New());
  check_status(PyDict_SetItemString(unicode.get(), "a", one.get()));
  check_status(PyDict_SetItemString(unicode.get(), "b", two.get()));
  Ref instance_dict = check(PyObject_GetAttrString(managed, "__dict__"));
  return dict_layout_ok(general.get(), kDictKeysGeneral, 1) && dict_layout_ok(unicode.get(), kDictKeysUnicode, 2) &&
         PyDict_CheckExact(instance_dict.get()) &&
         reinterpret_cast<PyDictObject*>(instance_dict.get())->ma_used == 1;
}

// The tuple getter type's instances keep their index in their first word, and read that item.
// Nothing when the type itself is not the expected one.
std::optional<bool> tuplegetter_ok(PyObject* getter_type, Ref& instance) {
  if (!Py_IS_TYPE(getter_type, &PyType_Type)) return std::nullopt;
  auto* type = reinterpret_cast<PyTypeObject*>(getter_type);
  if (!(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) || std::strcmp(type->tp_name, "collections._tuplegetter") != 0 ||
      type->tp_basicsize < 24) {
    return std::nullopt;
  }
  instance = check(PyObject_CallFunction(getter_type, "nO", Py_ssize_t{1}, Py_None));
  if (Py_TYPE(instance.get()) != type ||
      static_cast<Py_ssize_t>(word_at(instance.get(), kFirstWordOffset)) != 1) {
    return false;
  }
  Ref pair = check(Py_BuildValue("(ii)", 10, 20));
  Ref got = check(PyObject_CallMethod(instance.get(), "__get__", "OO", pair.get(), Py_None));
  const long value = PyLong_AsLong(got.get());
  if (value == -1 && PyErr_Occurred()) throw_py_error();
  return value == 20;
}

// The byte offset of `fget` inside a property, read from its member descriptor; 0 when the
// descriptor is not the expected one.
Py_ssize_t fget_member_offset() {
  PyObject* descriptor = _PyType_Lookup(&PyProperty_Type, interned_name<"fget">());  // borrowed
  if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) return 0;
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
  if (member == nullptr || member->offset < 1) return 0;
  return member->offset;
}

// The property `probe` holds `getter` at that offset.
bool property_ok(PyObject* probe, PyObject* getter, Py_ssize_t offset) {
  return Py_IS_TYPE(probe, &PyProperty_Type) &&
         offset + static_cast<Py_ssize_t>(sizeof(void*)) <= PyProperty_Type.tp_basicsize &&
         word_at(probe, static_cast<std::size_t>(offset)) == reinterpret_cast<std::uintptr_t>(getter);
}

bool bound_method_ok(PyObject* method, PyObject* function, PyObject* self) {
  return static_instance_of(Py_TYPE(method), "method", 32) &&
         word_at(method, kFirstWordOffset) == reinterpret_cast<std::uintptr_t>(function) &&
         word_at(method, kSecondWordOffset) == reinterpret_cast<std::uintptr_t>(self);
}

// Inline values and shared key tables hold what the generic lookup finds, on a probe object whose
// attributes are set, deleted, and then taken over by its dict; once the dict holds a key of
// another type the inline values are out of use.
bool inline_values_ok() {
  Ref members = check(PyDict_New());
  Ref cls = make_class("Inline", members.get());
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  if (!Py_IS_TYPE(cls.get(), &PyType_Type) || !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) ||
      !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_basicsize <= 0 ||
      type->tp_basicsize % static_cast<Py_ssize_t>(sizeof(void*)) != 0) {
    return false;
  }
  Ref obj = check(PyObject_CallNoArgs(cls.get()));
  Ref a = check(PyUnicode_InternFromString("a"));
  Ref b = check(PyUnicode_InternFromString("b"));
  Ref first = check(PyLong_FromLong(1000001));
  Ref second = check(PyLong_FromLong(1000002));
  check_status(PyObject_SetAttr(obj.get(), a.get(), first.get()));
  check_status(PyObject_SetAttr(obj.get(), b.get(), second.get()));
  const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  if (keys == nullptr || shared_key_index(keys, a.get()) != 0 || shared_key_index(keys, b.get()) != 1 ||
      inline_value(obj.get(), 0) != first.get() || inline_value(obj.get(), 1) != second.get()) {
    return false;
  }
  check_status(PyObject_DelAttr(obj.get(), b.get()));
  if (inline_value(obj.get(), 1) != nullptr) return false;
  Ref dict = check(PyObject_GenericGetDict(obj.get(), nullptr));
  check_status(PyObject_SetAttr(obj.get(), a.get(), second.get()));
  if (inline_value(obj.get(), 0) != second.get()) return false;
  check_status(PyDict_SetItem(dict.get(), first.get(), first.get()));
  Ref found = check(PyObject_GetAttr(obj.get(), a.get()));
  return inline_value(obj.get(), 0) == nullptr && found.get() == second.get();
}

bool cell_ok(PyObject* cell) {
  if (!static_instance_of(Py_TYPE(cell), "cell", 24)) return false;
  Ref one = check(PyLong_FromLong(1));
  return word_at(cell, kFirstWordOffset) == reinterpret_cast<std::uintptr_t>(one.get());
}

}  // namespace

bool static_instance_of(PyTypeObject* type, const char* name, Py_ssize_t minimum_size) noexcept {
  return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_basicsize >= 0 && type->tp_basicsize >= minimum_size &&
         type->tp_name != nullptr && std::strcmp(type->tp_name, name) == 0;
}

bool tstate_layout_ok() noexcept {
  PyThreadState* tstate = PyThreadState_Get();
  const int limit = Py_GetRecursionLimit();
  const std::int32_t remaining = int32_at(tstate, kTstateRecursionRemainingOffset);
  if (int32_at(tstate, kTstateRecursionLimitOffset) != limit || remaining <= 0 || remaining > limit ||
      limit > INT_MAX - 77) {
    return false;
  }
  Py_SetRecursionLimit(limit + 77);
  const bool followed = int32_at(tstate, kTstateRecursionLimitOffset) == limit + 77 &&
                        int32_at(tstate, kTstateRecursionRemainingOffset) == remaining + 77;
  Py_SetRecursionLimit(limit);
  return followed && int32_at(tstate, kTstateRecursionLimitOffset) == limit &&
         int32_at(tstate, kTstateRecursionRemainingOffset) == remaining &&
         int32_at(tstate, kTstateHoldsGilOffset) == 1 && int32_at(tstate, kTstateRecursionHeadroomOffset) == 0 &&
         !reached_recursion_limit_with_margin(tstate, 0) && reached_recursion_limit_with_margin(tstate, 65536);
}

std::unique_ptr<Canon> Canon::create() {
  if (!interpreter_is_3_15()) return nullptr;

  Ref ns = check(PyDict_New());
  Ref empty_builtins = check(PyDict_New());
  check_status(PyDict_SetItemString(ns.get(), "__builtins__", empty_builtins.get()));
  Ref ran = check(PyRun_String(kProbeSource, Py_file_input, ns.get(), ns.get()));
  Ref repr_fn = namespace_item(ns.get(), "repr_");
  Ref get_fn = namespace_item(ns.get(), "get_");
  Ref getter = namespace_item(ns.get(), "getter");
  Ref closure = namespace_item(ns.get(), "closure");
  Ref repr_members = check(Py_BuildValue("{sOsO}", "__repr__", repr_fn.get(), "__get__", get_fn.get()));
  Ref repr_class = make_class("Repr", repr_members.get());
  Ref managed_members = check(PyDict_New());
  Ref managed_class = make_class("Managed", managed_members.get());

  Ref managed = check(PyObject_CallNoArgs(managed_class.get()));
  Ref one = check(PyLong_FromLong(1));
  check_status(PyObject_SetAttrString(managed.get(), "a", one.get()));
  Ref repr_instance = check(PyObject_CallNoArgs(repr_class.get()));
  Ref bound = check(PyObject_GetAttrString(repr_instance.get(), "__repr__"));
  Ref inner = check(PyObject_CallNoArgs(closure.get()));
  Ref cells = check(PyObject_GetAttrString(inner.get(), "__closure__"));
  Ref property = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
  Ref collections = check(PyImport_ImportModule("_collections"));
  Ref getter_type = check(PyObject_GetAttrString(collections.get(), "_tuplegetter"));

  // The classifier is only found here; it is loaded when a repr first needs a classification.
  if (!Classifier::get().locate()) return nullptr;
  auto canon = std::make_unique<Canon>();

  Ref builtins = check(PyImport_ImportModule("builtins"));
  Ref thread = check(PyImport_ImportModule("_thread"));
  Ref sys = check(PyImport_ImportModule("sys"));
  Ref released = check(PyCFunction_NewEx(&kCodeReleasedDef, nullptr, nullptr));

  // Class checks: the probe classes are plain classes and M keeps a managed dict.
  auto* repr_type = reinterpret_cast<PyTypeObject*>(repr_class.get());
  auto* managed_type = reinterpret_cast<PyTypeObject*>(managed_class.get());
  if (!Py_IS_TYPE(repr_class.get(), &PyType_Type) || !Py_IS_TYPE(managed_class.get(), &PyType_Type) ||
      !(managed_type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || Py_TYPE(managed.get()) != managed_type) {
    return nullptr;
  }
  // Layout checks; each reads only what its own preconditions allow.
  bool layouts = managed_dict_ok(managed.get());
  layouts = dict_layouts_ok(managed.get()) && layouts;
  layouts = tstate_layout_ok() && layouts;
  layouts = activity_layout_ok(PyThreadState_Get()) && layouts;
  Ref tuple_getter;
  const std::optional<bool> getter_ok = tuplegetter_ok(getter_type.get(), tuple_getter);
  if (!getter_ok) return nullptr;
  layouts = *getter_ok && layouts;
  canon->property_fget_offset = fget_member_offset();
  if (canon->property_fget_offset == 0) return nullptr;
  layouts = property_ok(property.get(), getter.get(), canon->property_fget_offset) && layouts;
  layouts = bound_method_ok(bound.get(), repr_fn.get(), repr_instance.get()) && layouts;
  if (!PyTuple_CheckExact(cells.get()) || PyTuple_GET_SIZE(cells.get()) != 1) return nullptr;
  PyObject* cell = PyTuple_GET_ITEM(cells.get(), 0);  // borrowed
  layouts = cell_ok(cell) && layouts;
  for (PyObject* fn : {repr_fn.get(), get_fn.get(), getter.get(), closure.get()}) {
    if (!Py_IS_TYPE(fn, &PyFunction_Type)) return nullptr;
  }
  if (!layouts) return nullptr;

  INLINE_VALUES_OK = inline_values_ok();
  METHOD_TYPE = Py_TYPE(bound.get());
  CELL_TYPE = Py_TYPE(cell);
  canon->slot_repr = repr_type->tp_repr;
  canon->generic_getattr = PyBaseObject_Type.tp_getattro;
  canon->slot_descr_get = repr_type->tp_descr_get;
  canon->object_repr = PyBaseObject_Type.tp_repr;
  canon->type_repr = PyType_Type.tp_repr;
  canon->class_descriptor = _PyType_Lookup(&PyBaseObject_Type, interned_name<"__class__">());
  canon->plain_richcompare = {PyBaseObject_Type.tp_richcompare, PyTuple_Type.tp_richcompare,
                              PyUnicode_Type.tp_richcompare,    PyLong_Type.tp_richcompare,
                              PyFloat_Type.tp_richcompare,      PyBytes_Type.tp_richcompare,
                              Py_TYPE(Py_None)->tp_richcompare};

  canon->builtin_id = genuine_builtin(builtins.get(), "id", canon->keep_alive);
  canon->builtin_is_stack_trampoline_active =
      genuine_builtin(sys.get(), "is_stack_trampoline_active", canon->keep_alive);
  canon->builtin_len = genuine_builtin(builtins.get(), "len", canon->keep_alive);
  canon->builtin_repr = genuine_builtin(builtins.get(), "repr", canon->keep_alive);
  canon->builtin_isinstance = genuine_builtin(builtins.get(), "isinstance", canon->keep_alive);
  canon->builtin_getattr = genuine_builtin(builtins.get(), "getattr", canon->keep_alive);
  canon->builtin_get_ident = genuine_builtin(thread.get(), "get_ident", canon->keep_alive);
  canon->default_int_handler = builtin_function("_signal", "default_int_handler");

  canon->function_vectorcall = reinterpret_cast<PyFunctionObject*>(repr_fn.get())->vectorcall;
  canon->tuplegetter_type = Py_TYPE(tuple_getter.get());
  canon->thread_module = thread.get();
  canon->keep_alive.push_back(std::move(thread));
  canon->code_released_callback = released.get();
  canon->keep_alive.push_back(std::move(released));

  if (canon->function_vectorcall == nullptr) return nullptr;
  _PyFrameEvalFunction eval_frame = _PyInterpreterState_GetEvalFrameFunc(PyInterpreterState_Get());
  if (eval_frame != _PyEval_EvalFrameDefault) return nullptr;
  DEFAULT_EVAL_FRAME = eval_frame;
  if (canon->slot_repr == nullptr || canon->slot_descr_get == nullptr || canon->class_descriptor == nullptr ||
      canon->builtin_get_ident == nullptr) {
    return nullptr;
  }
  return canon;
}

namespace {

std::once_flag g_canon_once;

// The probe's outcome: stores a snapshot; hands back an error that must fail the import.
PendingError run_probe() noexcept {
  PendingError error;
  try {
    std::unique_ptr<Canon> built = Canon::create();
    if (built) g_canon.store(built.release(), std::memory_order_release);
  } catch (const PyErrSet&) {
    error = PendingError::fetch();
  } catch (...) {
    set_error_from_current_exception();
    error = PendingError::fetch();
  }
  if (error && PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) error = PendingError();
  return error;
}

}  // namespace

void init_canon() {
  PendingError error;
  {
    // A thread that finds the probe under way waits for it without the interpreter lock.
    GilReleased released;
    std::call_once(g_canon_once, [&]() noexcept { released.holding_gil([&] { error = run_probe(); }); });
  }
  if (error) {
    error.restore();
    throw_py_error();
  }
}


}  // namespace tarn::repr_reuse
