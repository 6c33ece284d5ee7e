#include "repr_reuse/canon.hpp"

#include <cstring>
#include <memory>
#include <mutex>

#include "binding/gil_release.hpp"
#include "binding/guard.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/verdicts.hpp"

namespace tarn::repr_reuse {

PyTypeObject* METHOD_TYPE = nullptr;
PyTypeObject* CELL_TYPE = nullptr;

namespace {

// Defines the probe functions; run with empty builtins, so it can reach nothing else.
constexpr const char* kProbeSource =
    "\ndef repr_(self):\n    return ''\ndef get_(self, obj, objtype=None):\n    return None\ndef getter(self):\n"
    "    return 1\ndef closure():\n    captured = 1\n    def inner():\n        return captured\n    return inner\n";

PyObject* code_released(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Lives for the process: the callback of every weak reference to a code object.
PyMethodDef kCodeReleasedDef = {"tarn_code_released", code_released, METH_O, nullptr};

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

// What `find` answers; NULL when it raised an `Exception` (discarded).
template <class F>
auto or_null(F find) -> decltype(find()) {
  try {
    return find();
  } catch (const PyErrSet&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return nullptr;
  }
}

bool static_instance_of(PyTypeObject* type, const char* name, Py_ssize_t minimum_size) noexcept {
  return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_basicsize >= 0 && type->tp_basicsize >= minimum_size &&
         type->tp_name != nullptr && std::strcmp(type->tp_name, name) == 0;
}

// The snapshot, or nothing when a probe failed; throws PyErrSet with an error raised by Python
// code that the probe ran (or while looking for the classifier).
std::unique_ptr<Canon> create_canon() {
  if (!private_layout_readable()) return nullptr;

  Ref ns = check(PyDict_New());
  Ref empty_builtins = check(PyDict_New());
  set_item(ns.get(), "__builtins__", empty_builtins.get());
  Ref ran = check(PyRun_String(kProbeSource, Py_file_input, ns.get(), ns.get()));
  Ref repr_fn = check(PyMapping_GetItemString(ns.get(), "repr_"));
  Ref get_fn = check(PyMapping_GetItemString(ns.get(), "get_"));
  Ref getter = check(PyMapping_GetItemString(ns.get(), "getter"));
  Ref closure = check(PyMapping_GetItemString(ns.get(), "closure"));
  Ref repr_members = check(Py_BuildValue("{sOsO}", "__repr__", repr_fn.get(), "__get__", get_fn.get()));
  Ref repr_class =
      check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "Repr", repr_members.get()));
  Ref repr_instance = check(PyObject_CallNoArgs(repr_class.get()));
  Ref bound = check(PyObject_GetAttrString(repr_instance.get(), "__repr__"));
  Ref inner = check(PyObject_CallNoArgs(closure.get()));
  Ref cells = check(PyObject_GetAttrString(inner.get(), "__closure__"));
  Ref property = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
  Ref collections = check(PyImport_ImportModule("_collections"));
  Ref getter_type = check(PyObject_GetAttrString(collections.get(), "_tuplegetter"));

  if (!Classifier::get().locate()) return nullptr;
  auto canon = std::make_unique<Canon>();

  Ref builtins = check(PyImport_ImportModule("builtins"));
  Ref thread = check(PyImport_ImportModule("_thread"));
  Ref sys = check(PyImport_ImportModule("sys"));
  Ref released = check(PyCFunction_NewEx(&kCodeReleasedDef, nullptr, nullptr));

  // Class checks: the probe class is a plain class, the bound method and the cell are of the
  // interpreter's own classes (the object layouts they read were checked at import).
  auto* repr_type = reinterpret_cast<PyTypeObject*>(repr_class.get());
  if (!Py_IS_TYPE(repr_class.get(), &PyType_Type)) return nullptr;
  // The tuple getter type is the expected one (its instances' layout was checked at import).
  if (!Py_IS_TYPE(getter_type.get(), &PyType_Type)) return nullptr;
  auto* getter_class = reinterpret_cast<PyTypeObject*>(getter_type.get());
  if (!(getter_class->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) ||
      std::strcmp(getter_class->tp_name, "collections._tuplegetter") != 0 || getter_class->tp_basicsize < 24) {
    return nullptr;
  }
  // The byte offset of `fget` inside a property, read from its member descriptor; the probe
  // property holds its getter there.
  PyObject* fget = type_lookup(&PyProperty_Type, interned_name<"fget">());  // borrowed
  if (fget == nullptr || !Py_IS_TYPE(fget, &PyMemberDescr_Type)) return nullptr;
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(fget)->d_member;
  if (member == nullptr || member->offset < 1) return nullptr;
  canon->property_fget_offset = member->offset;
  if (!Py_IS_TYPE(property.get(), &PyProperty_Type) ||
      member->offset + static_cast<Py_ssize_t>(sizeof(void*)) > PyProperty_Type.tp_basicsize ||
      word_at(property.get(), static_cast<std::size_t>(member->offset)) != address(getter.get())) {
    return nullptr;
  }
  if (!static_instance_of(Py_TYPE(bound.get()), "method", 32)) return nullptr;
  if (!PyTuple_CheckExact(cells.get()) || PyTuple_GET_SIZE(cells.get()) != 1) return nullptr;
  PyObject* cell = PyTuple_GET_ITEM(cells.get(), 0);  // borrowed
  if (!static_instance_of(Py_TYPE(cell), "cell", 24)) return nullptr;
  for (PyObject* fn : {repr_fn.get(), get_fn.get(), getter.get(), closure.get()}) {
    if (!Py_IS_TYPE(fn, &PyFunction_Type)) return nullptr;
  }

  METHOD_TYPE = Py_TYPE(bound.get());
  CELL_TYPE = Py_TYPE(cell);
  canon->slot_repr = repr_type->tp_repr;
  canon->generic_getattr = PyBaseObject_Type.tp_getattro;
  canon->slot_descr_get = repr_type->tp_descr_get;
  canon->class_descriptor = type_lookup(&PyBaseObject_Type, interned_name<"__class__">());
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
  canon->default_int_handler = or_null([&]() -> PyCFunction {
    Ref signal = check(PyImport_ImportModule("_signal"));
    std::vector<Ref> keep;
    PyObject* fn = genuine_builtin(signal.get(), "default_int_handler", keep);
    return fn != nullptr ? reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_meth : nullptr;
  });

  canon->function_vectorcall = tarn::function_vectorcall(repr_fn.get());
  canon->tuplegetter_type = getter_class;
  canon->thread_module = thread.get();
  canon->keep_alive.push_back(std::move(thread));
  canon->code_released_callback = released.get();
  canon->keep_alive.push_back(std::move(released));
  canon->partial_type = or_null([&]() -> PyTypeObject* {
    Ref module = check(PyImport_ImportModule("_functools"));
    Ref found = check(PyObject_GetAttrString(module.get(), "partial"));
    if (!PyType_Check(found.get())) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(found.get());
    if (!(type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) || std::strcmp(type->tp_name, "functools.partial") != 0) {
      return nullptr;
    }
    canon->keep_alive.push_back(std::move(found));
    return type;
  });

  if (canon->function_vectorcall == nullptr || !frames_evaluated_by_default() || canon->slot_repr == nullptr ||
      canon->slot_descr_get == nullptr || canon->class_descriptor == nullptr || canon->builtin_get_ident == nullptr) {
    return nullptr;
  }
  return canon;
}

std::once_flag g_canon_once;

// The probe's outcome: stores a snapshot; hands back an error that must fail the import.
PendingError run_probe() noexcept {
  PendingError error;
  try {
    std::unique_ptr<Canon> built = create_canon();
    if (built) g_canon.store(built.release(), std::memory_order_release);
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
