// Test surface of repr reuse's foundation: guards, verdicts and the verdict table, the interpreter
// snapshot, and the statistics tables.
#include <Python.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binding/guard.hpp"
#include "helpers.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/canon.hpp"
#include "repr_reuse/config.hpp"
#include "repr_reuse/guards.hpp"
#include "repr_reuse/repr_reuse.hpp"
#include "repr_reuse/stats.hpp"
#include "repr_reuse/verdicts.hpp"

namespace {

using tarn::check;
using tarn::check_status;
using tarn::Ref;
using tarn::throw_py_error;
using tarn::testing::utf8;
namespace rr = tarn::repr_reuse;

constexpr const char* kGuardsCapsule = "tarn_testing.repr_guards";

// Sets TypeError and raises it through throw_py_error. The [[noreturn]] mark lets arg and
// make_guard call it as one branch without writing a return after it.
[[noreturn]] void type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  throw_py_error();
}

// Byte offsets of the public slots that the tests guard with Word.
Py_ssize_t layout_offset(const std::string& name) {
  // Each offset comes from offsetof on the public CPython struct, so a Word guard reads exactly
  // the bytes the interpreter keeps in that slot. For example, "ob_type" gives the offset of the
  // type pointer in every object header, and "func_code" gives the offset of a function's code
  // pointer.
  if (name == "ob_type") return offsetof(PyObject, ob_type);
  if (name == "func_qualname") return offsetof(PyFunctionObject, func_qualname);
  if (name == "func_code") return offsetof(PyFunctionObject, func_code);
  if (name == "im_func") return offsetof(PyMethodObject, im_func);
  if (name == "ob_ref") return offsetof(PyCellObject, ob_ref);
  // Any other name raises ValueError: the error is thrown, and no offset is returned.
  PyErr_Format(PyExc_ValueError, "unknown slot %s", name.c_str());
  throw_py_error();
}

// Returns the borrowed item at index i of a guard spec, or raises TypeError when the tuple is too
// short. No reference is taken, so the item lives only as long as the spec does.
PyObject* arg(PyObject* spec, Py_ssize_t i) {
  if (PyTuple_GET_SIZE(spec) <= i) type_error("guard spec is too short");
  return PyTuple_GET_ITEM(spec, i);
}

// One guard of the state the subject has now, its payload appended to `payload`. Spec: (kind
// name, subject, ...).
rr::Guard make_guard(PyObject* spec, rr::Payload& payload) {
  // Checks the tuple shape before PyTuple_GET_ITEM, because that macro does no checking of its
  // own.
  if (!PyTuple_Check(spec) || PyTuple_GET_SIZE(spec) < 1) type_error("a guard spec is a tuple (kind, ...)");
  const std::string kind = utf8(PyTuple_GET_ITEM(spec, 0));
  // Bogus takes no subject, so it is handled before arg(spec, 1) would ask for one. Its expected
  // word is 0.
  if (kind == "Bogus") {
    // A word at an address no process maps: reading it would crash.
    return rr::Guard(rr::GuardKind::Word, reinterpret_cast<const void*>(std::uintptr_t{16}), 0);
  }
  PyObject* subject = arg(spec, 1);
  // Word copies eight bytes at subject plus offset into current with memcpy, which avoids a
  // type-punned read. It records both that address and the word as it is now. On a 64-bit build, a
  // pointer slot such as ob_type fills all eight bytes.
  if (kind == "Word") {
    const Py_ssize_t offset = layout_offset(utf8(arg(spec, 2)));
    const char* at = reinterpret_cast<const char*>(subject) + offset;
    std::uint64_t current;
    std::memcpy(&current, at, sizeof(current));
    return rr::Guard(rr::GuardKind::Word, at, current);
  }
  // PyUnstable_Type_AssignVersionTag gives the class a tag if it has none, and returns 0 when none
  // can be assigned. The guard records the address of tp_version_tag together with its present
  // value.
  if (kind == "VersionTag") {
    if (!PyType_Check(subject)) type_error("VersionTag takes a class");
    auto* type = reinterpret_cast<PyTypeObject*>(subject);
    if (!PyUnstable_Type_AssignVersionTag(type)) type_error("no version tag");
    return rr::Guard(rr::GuardKind::VersionTag, &type->tp_version_tag, type->tp_version_tag);
  }
  // ExactType records the address of the subject's type as it is now.
  if (kind == "ExactType") return rr::Guard(rr::GuardKind::ExactType, subject, tarn::address(Py_TYPE(subject)));
  // StrEquals, BytesEqual and the address-list guards below are handed the set's shared payload,
  // which, as noted above, receives their appended data.
  if (kind == "StrEquals") return rr::Guard::str_equals(subject, payload);
  // Ref::incref takes a new reference to the expected value, so the guard owns it apart from the
  // spec tuple.
  if (kind == "Equals") return rr::Guard::equals(subject, Ref::incref(arg(spec, 2)));
  // The expected bits come from the third item when one is given, and otherwise from the subject
  // itself. Comparing bit patterns tells 0.0 from -0.0 (bits 0 versus 0x8000000000000000), which
  // == would treat as equal.
  if (kind == "FloatBits") {
    // (FloatBits, subject[, float whose bits are expected])
    const double value = PyFloat_AsDouble(PyTuple_GET_SIZE(spec) > 2 ? arg(spec, 2) : subject);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also an ordinary value. PyErr_Occurred
    // tells the two cases apart.
    if (value == -1.0 && PyErr_Occurred()) throw_py_error();
    return rr::Guard(rr::GuardKind::FloatBits, subject, std::bit_cast<std::uint64_t>(value));
  }
  // ComplexBits stores the real and the imaginary bit patterns as two separate words.
  if (kind == "ComplexBits") {
    return rr::Guard(rr::GuardKind::ComplexBits, subject, std::bit_cast<std::uint64_t>(PyComplex_RealAsDouble(subject)),
                     std::bit_cast<std::uint64_t>(PyComplex_ImagAsDouble(subject)));
  }
  // The view carries an explicit length, so embedded zero bytes count as part of the content.
  if (kind == "BytesEqual") {
    return rr::Guard::bytes_equal(
        subject, std::string_view(PyBytes_AS_STRING(subject), static_cast<std::size_t>(PyBytes_GET_SIZE(subject))),
        payload);
  }
  // A span over the tuple's item array, in order, so the guard records each item's address by
  // position.
  if (kind == "TupleItems") {
    auto* items = &PyTuple_GET_ITEM(subject, 0);
    const std::span<PyObject* const> shown{items, static_cast<std::size_t>(PyTuple_GET_SIZE(subject))};
    return rr::Guard::addresses(rr::GuardKind::TupleItems, subject, shown, payload);
  }
  // check raises when the subject does not support weak references. Otherwise the new weak
  // reference goes to the guard.
  if (kind == "WeakTarget") return rr::Guard::weak_target(subject, check(PyWeakref_NewRef(subject, nullptr)));
  // The span ends at Py_SIZE, the list's current length, not at its allocated capacity.
  if (kind == "ListItems") {
    auto* list = reinterpret_cast<PyListObject*>(subject);
    const std::span<PyObject* const> shown{list->ob_item, static_cast<std::size_t>(Py_SIZE(list))};
    return rr::Guard::addresses(rr::GuardKind::ListItems, subject, shown, payload);
  }
  // Sets and dicts have no contiguous item array. gather_shown first walks them into a local
  // vector using the iterator it is given, and addresses then receives that vector.
  if (kind == "SetMembers" || kind == "DictItems") {
    std::vector<PyObject*> items;
    if (kind == "SetMembers") {
      rr::gather_shown(subject, rr::next_set_member, items);
      return rr::Guard::addresses(rr::GuardKind::SetMembers, subject, items, payload);
    }
    rr::gather_shown(subject, rr::next_dict_item, items);
    return rr::Guard::addresses(rr::GuardKind::DictItems, subject, items, payload);
  }
  if (kind == "DictEntry") {
    // The result is borrowed, and it is nullptr both for a missing key and on an error.
    // PyErr_Occurred separates these, so a missing key yields a guard whose found is null.
    PyObject* found = PyDict_GetItemWithError(subject, arg(spec, 2));
    if (found == nullptr && PyErr_Occurred()) throw_py_error();
    return rr::Guard::dict_entry(subject, arg(spec, 2), found);
  }
  // The attribute is resolved through repr reuse's generic_getattr. Subject, name and that result
  // all go to the guard.
  if (kind == "Attr") {
    return rr::Guard::attr(subject, arg(spec, 2),
                           reinterpret_cast<PyObject*>(rr::generic_getattr(subject, arg(spec, 2))));
  }
  // Records the addresses of the third and fourth spec items alongside the subject.
  if (kind == "BoundMethod") {
    return rr::Guard(rr::GuardKind::BoundMethod, subject, tarn::address(arg(spec, 2)), tarn::address(arg(spec, 3)));
  }
  PyErr_Format(PyExc_ValueError, "unknown guard kind %s", kind.c_str());
  throw_py_error();
}

// Capsule destructor. Once repr_guards releases its unique_ptr, the capsule is the set's only
// owner.
void free_guards(PyObject* capsule) {
  delete static_cast<rr::GuardSet*>(PyCapsule_GetPointer(capsule, kGuardsCapsule));
}

// A non-capsule or a capsule with the wrong name makes PyCapsule_GetPointer return nullptr with an
// error set, and that error is raised here.
rr::GuardSet& guards_of(PyObject* capsule) {
  auto* guards = static_cast<rr::GuardSet*>(PyCapsule_GetPointer(capsule, kGuardsCapsule));
  if (guards == nullptr) throw_py_error();
  return *guards;
}

// repr_guards(specs) -> capsule: guards of the subjects' present state, in spec order. The
// subjects are not kept alive: the caller keeps them. (The bound-method guard compares with the
// method type of the snapshot the shipped module took at import.)
PyObject* repr_guards(PyObject*, PyObject* specs) {
  return tarn::guard([&]() -> PyObject* {
    // The unique_ptr owns the set until the capsule exists. If any make_guard throws, the guards
    // already built are freed.
    auto guards = std::make_unique<rr::GuardSet>();
    Ref seq = check(PySequence_Fast(specs, "specs must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      // Guards are appended in spec order, so entry i of repr_guard_words describes spec i.
      guards->guards.push_back(make_guard(PySequence_Fast_GET_ITEM(seq.get(), i), guards->payload));
    }
    PyObject* capsule = PyCapsule_New(guards.get(), kGuardsCapsule, free_guards);
    if (capsule == nullptr) throw_py_error();
    // Ownership is released only after PyCapsule_New succeeds. Releasing earlier would leak the
    // set on failure, and keeping it would free the set twice.
    guards.release();
    return capsule;
  });
}

// repr_guards_hold(capsule) -> bool, checked the way a cache checks an entry: collector off.
PyObject* repr_guards_hold(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    const auto& guards = guards_of(capsule);
    // PyGC_Disable returns the previous state. The collector is turned back on only if it was on
    // before, so a test that had already disabled it finds it still off afterward.
    const int was_enabled = PyGC_Disable();
    const bool held = rr::all_hold(guards);
    if (was_enabled) PyGC_Enable();
    // A guard check must never leave an error set. If one is found, it is treated as fatal through
    // panic rather than passed back to Python.
    if (PyErr_Occurred()) tarn::panic("a guard check left an error set");
    return PyBool_FromLong(held);
  });
}

// A separate capsule name, so a guard list can never be read as a GuardSet, and a GuardSet never
// as a guard list.
constexpr const char* kGuardListCapsule = "tarn_testing.repr_guard_list";

void free_guard_list(PyObject* capsule) {
  delete static_cast<rr::GuardList*>(PyCapsule_GetPointer(capsule, kGuardListCapsule));
}

// Fails the same way guards_of does, raising the capsule API's error for a wrong capsule.
const rr::GuardList& guard_list_of(PyObject* capsule) {
  auto* list = static_cast<rr::GuardList*>(PyCapsule_GetPointer(capsule, kGuardListCapsule));
  if (list == nullptr) throw_py_error();
  return *list;
}

// repr_guard_list(capsule) -> capsule: the guards laid out as a cache entry keeps them (the
// guards move there; the first capsule is left with spent ones).
PyObject* repr_guard_list(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    auto list = std::make_unique<rr::GuardList>();
    rr::LayoutScratch scratch;
    // assign moves the guards out of the GuardSet. The scratch space lives only for the length of
    // this call.
    list->assign(guards_of(capsule), scratch);
    PyObject* out = PyCapsule_New(list.get(), kGuardListCapsule, free_guard_list);
    if (out == nullptr) throw_py_error();
    // As in repr_guards, the capsule takes ownership only once it exists.
    list.release();
    return out;
  });
}

// repr_guard_list_hold(capsule) -> bool, as a lookup checks an entry.
PyObject* repr_guard_list_hold(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    // The list is checked through its own all_hold, and unlike repr_guards_hold, the collector
    // stays as it is.
    const bool held = guard_list_of(capsule).all_hold();
    if (PyErr_Occurred()) tarn::panic("a guard check left an error set");
    return PyBool_FromLong(held);
  });
}

// repr_guard_list_kinds(capsule) -> [kind number] in checking order (word reads as Word).
PyObject* repr_guard_list_kinds(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    Ref out = check(PyList_New(0));
    for (rr::GuardKind kind : guard_list_of(capsule).kinds()) {
      // Each kind is reported as its enum's integer value.
      Ref n = check(PyLong_FromLong(static_cast<long>(kind)));
      check_status(PyList_Append(out.get(), n.get()));
    }
    return out.release();
  });
}

// repr_guard_words(capsule) -> [(kind number, payload words)]
PyObject* repr_guard_words(PyObject*, PyObject* capsule) {
  return tarn::guard([&]() -> PyObject* {
    Ref out = check(PyList_New(0));
    // This walks the GuardSet, not a guard list, so after repr_guard_list it reports the spent
    // guards. Each entry pairs the kind as an int with payload_words as an unsigned long long.
    for (const rr::Guard& g : guards_of(capsule).guards) {
      Ref item = check(Py_BuildValue("(iK)", static_cast<int>(g.kind()),
                                     static_cast<unsigned long long>(g.payload_words())));
      check_status(PyList_Append(out.get(), item.get()));
    }
    return out.release();
  });
}

// repr_overwrite(obj, value[, index]): changes an immutable object in place, as if another object
// of the same type now lived at its address (a str at `index`, else its first item). Only for
// objects the test made and alone holds.
PyObject* repr_overwrite(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2 && nargs != 3) type_error("repr_overwrite(obj, value[, index])");
    PyObject* target = args[0];
    PyObject* value = args[1];
    // Floats and complex numbers get a new value field in place. FloatBits and ComplexBits guards
    // taken earlier then see different bits at the same address.
    if (PyFloat_CheckExact(target)) {
      reinterpret_cast<PyFloatObject*>(target)->ob_fval = PyFloat_AsDouble(value);
    } else if (PyComplex_CheckExact(target)) {
      reinterpret_cast<PyComplexObject*>(target)->cval = PyComplex_AsCComplex(value);
    } else if (PyUnicode_CheckExact(target)) {
      // The index defaults to 0 and is checked against the str's length in code points before any
      // write.
      const Py_ssize_t index = nargs == 3 ? PyLong_AsSsize_t(args[2]) : 0;
      if (index < 0 || index >= PyUnicode_GET_LENGTH(target)) type_error("index out of the str");
      // The integer value is written as a code point at index, using the str's existing storage
      // kind.
      PyUnicode_WRITE(PyUnicode_KIND(target), PyUnicode_DATA(target), index, PyLong_AsLong(value));
    } else if (PyBytes_CheckExact(target)) {
      // The first byte of the bytes object is replaced by the low eight bits of value.
      PyBytes_AS_STRING(target)[0] = static_cast<char>(PyLong_AsLong(value));
    } else if (PyTuple_CheckExact(target)) {
      // Item 0 is swapped for a new reference to value before the old item is released. This order
      // keeps the item valid even when value is that same old item.
      PyObject* old = PyTuple_GET_ITEM(target, 0);
      PyTuple_SET_ITEM(target, 0, Py_NewRef(value));
      Py_DECREF(old);
    } else {
      type_error("cannot overwrite this type");
    }
    // The conversions above report failure only through the error indicator, so it is checked
    // once, after the write.
    if (PyErr_Occurred()) throw_py_error();
    Py_RETURN_NONE;
  });
}

// Builds (path list, mode, from_type) for one field. The "N" format steals the path reference, so
// release() hands it over without a leak.
PyObject* field_tuple(const rr::Field& field) {
  Ref path = check(PyList_New(0));
  for (std::size_t index : field.path) {
    Ref n = check(PyLong_FromSize_t(index));
    check_status(PyList_Append(path.get(), n.get()));
  }
  return Py_BuildValue("(NiO)", path.release(), field.mode, field.from_type ? Py_True : Py_False);
}

// repr_parse_verdict(code, result) -> None (uncertifiable) or
// {"kind": n, "uses_type": b, "fields": [(path, mode, from_type)], "indices": (first, second)}
PyObject* repr_parse_verdict(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) type_error("repr_parse_verdict(code, result)");
    const std::optional<rr::Verdict> verdict = rr::parse_verdict(args[0], args[1]);
    // parse_verdict gives an empty optional for an uncertifiable code object, and that is returned
    // as None.
    if (!verdict) Py_RETURN_NONE;
    Ref fields = check(PyList_New(0));
    for (const rr::Field& field : verdict->fields) {
      Ref item = check(field_tuple(field));
      check_status(PyList_Append(fields.get(), item.get()));
    }
    // The "O" items are borrowed and increfed by Py_BuildValue, so the fields Ref still drops its
    // own reference afterward. The two indices are passed as Py_ssize_t for "n".
    return Py_BuildValue("{sisOsOs(nn)}", "kind", static_cast<int>(verdict->kind), "uses_type",
                         verdict->uses_type ? Py_True : Py_False, "fields", fields.get(), "indices",
                         static_cast<Py_ssize_t>(verdict->first), static_cast<Py_ssize_t>(verdict->second));
  });
}

// repr_verdict_store(code, certified): a weak reference to `code` and a verdict (or none) into the
// process-wide table.
PyObject* repr_verdict_store(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    if (nargs != 2) type_error("repr_verdict_store(code, certified)");
    // check raises when the code object cannot be weakly referenced, before the table is touched.
    Ref weakref = check(PyWeakref_NewRef(args[0], nullptr));
    rr::SharedVerdict verdict;
    // Only when PyObject_IsTrue returns exactly 1 is a NameRepr verdict stored. Otherwise the
    // shared pointer stays empty, which marks the code as uncertifiable.
    if (PyObject_IsTrue(args[1]) == 1)
      verdict = std::make_shared<rr::Verdict>(rr::Verdict{rr::VerdictKind::NameRepr});
    // The lock is held until the end of the block, so store runs under it.
    auto table = rr::verdict_table().lock();
    table->store(args[0], std::move(weakref), std::move(verdict));
    Py_RETURN_NONE;
  });
}

// repr_verdict_slot(code) -> None (no live slot), True (certified) or False (uncertifiable).
PyObject* repr_verdict_slot(PyObject*, PyObject* code) {
  return tarn::guard([&]() -> PyObject* {
    auto table = rr::verdict_table().lock();
    const rr::VerdictSlot* slot = table->live_slot(code);
    if (slot == nullptr) Py_RETURN_NONE;
    // A live slot with an empty verdict pointer reports False, and one with a verdict reports
    // True.
    return PyBool_FromLong(slot->verdict != nullptr);
  });
}

// repr_verdict_table(prune=False) -> number of slots (after pruning when asked).
PyObject* repr_verdict_table(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return tarn::guard([&]() -> PyObject* {
    auto table = rr::verdict_table().lock();
    // Pruning happens only when a first argument is given and is truthy. Either way, the size is
    // read under the same lock.
    if (nargs > 0 && PyObject_IsTrue(args[0]) == 1) table->prune();
    return PyLong_FromSize_t(table->size());
  });
}

// repr_test_classifier(classify) -> None: the classifier the audit drain calls from now on, in
// place of the shipped one (None puts that back).
PyObject* repr_test_classifier(PyObject*, PyObject* classify) {
  // None is passed on as nullptr, which puts the shipped classifier back in place.
  rr::set_test_classifier(classify == Py_None ? nullptr : classify);
  Py_RETURN_NONE;
}

PyObject* repr_load_audit_module(PyObject*, PyObject*) {
  // Loads the module through the Classifier singleton and returns the new reference that the Ref
  // released.
  return tarn::guard([&]() -> PyObject* { return rr::Classifier::get().load_module().release(); });
}

// repr_classifier(load) -> (classify or None, unusable): the companion's classifier as repr reuse
// has it, loaded first when `load` is true (as the first classification a repr asks for loads it).
PyObject* repr_classifier(PyObject*, PyObject* load) {
  return tarn::guard([&]() -> PyObject* {
    rr::Classifier& classifier = rr::Classifier::get();
    // Only exactly True triggers a load. Any other value reads whatever is loaded now, and nullptr
    // with no error set means nothing is loaded.
    PyObject* classify = load == Py_True ? classifier.classify() : classifier.loaded();
    if (classify == nullptr && PyErr_Occurred()) throw_py_error();
    return Py_BuildValue("(OO)", classify != nullptr ? classify : Py_None,
                         rr::Classifier::unusable() ? Py_True : Py_False);
  });
}

// Maps a null pointer to Py_None for the "O" formats below, which take their own references.
PyObject* optional(PyObject* p) { return p != nullptr ? p : Py_None; }

// repr_canon() -> None when repr reuse has no snapshot, else what it holds.
PyObject* repr_canon(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    const rr::Canon* c = rr::canon();
    if (c == nullptr) Py_RETURN_NONE;
    Ref keep = check(PyList_New(0));
    // The list gets its own reference to each object that the snapshot keeps alive.
    for (const Ref& r : c->keep_alive) check_status(PyList_Append(keep.get(), r.get()));
    // keep is passed with "N" and so is stolen; every other object is borrowed with "O". The "i"
    // entries report whether the snapshot's slots equal the interpreter's defaults, and
    // property_fget_offset goes in as Py_ssize_t through "n".
    return Py_BuildValue(
        "{sNsOsOsOsOsOsOsOsOsOsOsOsOsOsnsisisisi}", "keep_alive", keep.release(), "builtin_id", optional(c->builtin_id), "builtin_is_stack_trampoline_active",
        optional(c->builtin_is_stack_trampoline_active), "builtin_len", optional(c->builtin_len), "builtin_repr",
        optional(c->builtin_repr), "builtin_isinstance", optional(c->builtin_isinstance), "builtin_getattr",
        optional(c->builtin_getattr), "builtin_get_ident", optional(c->builtin_get_ident), "thread_module",
        c->thread_module, "code_released_callback", c->code_released_callback, "tuplegetter_type",
        reinterpret_cast<PyObject*>(c->tuplegetter_type), "method_type", reinterpret_cast<PyObject*>(rr::METHOD_TYPE),
        "cell_type", reinterpret_cast<PyObject*>(rr::CELL_TYPE), "class_descriptor", c->class_descriptor,
        "property_fget_offset", c->property_fget_offset, "slot_repr_is_object_repr",
        c->slot_repr == PyBaseObject_Type.tp_repr, "default_eval_frame",
        tarn::frames_evaluated_by_default(), "function_vectorcall",
        c->function_vectorcall != nullptr, "generic_getattr", c->generic_getattr == PyObject_GenericGetAttr);
  });
}

// repr_slot_repr_of(cls) -> whether the class's tp_repr is the snapshot's Python-level repr slot.
PyObject* repr_slot_repr_of(PyObject*, PyObject* cls) {
  return tarn::guard([&]() -> PyObject* {
    const rr::Canon* c = rr::canon();
    // Returns None both when there is no snapshot and when cls is not a class.
    if (c == nullptr || !PyType_Check(cls)) Py_RETURN_NONE;
    // Identity of function pointers: the class's tp_repr is compared with the slot the snapshot
    // recorded.
    return PyBool_FromLong(reinterpret_cast<PyTypeObject*>(cls)->tp_repr == c->slot_repr);
  });
}

PyObject* repr_tstate_layout_ok(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* { return PyBool_FromLong(tarn::thread_state_recursion_fields_ok()); });
}

// repr_stats(reset) -> the same dictionary as `_repr_reuse_stats`.
PyObject* repr_stats(PyObject*, PyObject* reset) {
  return tarn::guard([&]() -> PyObject* {
    // read_config runs first so that the statistics reflect the switches the environment sets.
    rr::read_config();
    return rr::stats(reset == Py_True).release();
  });
}

// repr_switches() -> (enabled, verify, statistics) as the switches stand (the environment read).
PyObject* repr_switches(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    rr::read_config();
    const rr::Switches& s = rr::switches();
    // Each switch is read atomically with load(), so the tuple shows each switch's value at that
    // moment.
    return Py_BuildValue("(OOO)", s.enabled.load() ? Py_True : Py_False, s.verify.load() ? Py_True : Py_False,
                         s.statistics.load() ? Py_True : Py_False);
  });
}

// repr_fill_stats(counter, amount, type, reason, example, outcome, elapsed, saved, repr_ns=0): one
// addition to each statistics table.
PyObject* repr_fill_stats(PyObject*, PyObject* args) {
  return tarn::guard([&]() -> PyObject* {
    unsigned counter;
    unsigned long long amount;
    PyObject* type;
    const char* reason;
    const char* example;
    unsigned outcome;
    unsigned long long elapsed;
    unsigned long long saved;
    unsigned long long repr_ns = 0;
    // "O!" requires the type argument to be a class, and "|K" makes repr_ns optional with a
    // default of 0.
    if (!PyArg_ParseTuple(args, "IKO!ssIKK|K", &counter, &amount, &PyType_Type, &type, &reason, &example, &outcome,
                          &elapsed, &saved, &repr_ns)) {
      throw_py_error();
    }
    // The counter number is bounds-checked against kCounterCount before the cast, so an
    // out-of-range number never becomes a Counter.
    if (counter >= rr::kCounterCount) type_error("no such counter");
    rr::counters().add(static_cast<rr::Counter>(counter), amount);
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    rr::count_uncertifiable_reason(t, reason);
    // Whether the mismatch example was kept is the function's return value.
    const bool kept = rr::add_mismatch_example(example);
    rr::add_per_type(t, outcome, elapsed, saved, repr_ns);
    return PyBool_FromLong(kept);
  });
}

// FASTCALL entries are cast through void* to PyCFunction because their signatures differ. The
// all-null entry ends the table.
PyMethodDef repr_reuse_methods[] = {
    {"repr_guards", repr_guards, METH_O, nullptr},
    {"repr_guards_hold", repr_guards_hold, METH_O, nullptr},
    {"repr_guard_words", repr_guard_words, METH_O, nullptr},
    {"repr_guard_list", repr_guard_list, METH_O, nullptr},
    {"repr_guard_list_hold", repr_guard_list_hold, METH_O, nullptr},
    {"repr_guard_list_kinds", repr_guard_list_kinds, METH_O, nullptr},
    {"repr_test_classifier", repr_test_classifier, METH_O, nullptr},
    {"repr_overwrite", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_overwrite)), METH_FASTCALL, nullptr},
    {"repr_parse_verdict", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_parse_verdict)), METH_FASTCALL,
     nullptr},
    {"repr_verdict_store", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_verdict_store)), METH_FASTCALL,
     nullptr},
    {"repr_verdict_slot", repr_verdict_slot, METH_O, nullptr},
    {"repr_verdict_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(repr_verdict_table)), METH_FASTCALL,
     nullptr},
    {"repr_load_audit_module", repr_load_audit_module, METH_NOARGS, nullptr},
    {"repr_classifier", repr_classifier, METH_O, nullptr},
    {"repr_canon", repr_canon, METH_NOARGS, nullptr},
    {"repr_slot_repr_of", repr_slot_repr_of, METH_O, nullptr},
    {"repr_tstate_layout_ok", repr_tstate_layout_ok, METH_NOARGS, nullptr},
    {"repr_stats", repr_stats, METH_O, nullptr},
    {"repr_switches", repr_switches, METH_NOARGS, nullptr},
    {"repr_fill_stats", repr_fill_stats, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every table entry to the module and returns PyModule_AddFunctions' status, which is 0 on
// success and -1 with an error set.
int add_repr_reuse_functions(PyObject* module) { return PyModule_AddFunctions(module, repr_reuse_methods); }
