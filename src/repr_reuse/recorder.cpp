/*
 * Records the guards under which the text of a repr can be reused. repr_dep walks an object graph:
 * builtin scalars go to identify, builtin containers through kContainerArms, functions and methods
 * to their names, and classes with a Python __repr__ through type lookup into repr_function. Each
 * read becomes a Guard pushed on `guards` up to kMaxGuards, while Scratch holds per-recording memo
 * tables (guarded types, subtree heights and frames, globals, cells, verdicts, dicts seen) that
 * reset clears. depth and reach track nesting against kDepthLimit, and frames counts Python calls.
 * Any unsupported shape refuses, and a function whose code has no verdict yet is queued for audit
 * and yields AuditPending.
 */
#include "repr_reuse/recorder.hpp"

#include <algorithm>
#include <bit>

#include "repr_reuse/canon.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/stats.hpp"

namespace tarn::repr_reuse {
namespace {

PyFunctionObject* as_function(PyObject* f) noexcept { return reinterpret_cast<PyFunctionObject*>(f); }

// Only heap types get version-tag guards in type_guard and have their names and module read in
// type_names.
bool heap_type(PyTypeObject* type) noexcept { return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0; }

// An exact dict with only str keys.
bool str_keyed_dict(PyObject* dict) noexcept { return PyDict_CheckExact(dict) && dict_keys_str_only(dict); }

// Whether the object is immortal (its reference count is never changed).
bool immortal(PyObject* obj) noexcept { return PyUnstable_IsImmortal(obj) != 0; }

// A metaclass through which a class's `__name__` and `__qualname__` read what they read through
// `type`: its attribute access and assignment are type's own (nothing in its MRO defines
// `__getattribute__`, `__getattr__`, `__setattr__` or `__delattr__`), and no class before `type`
// in its MRO, each a heap type, has a `__name__` or `__qualname__` of its own that would shadow
// type's descriptors. Its class dicts hold only str keys: looking into them runs no code.
bool names_read_as_type(PyTypeObject* meta) {
  if (meta->tp_getattro != PyType_Type.tp_getattro || meta->tp_setattro != PyType_Type.tp_setattro) return false;
  PyObject* mro = meta->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyType_Type) return true;
    if (!heap_type(base)) return false;
    for (PyObject* name : {interned_name<"__name__">(), interned_name<"__qualname__">()}) {
      if (PyDict_Contains(base->tp_dict, name) != 0) {
        PyErr_Clear();  // a lookup that raised counts as a name found
        return false;
      }
    }
  }
  // Reached when `type` never appears in the MRO.
  return false;
}

// A new int equal to `value` (negated twice), or NULL with the error cleared.
Ref copy_int(PyObject* value) noexcept {
  // identify keeps this copy in its equality guard, so the guard holds an int of its own rather
  // than the object it checks.
  Ref negated = Ref::steal(PyNumber_Negative(value));
  Ref copy = negated ? Ref::steal(PyNumber_Negative(negated.get())) : Ref();
  if (!copy) PyErr_Clear();
  return copy;
}

}  // namespace

// Only heap types in the MRO are checked; the dicts of static types are accepted as they are. A
// missing or non-tuple MRO refuses.
bool class_dicts_str_keyed(PyTypeObject* type) noexcept {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (heap_type(base) && (base->tp_dict == nullptr || !str_keyed_dict(base->tp_dict))) return false;
  }
  return true;
}

void Scratch::reset() noexcept {
  // The tables are cleared only when they hold something (clearing walks their capacity).
  if (!guarded_types.empty()) guarded_types.clear();
  if (!subtrees.empty()) subtrees.clear();
  if (!type_checked.empty()) type_checked.clear();
  if (!classes_read.empty()) classes_read.clear();
  if (!settled.empty()) settled.clear();
  verdicts_seen.clear();
  globals_seen.clear();
  cells_seen.clear();
  dicts_seen.clear();
  active_recursion_guards.clear();
  sets_seen.clear();
  gathered.clear();
  // Starts over so that rich_bit_get never reuses an object's bits from an earlier recording.
  bit_cache = BitCache{};
}

Outcome Rec::push(Guard&& guard) {
  // The cap turns a very large graph into a refusal rather than an unbounded guard list.
  if (guards.guards.size() >= kMaxGuards) return refuse("graph too large");
  guards.guards.push_back(std::move(guard));
  return kOk;
}

// Guards the pointer-sized word at `at` to keep the value word_at reads there now.
Outcome Rec::word(const void* at) { return push(Guard(GuardKind::Word, at, word_at(at, 0))); }

// Raises depth and the deepest level reached. It returns false once depth reaches kDepthLimit, and
// the level is given back by the caller's own --depth.
bool Rec::enter_level() noexcept {
  ++depth;
  reach = std::max(reach, depth);
  return depth < kDepthLimit;
}

// A negative bit length means int_bit_length failed and left an error; the error is cleared and
// the int refused, as is any int of kHugeIntBits bits or more.
Outcome Rec::huge_int_check(PyObject* value) {
  const std::int64_t bits = int_bit_length(value);
  if (bits < 0) PyErr_Clear();
  if (bits < 0 || bits >= kHugeIntBits) return refuse("huge int");
  return kOk;
}

// Adds one object's repr to the recording. Builtin scalars are leaves one level down, a subtree
// already followed in this recording is charged its stored height and frames, and anything else is
// followed one level deeper. Its height is stored only when it went well.
Outcome Rec::repr_dep(PyObject* obj) {
  for (const auto& [set, owner] : scratch_.active_recursion_guards) {
    // A set serving as an active recursion guard must not itself be shown.
    if (set == obj) return refuse("recursion guard set repr'd");
  }
  PyTypeObject* type = Py_TYPE(obj);
  // Noted so that recursion_guarded later refuses a guard set whose repr is already recorded.
  if (type == &PySet_Type) scratch_.sets_seen.push_back(obj);
  if (obj == Py_None || type == &PyComplex_Type || type == &PyBytes_Type || type == &PyBool_Type ||
      type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type) {
    TARN_STEP(identify(obj));
    reach = std::max(reach, depth + 1);
    if (type == &PyLong_Type) TARN_STEP(huge_int_check(obj));
    return kOk;
  }
  if (auto seen = scratch_.subtrees.find(address(obj)); seen != scratch_.subtrees.end()) {
    // For example, at depth 3 a stored subtree of height 2 reaches level 6, which is then checked
    // against the limit.
    const std::uint32_t level = depth + seen->second.height + 1;
    reach = std::max(reach, level);
    if (level >= kDepthLimit) return refuse("graph too deep");
    frames += seen->second.frames;
    return kOk;
  }
  const std::uint32_t reach_on_entry = reach;
  const std::uint64_t frames_on_entry = frames;
  if (!enter_level()) return refuse("graph too deep");
  // reach restarts at the new depth so that the subtree's own height can be read off when it
  // returns.
  reach = depth;
  const Outcome outcome = follow(obj, type);
  const std::uint32_t subtree = reach - depth;  // read only when it went well (the levels are back)
  --depth;
  // The deepest level seen before this object is kept if it was deeper.
  reach = std::max(reach_on_entry, reach);
  if (outcome == kOk) scratch_.subtrees.insert_or_assign(address(obj), Scratch::Subtree{subtree, frames - frames_on_entry});
  return outcome;
}

// The builtin containers: the step that fixes what the repr shows, then the reprs of what it shows,
// in its order.
struct Rec::ContainerArm {
  PyTypeObject* type;
  Outcome (Rec::*guard)(PyObject*);
  NextShown next;
};

const Rec::ContainerArm Rec::kContainerArms[] = {
    {&PyTuple_Type, &Rec::identify, next_sequence_item},   // its items, as its content
    {&PyList_Type, &Rec::list_guard, next_sequence_item},
    {&PyDict_Type, &Rec::dict_version, next_dict_item},
    {&PySet_Type, &Rec::set_guard, next_set_member},
    {&PyFrozenSet_Type, &Rec::identify, next_set_member},  // its members, as its content
};

// Builtin containers run their arm's guard and then follow what they show. Python functions show
// their qualname, C functions their method def and the type names of their self, and bound methods
// their function's qualname and the repr of their self. Any other object goes by its class's
// tp_repr slot: type's repr shows the object's own names, object's repr shows the class's names,
// and a Python __repr__ is followed by its recipe; every other C repr is refused.
Outcome Rec::follow(PyObject* obj, PyTypeObject* type) {
  for (const ContainerArm& arm : kContainerArms) {
    if (type != arm.type) continue;
    TARN_STEP((this->*arm.guard)(obj));
    Py_ssize_t pos = 0;
    PyObject* item;
    PyObject* value;
    // value is non-null only for dicts, whose items come as key then value.
    while (arm.next(obj, pos, item, value)) {
      TARN_STEP(repr_dep(item));
      if (value != nullptr) TARN_STEP(repr_dep(value));
    }
    return kOk;
  }
  if (type == &PyFunction_Type) {
    TARN_STEP(identify(obj));
    // Both the qualname pointer and the str it points to are guarded.
    TARN_STEP(word(&as_function(obj)->func_qualname));
    return identify(as_function(obj)->func_qualname);
  }
  if (type == &PyCFunction_Type || type == &PyCMethod_Type) {
    auto* fn = reinterpret_cast<PyCFunctionObject*>(obj);
    TARN_STEP(identify(obj));
    TARN_STEP(word(&fn->m_ml));
    TARN_STEP(word(&fn->m_self));
    // With no self, the method def alone fixes what is shown.
    if (fn->m_self == nullptr) return kOk;
    PyTypeObject* self_type;
    TARN_STEP(type_of(fn->m_self, self_type));
    return type_names(self_type);
  }
  if (type == METHOD_TYPE) {
    auto* method = reinterpret_cast<PyMethodObject*>(obj);
    TARN_STEP(identify(obj));
    TARN_STEP(word(&method->im_func));
    PyObject* function = method->im_func;
    if (!Py_IS_TYPE(function, &PyFunction_Type)) return refuse("method of a non-function");
    TARN_STEP(follow(function, &PyFunction_Type));  // as its function's repr reads it
    TARN_STEP(word(&method->im_self));
    return repr_dep(method->im_self);
  }
  PyTypeObject* cls;
  TypeInfo info;
  TARN_STEP(type_of(obj, cls));
  TARN_STEP(type_guard(cls, info));
  const reprfunc slot = cls->tp_repr;
  if (slot == PyType_Type.tp_repr) return type_names(reinterpret_cast<PyTypeObject*>(obj));
  if (slot == PyBaseObject_Type.tp_repr) return type_names(cls);
  if (slot == canon_.slot_repr) {
    PyObject* function = type_lookup(cls, interned_name<"__repr__">());  // borrowed
    if (function == nullptr) return refuse("no __repr__");
    // Settled, so that identify adds no guard for it when verdict reads it; it is held by the
    // class whose version tag is guarded.
    settle(function);
    return repr_function(function, obj);
  }
  return refuse("C repr");
}

// Immortal and already settled objects need nothing. Otherwise each object gets one ExactType
// guard, then a content guard by its type: str text, int value, float and complex bit patterns (so
// -0.0 and 0.0 differ), bytes, tuple item addresses or frozenset member addresses. Objects with a
// content guard are settled; others keep only their type guard and may be identified again.
Outcome Rec::identify(PyObject* obj) {
  if (obj == nullptr || immortal(obj) || settled(obj)) return kOk;
  PyTypeObject* type = Py_TYPE(obj);
  // type_checked is shared with type_of, so an object's type is guarded at most once by either.
  if (scratch_.type_checked.insert(address(obj)).second) {
    TARN_STEP(push(Guard(GuardKind::ExactType, obj, address(type))));
  }
  if (PyUnicode_Check(obj)) {
    TARN_STEP(push(Guard::str_equals(obj, guards.payload)));
  } else if (type == &PyLong_Type) {
    TARN_STEP(huge_int_check(obj));
    // An int of one digit or none is compared by value in place; a larger one with a copy.
    Ref copy = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj)) ? Ref::incref(obj) : copy_int(obj);
    if (!copy) return refuse("could not copy an int");
    TARN_STEP(push(Guard::equals(obj, std::move(copy))));
  } else if (type == &PyFloat_Type) {
    TARN_STEP(push(Guard(GuardKind::FloatBits, obj, std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(obj)))));
  } else if (type == &PyComplex_Type) {
    const Py_complex value = reinterpret_cast<PyComplexObject*>(obj)->cval;
    TARN_STEP(push(Guard(GuardKind::ComplexBits, obj, std::bit_cast<std::uint64_t>(value.real),
                         std::bit_cast<std::uint64_t>(value.imag))));
  } else if (type == &PyBytes_Type) {
    TARN_STEP(push(Guard::bytes_equal(
        obj, std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))),
        guards.payload)));
  } else if (type == &PyTuple_Type) {
    TARN_STEP(tuple_items(obj));
  } else if (type == &PyFrozenSet_Type) {
    TARN_STEP(members_guard(obj));
  } else {
    return kOk;  // no content guard: not settled
  }
  settle(obj);
  return kOk;
}

// For other objects the type is pinned with an ExactType guard unless it is immortal, settled, or
// already checked.
Outcome Rec::type_of(PyObject* obj, PyTypeObject*& type) {
  type = Py_TYPE(obj);
  if (type == &PyModule_Type || heap_type(type)) {
    // The object's class word (its class may be assigned): read once per recording.
    if (scratch_.classes_read.insert(address(obj)).second) TARN_STEP(word(&obj->ob_type));
  } else if (!immortal(obj) && !settled(obj) && scratch_.type_checked.insert(address(obj)).second) {
    TARN_STEP(push(Guard(GuardKind::ExactType, obj, address(type))));
  }
  return kOk;
}

// The later flags stay at their defaults when the class dicts hold non-str keys, and type_guard
// then refuses the type.
TypeInfo Rec::compute_type_info(PyTypeObject* type) const {
  TypeInfo info;
  info.version_tag = type->tp_version_tag;
  info.has_instance_dict = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0 || type->tp_dictoffset != 0;
  info.plain_compare =
      std::ranges::find(canon_.plain_richcompare, type->tp_richcompare) != canon_.plain_richcompare.end();
  if (!class_dicts_str_keyed(type)) return info;
  info.class_dicts_str_keyed = true;
  info.generic_lookup = type->tp_getattro == canon_.generic_getattr;
  info.plain_class = type_lookup(type, interned_name<"__class__">()) == canon_.class_descriptor;
  info.names_as_type = PyType_FastSubclass(type, Py_TPFLAGS_TYPE_SUBCLASS) && names_read_as_type(type);
  return info;
}

// A type already guarded in this recording returns its stored info. A heap type is given a version
// tag if it has none, and is refused if it still has none; the tag is guarded and the type
// settled. TypeInfo is cached across recordings by address and reused while the version tag
// matches. A static type's tag is read but not guarded.
Outcome Rec::type_guard(PyTypeObject* type, TypeInfo& info) {
  if (auto guarded = scratch_.guarded_types.find(address(type)); guarded != scratch_.guarded_types.end()) {
    info = guarded->second;
    return kOk;
  }
  std::uint32_t tag = type->tp_version_tag;
  if (heap_type(type)) {
    if (tag == 0 && PyUnstable_Type_AssignVersionTag(type) == 0) return refuse("type has no version tag");
    tag = type->tp_version_tag;
    if (tag == 0) return refuse("type has no version tag");
    TARN_STEP(push(Guard(GuardKind::VersionTag, &type->tp_version_tag, tag)));
    settle(reinterpret_cast<PyObject*>(type));
  }
  auto known = type_infos_.find(address(type));
  if (known != type_infos_.end() && known->second.version_tag == tag) {
    info = known->second;
  } else {
    info = compute_type_info(type);  // `tag` is the version tag it reads
    // Only inserting a new type can overflow the cache, which is then cleared as a whole;
    // refreshing a known type never clears it.
    if (known == type_infos_.end() && type_infos_.size() >= kMaxTypeInfos) type_infos_.clear();
    type_infos_.insert_or_assign(address(type), info);
  }
  if (!info.class_dicts_str_keyed) return refuse("class dict with non-str keys");
  scratch_.guarded_types.emplace(address(type), info);
  return kOk;
}

// A static type needs only its type guard. A heap type has its name and qualname pointers and strs
// guarded, and its __module__ entry read from a str-keyed class dict.
Outcome Rec::type_names(PyTypeObject* type) {
  TypeInfo info;
  TARN_STEP(type_guard(type, info));
  if (!heap_type(type)) return kOk;
  auto* heap = reinterpret_cast<PyHeapTypeObject*>(type);
  TARN_STEP(word(&heap->ht_name));
  TARN_STEP(identify(heap->ht_name));
  TARN_STEP(word(&heap->ht_qualname));
  TARN_STEP(identify(heap->ht_qualname));
  PyObject* dict = type->tp_dict;
  if (dict == nullptr || !str_keyed_dict(dict)) return refuse("type dict");
  settle(dict);
  PyObject* module;
  TARN_STEP(dict_item(dict, interned_name<"__module__">(), module));
  return identify(module);
}

// A metaclass other than type must read names as type does. The name picked by `qualified`,
// __qualname__ or __name__, must be an exact str.
Outcome Rec::type_name(PyTypeObject* cls, bool qualified) {
  TypeInfo info;
  TARN_STEP(type_guard(cls, info));
  PyTypeObject* meta;
  TARN_STEP(type_of(reinterpret_cast<PyObject*>(cls), meta));
  if (meta != &PyType_Type) {
    TypeInfo meta_info;
    TARN_STEP(type_guard(meta, meta_info));
    if (!meta_info.names_as_type) return refuse("metaclass");
  }
  TARN_STEP(type_names(cls));
  auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls);
  if (heap_type(cls) && !PyUnicode_CheckExact(qualified ? heap->ht_qualname : heap->ht_name)) {
    return refuse("type name is not an exact str");
  }
  return kOk;
}

// obj.__class__ reads as the object's type only when attribute lookup is generic and __class__
// resolves to object's own descriptor.
Outcome Rec::class_of(PyObject* obj, PyTypeObject*& type) {
  TypeInfo info;
  TARN_STEP(type_of(obj, type));
  TARN_STEP(type_guard(type, info));
  if (!info.generic_lookup || !info.plain_class) return refuse("custom __class__");
  return kOk;
}

// The entry guard records the key's current value, including its absence as a null value, which
// global relies on when a name is missing from the globals.
Outcome Rec::dict_item(PyObject* dict, PyObject* key, PyObject*& value) {
  if (!str_keyed_dict(dict)) return refuse("dict with non-str keys");
  TARN_STEP(identify(dict));
  value = PyDict_GetItemWithError(dict, key);  // borrowed
  if (value == nullptr && PyErr_Occurred()) {
    PyErr_Clear();
    return refuse("dict lookup failed");
  }
  return push(Guard::dict_entry(dict, key, value));
}

// Done once per dict in each recording. The item addresses are guarded as a whole, and each key is
// then identified.
Outcome Rec::dict_version(PyObject* dict) {
  if (std::ranges::find(scratch_.dicts_seen, dict) != scratch_.dicts_seen.end()) return kOk;
  scratch_.dicts_seen.push_back(dict);
  TARN_STEP(identify(dict));
  counters().add(Counter::SnapshotDicts);
  std::vector<PyObject*>& items = scratch_.gathered;
  gather_shown(dict, next_dict_item, items);
  TARN_STEP(push(Guard::addresses(GuardKind::DictItems, dict, items, guards.payload)));
  // `items` is reused by any step below: the keys are read from the dict itself.
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (next_dict_item(dict, pos, key, value)) TARN_STEP(identify(key));
  return kOk;
}

Outcome Rec::members_guard(PyObject* set) {
  // scratch_.gathered is reused, so the guard must take the addresses before any later gather.
  gather_shown(set, next_set_member, scratch_.gathered);
  return push(Guard::addresses(GuardKind::SetMembers, set, scratch_.gathered, guards.payload));
}

Outcome Rec::set_guard(PyObject* set) {
  TARN_STEP(identify(set));  // its type only: a set's content is no content guard of its own
  return members_guard(set);
}

Outcome Rec::list_guard(PyObject* list) {
  TARN_STEP(identify(list));
  auto* l = reinterpret_cast<PyListObject*>(list);
  // The span covers the list's current size; the guard pins those item addresses.
  const std::span<PyObject* const> items{l->ob_item, static_cast<std::size_t>(Py_SIZE(l))};
  return push(Guard::addresses(GuardKind::ListItems, list, items, guards.payload));
}

Outcome Rec::tuple_items(PyObject* tuple) {
  // Settled after its item guard, so later calls for the same tuple, and identify on it, add
  // nothing.
  if (tuple == nullptr || immortal(tuple) || settled(tuple)) return kOk;
  const std::span<PyObject* const> items{&PyTuple_GET_ITEM(tuple, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(tuple))};
  TARN_STEP(push(Guard::addresses(GuardKind::TupleItems, tuple, items, guards.payload)));
  settle(tuple);
  return kOk;
}

// Memoized per function and name. The function is identified, then the func_globals and
// func_builtins words are guarded and searched in that order. A miss in the globals is itself
// guarded by dict_entry, so a global defined later to shadow a builtin fails the guards. A null
// namespace or a name in neither refuses.
Outcome Rec::global(PyObject* function, PyObject* name, PyObject*& value) {
  for (const Scratch::GlobalSeen& seen : scratch_.globals_seen) {
    if (seen.owner == function && seen.name == name) {
      value = seen.value;
      return kOk;
    }
  }
  PyFunctionObject* f = as_function(function);
  TARN_STEP(identify(function));
  for (PyObject* const* namespace_slot : {&f->func_globals, &f->func_builtins}) {
    TARN_STEP(word(namespace_slot));
    if (*namespace_slot == nullptr) return refuse("dict with non-str keys");
    TARN_STEP(dict_item(*namespace_slot, name, value));
    if (value != nullptr) break;
  }
  if (value == nullptr) return refuse("global not found");
  scratch_.globals_seen.push_back({function, name, value});
  return kOk;
}

// Memoized per function and index. The closure pointer is guarded, the closure tuple identified
// (which pins its item addresses), the item must be a cell, and the cell's content word is
// guarded. An empty cell refuses.
Outcome Rec::cell(PyObject* function, std::size_t index, PyObject*& contents) {
  for (const Scratch::CellSeen& seen : scratch_.cells_seen) {
    if (seen.function == function && seen.index == index) {
      contents = seen.contents;
      return kOk;
    }
  }
  PyFunctionObject* f = as_function(function);
  TARN_STEP(word(&f->func_closure));
  PyObject* closure = f->func_closure;
  if (closure == nullptr || !PyTuple_CheckExact(closure) ||
      static_cast<std::size_t>(PyTuple_GET_SIZE(closure)) <= index) {
    return refuse("closure shape");
  }
  TARN_STEP(identify(closure));
  PyObject* item = PyTuple_GET_ITEM(closure, static_cast<Py_ssize_t>(index));
  if (Py_TYPE(item) != CELL_TYPE) return refuse("not a cell");
  TARN_STEP(identify(item));
  TARN_STEP(word(&reinterpret_cast<PyCellObject*>(item)->ob_ref));
  contents = PyCell_GET(item);
  if (contents == nullptr) return refuse("empty cell");
  scratch_.cells_seen.push_back({function, index, contents});
  return kOk;
}

Outcome Rec::code_name(PyObject* function, std::size_t index, PyObject*& name) {
  // The code's own names tuple (what reading `co_names` gives, without the attribute lookup).
  PyObject* code = as_function(function)->func_code;
  PyObject* names = PyCode_Check(code) ? reinterpret_cast<PyCodeObject*>(code)->co_names : nullptr;
  if (names == nullptr || !PyTuple_CheckExact(names) || index >= static_cast<std::size_t>(PyTuple_GET_SIZE(names))) {
    return refuse("code names");
  }
  name = PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(index));  // kept alive by the code
  if (!PyUnicode_CheckExact(name)) return refuse("code names");
  return kOk;
}

// Memoized per function. The function must be an exact Python function with the canonical
// vectorcall, both guarded, and its code pointer is guarded too. A live slot in the verdict table
// with a verdict gives a weak_target guard on the code, while a live slot without one refuses.
// With no slot, a weak reference with the release callback is queued for audit and the outcome is
// AuditPending.
Outcome Rec::verdict(PyObject* function, SharedVerdict& verdict) {
  for (const auto& [seen, known] : scratch_.verdicts_seen) {
    if (seen == function) {
      verdict = known;
      return kOk;
    }
  }
  if (!Py_IS_TYPE(function, &PyFunction_Type)) return refuse("not a Python function");
  PyFunctionObject* f = as_function(function);
  TARN_STEP(identify(function));
  TARN_STEP(word(function_vectorcall_slot(function)));
  if (function_vectorcall(function) != canon_.function_vectorcall) return refuse("custom function vectorcall");
  TARN_STEP(word(&f->func_code));
  PyObject* code = f->func_code;

  Ref weakref;  // set when the code has a live slot
  {
    // The table lock is held only for the lookup; guards are pushed after it is released.
    auto table = verdict_table().lock();
    if (const VerdictSlot* slot = table->live_slot(code)) {
      verdict = slot->verdict;
      weakref = Ref::incref(slot->weakref.get());
    }
  }
  if (weakref) {
    if (!verdict) return refuse("uncertified code");
    TARN_STEP(push(Guard::weak_target(code, std::move(weakref))));
    scratch_.verdicts_seen.emplace_back(function, verdict);
    return kOk;
  }
  PyObject* queued = PyWeakref_NewRef(code, canon_.code_released_callback);
  if (queued == nullptr) {
    PyErr_Clear();
    return refuse("code without weak references");
  }
  PyObject_GC_UnTrack(queued);
  audit_queue_.push_back(Ref::steal(queued));
  return Outcome::AuditPending;
}

// Resolves obj.name as generic attribute lookup would. Object-typed member slots are read with
// their word guarded, property getters and Python __get__ descriptors are followed as recipes,
// tuplegetter fields are indexed, and plain class attributes are looked up through the instance.
// Other descriptors refuse.
Outcome Rec::attr(PyObject* obj, PyObject* name, AttrValue& value) {
  PyTypeObject* type;
  TypeInfo info;
  TARN_STEP(type_of(obj, type));
  TARN_STEP(type_guard(type, info));
  if (!info.generic_lookup) return refuse("custom attribute access");
  PyObject* d = type_lookup(type, name);  // borrowed, kept by the guarded class
  if (d == nullptr) {
    if (!info.has_instance_dict) return refuse("missing attribute");
    return instance_value(obj, name, nullptr, info, value);
  }
  settle(d);
  PyTypeObject* dtype;
  TypeInfo dinfo;
  TARN_STEP(type_of(d, dtype));
  TARN_STEP(type_guard(dtype, dinfo));
  if (dtype == &PyMemberDescr_Type) {
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    const bool object_member = member->type == _Py_T_OBJECT || member->type == Py_T_OBJECT_EX;
    // The descriptor must belong to a base of the object's type, or the offset would not address
    // this object.
    if (!object_member || (member->flags & (Py_AUDIT_READ | Py_RELATIVE_OFFSET)) != 0 ||
        !PyType_IsSubtype(type, PyDescr_TYPE(d))) {
      return refuse("unsupported member");
    }
    auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + member->offset);
    TARN_STEP(word(slot));
    // An unset _Py_T_OBJECT slot reads as None, while an unset Py_T_OBJECT_EX slot is refused.
    if (*slot == nullptr && member->type != _Py_T_OBJECT) return refuse("unset slot");
    value = AttrValue::of(*slot != nullptr ? *slot : Py_None);
    return kOk;
  }
  if (dtype == &PyProperty_Type) {
    auto** getter_slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(d) + canon_.property_fget_offset);
    TARN_STEP(word(getter_slot));
    if (*getter_slot == nullptr) return refuse("property without getter");
    return nested_getter(*getter_slot, obj, value);
  }
  if (dtype == canon_.tuplegetter_type) {
    const Py_ssize_t index = tuplegetter_index(d);
    // The index must fall inside the tuple; the item addresses are then pinned by tuple_items.
    if (index < 0 || !PyTuple_Check(obj) || index >= PyTuple_GET_SIZE(obj)) return refuse("tuple getter out of range");
    TARN_STEP(tuple_items(obj));
    value = AttrValue::of(PyTuple_GET_ITEM(obj, index));
    return kOk;
  }
  if (dtype->tp_descr_get != nullptr && dtype->tp_descr_get == canon_.slot_descr_get) {
    PyObject* get = type_lookup(dtype, interned_name<"__get__">());  // borrowed
    if (get == nullptr) return refuse("descriptor without __get__");
    settle(get);
    SharedVerdict found;
    TARN_STEP(verdict(get, found));
    if (!enter_level()) return refuse("graph too deep");
    ++frames;  // `__get__`
    // BitGet is accepted only as a non-data descriptor on a type without an instance dict, and
    // EnumProperty only as a data descriptor.
    if (found->kind == VerdictKind::BitGet && dtype->tp_descr_set == nullptr && !info.has_instance_dict) {
      TARN_STEP(rich_bit_get(d, obj, value));
    } else if (found->kind == VerdictKind::EnumProperty && dtype->tp_descr_set != nullptr) {
      // An enum property: its getter, followed one level down.
      AttrValue getter;
      TARN_STEP(attr(d, interned_name<"fget">(), getter));
      if (getter.kind != AttrValue::Kind::Object) return refuse("enum property getter");
      if (getter.object == Py_None) return refuse("enum property without getter");
      TARN_STEP(nested_getter(getter.object, obj, value));
    } else {
      return refuse("unsupported descriptor");
    }
    --depth;
    return kOk;
  }
  // A class attribute that is no descriptor may still be shadowed by the instance dict, which
  // instance_value checks.
  if (dtype->tp_descr_get == nullptr && dtype->tp_descr_set == nullptr) {
    return instance_value(obj, name, d, info, value);
  }
  if (dtype->tp_descr_set == nullptr) return refuse("attribute is a method or other descriptor");
  return refuse("unsupported data descriptor");
}

// Without an instance dict the class attribute is the value, and it is settled since the guarded
// class holds it. Otherwise the instance dict must be safe to search, the value found is pinned by
// identity with an attr guard, and a class attribute that comes back is settled.
Outcome Rec::instance_value(PyObject* obj, PyObject* name, PyObject* class_attribute, const TypeInfo& info,
                            AttrValue& value) {
  if (!info.has_instance_dict) {
    settle(class_attribute);
    value = AttrValue::of(class_attribute);
    return kOk;
  }
  if (!instance_dict_safe(obj)) return refuse("instance dict has non-str keys");
  const Ref held = generic_attr(obj, name);
  PyObject* found = held.get();
  // The value is held by the instance dict or the class; only its identity is kept. A value that
  // nothing else holds could not be followed safely once released.
  if (found == nullptr || (Py_REFCNT(found) <= 1 && !immortal(found))) return refuse("missing attribute");
  if (found == class_attribute) settle(class_attribute);
  TARN_STEP(push(Guard::attr(obj, name, found)));
  value = AttrValue::of(found);
  return kOk;
}

// The name must resolve on the type to a Python function. With an instance dict, bound_to must
// confirm that no instance attribute shadows it, and a BoundMethod guard keeps it that way.
Outcome Rec::method(PyObject* obj, PyObject* name, PyObject*& function) {
  PyTypeObject* type;
  TypeInfo info;
  TARN_STEP(type_of(obj, type));
  TARN_STEP(type_guard(type, info));
  if (!info.generic_lookup) return refuse("custom attribute access");
  PyObject* found = type_lookup(type, name);  // borrowed
  if (found == nullptr || !Py_IS_TYPE(found, &PyFunction_Type)) return refuse("method is not a function");
  settle(found);
  if (info.has_instance_dict) {
    if (!instance_dict_safe(obj)) return refuse("instance dict has non-str keys");
    if (!bound_to(obj, name, found)) return refuse("method shadowed by instance attribute");
    TARN_STEP(push(Guard(GuardKind::BoundMethod, obj, address(name), address(found))));
  }
  function = found;
  return kOk;
}

// Follows a getter one level down and counts its call. AttrGetter reads the code name at `first`;
// TextPlain takes the single part of a `_text` list, guarded by list_guard; Fields fixes the text
// by its recipe's guards and leaves nothing to follow.
Outcome Rec::nested_getter(PyObject* getter, PyObject* obj, AttrValue& value) {
  if (!enter_level()) return refuse("graph too deep");
  SharedVerdict found;
  TARN_STEP(verdict(getter, found));
  ++frames;
  switch (found->kind) {
    case VerdictKind::AttrGetter: {
      PyObject* name;
      TARN_STEP(code_name(getter, found->first, name));
      TARN_STEP(attr(obj, name, value));
      break;
    }
    case VerdictKind::TextPlain: {
      TARN_STEP(builtin_check(getter, interned_name<"len">(), canon_.builtin_len));
      AttrValue text;
      TARN_STEP(attr(obj, interned_name<"_text">(), text));
      if (text.kind != AttrValue::Kind::Object) return refuse("text parts");
      if (!PyList_CheckExact(text.object) || PyList_GET_SIZE(text.object) != 1) return refuse("text parts not joined");
      TARN_STEP(list_guard(text.object));
      value = AttrValue::of(PyList_GET_ITEM(text.object, 0));
      break;
    }
    case VerdictKind::Fields:
      // A text made of the object's fields: fixed by the guards its recipe records.
      TARN_STEP(fields(getter, *found, obj));
      value = AttrValue::determined();
      break;
    default:
      return refuse("unsupported getter");
  }
  --depth;
  return kOk;
}

// _set_attributes is read once per object, unless the cache is in state 2. The first bit found set
// in it makes _attributes guarded and moves the state to 1, after which further bits read nothing
// more. For example, with _set_attributes 0b101, bit 0b100 reads _attributes, and a later bit
// 0b001 on the same object skips that read.
Outcome Rec::rich_bit_get(PyObject* descriptor, PyObject* obj, AttrValue& value) {
  // A copy: the reads below may follow another object's bits.
  Scratch::BitCache known = scratch_.bit_cache;
  if (known.state == 2 || known.object != obj) {
    known = Scratch::BitCache{obj, 0, 0};
    TARN_STEP(int_attr(obj, interned_name<"_set_attributes">(), known.set_attributes));
  }
  std::int64_t bit;
  TARN_STEP(int_attr(descriptor, interned_name<"bit">(), bit));
  if (known.state != 1 && (bit & known.set_attributes) != 0) {
    std::int64_t attributes;  // guarded; the getter's text follows from the guards
    TARN_STEP(int_attr(obj, interned_name<"_attributes">(), attributes));
    known.state = 1;
  }
  // Written back only after every read went well, so a refusal leaves the cache as it was.
  scratch_.bit_cache = known;
  value = AttrValue::determined();
  return kOk;
}

// The value must be an exact int, identified, that fits a long long; overflow, or -1 with an error
// set, clears the error and refuses.
Outcome Rec::int_attr(PyObject* obj, PyObject* name, std::int64_t& out) {
  AttrValue value;
  TARN_STEP(attr(obj, name, value));
  if (value.kind != AttrValue::Kind::Object) return refuse("expected int");
  if (!PyLong_CheckExact(value.object)) return refuse("expected exact int");
  TARN_STEP(identify(value.object));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.object, &overflow);
  if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return refuse("int too large");
  }
  out = n;
  return kOk;
}

Outcome Rec::none_eq_safe(const AttrValue& value) {
  if (value.kind == AttrValue::Kind::Determined) return kOk;
  if (value.kind == AttrValue::Kind::Class) return refuse("comparison with a type");
  PyTypeObject* type;
  TypeInfo info;
  TARN_STEP(type_of(value.object, type));
  TARN_STEP(type_guard(type, info));
  // plain_compare holds when the type's tp_richcompare is among the canonical plain ones.
  if (!info.plain_compare) return refuse("custom __eq__");
  return kOk;
}

// Vets one value yielded by a __rich_repr__. A non-tuple must have a plain __class__ and its repr
// is followed. A tuple must be exact and not empty: one item is followed as it stands; (None, v)
// follows v; otherwise the key must be an exact str, and a third item must be None, with v
// compared against it and so vetted by none_eq_safe.
Outcome Rec::single_item(const AttrValue& value) {
  if (value.kind == AttrValue::Kind::Determined) return kOk;
  if (value.kind == AttrValue::Kind::Class) return refuse("yielded a type");
  PyObject* item = value.object;
  if (!PyTuple_Check(item)) {
    PyTypeObject* type;
    TARN_STEP(class_of(item, type));
    return repr_dep(item);
  }
  if (!PyTuple_CheckExact(item)) return refuse("tuple subclass item");
  TARN_STEP(tuple_items(item));
  const Py_ssize_t n = PyTuple_GET_SIZE(item);
  if (n == 0) return refuse("empty tuple item");
  if (n == 1) return repr_dep(PyTuple_GET_ITEM(item, 0));
  PyObject* key = PyTuple_GET_ITEM(item, 0);
  PyObject* shown = PyTuple_GET_ITEM(item, 1);
  if (key == Py_None) return repr_dep(shown);
  if (!PyUnicode_CheckExact(key)) return refuse("non-str key");
  TARN_STEP(identify(key));
  if (n == 2) return repr_dep(shown);
  if (PyTuple_GET_ITEM(item, 2) != Py_None) return refuse("non-None default");
  TARN_STEP(none_eq_safe(AttrValue::of(shown)));
  return repr_dep(shown);
}

}  // namespace tarn::repr_reuse
