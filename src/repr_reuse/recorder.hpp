// The recorder: follows, without running any Python code of the object, everything the
// interpreter's repr of an object reads, and turns each fact the text depends on into a guard.
//
// Exact builtin values are followed natively; objects whose class has a certified `__repr__`
// through their verdict's recipe (recipes.cpp); anything else is refused with a fixed reason. The
// answer is the guard list, a refusal, or the news that a code object waits for the classifier.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "repr_reuse/guards.hpp"
#include "repr_reuse/verdicts.hpp"

// Runs a step and passes on anything but Ok at once.
#define TARN_STEP(step)                                               \
  do {                                                                \
    const ::tarn::repr_reuse::Outcome step_outcome_ = (step);         \
    if (step_outcome_ != ::tarn::repr_reuse::Outcome::Ok) return step_outcome_; \
  } while (0)

namespace tarn::repr_reuse {

struct Canon;

// One byte: how a step ended.
enum class Outcome : std::uint8_t {
  Refused = 0,       // `Rec::reason` says why
  AuditPending = 1,  // a code object was queued for the classifier
  Ok = 2,
};
inline constexpr Outcome kOk = Outcome::Ok;

// Most guards one recording keeps, and the nesting level at which it gives up.
inline constexpr std::size_t kMaxGuards = 65536;
inline constexpr std::uint32_t kDepthLimit = 41;
// Ints of this many bits or more are never followed (their text is long and slow to make).
inline constexpr std::int64_t kHugeIntBits = 2001;
// `TypeInfo` entries a cache keeps before it empties the table.
inline constexpr std::size_t kMaxTypeInfos = 16384;

// Facts about a class that the steps consult.
struct TypeInfo {
  std::uint32_t version_tag = 0;
  bool class_dicts_str_keyed = false;  // MRO dicts of heap types are exact dicts with str keys
  bool generic_lookup = false;         // tp_getattro is the generic lookup
  bool plain_class = false;            // `__class__` is object's own descriptor
  bool has_instance_dict = false;
  bool plain_compare = false;  // tp_richcompare is one of the builtins' plain comparisons
  bool names_as_type = false;  // a metaclass through which classes' names read as through `type`
};

using TypeInfoTable = boost::unordered_flat_map<std::uintptr_t, TypeInfo, PtrHash>;

// What an attribute step found.
struct AttrValue {
  enum class Kind : std::uint8_t { Object, Class, Determined };
  Kind kind = Kind::Determined;
  PyObject* object = nullptr;  // borrowed: the value (Object) or the class (Class)

  static AttrValue of(PyObject* value) noexcept { return {Kind::Object, value}; }
  static AttrValue of_class(PyTypeObject* type) noexcept { return {Kind::Class, reinterpret_cast<PyObject*>(type)}; }
  static AttrValue determined() noexcept { return {Kind::Determined, nullptr}; }
};

// Per-recording state, kept by the thread's cache and emptied before each recording. Every
// pointer is borrowed from the object graph being followed, which no Python code changes while
// the recording runs.
struct Scratch {
  struct GlobalSeen {
    PyObject* owner;  // the function, or the `_thread` module's dict
    PyObject* name;
    PyObject* value;
  };
  struct CellSeen {
    PyObject* function;
    std::size_t index;
    PyObject* contents;
  };
  // What a style's bit getters read of one object: its set-attributes word (its attributes word
  // is only guarded: the text the getter gives is determined by the guards).
  struct BitCache {
    PyObject* object = nullptr;
    std::int64_t set_attributes = 0;
    std::uint8_t state = 2;  // 0: only the set-attributes word guarded, 1: both, 2: empty
  };

  TypeInfoTable guarded_types;  // the classes guarded so far, with their facts
  // What following an object's repr found: the levels below it, and the Python frames its repr
  // starts (each time it is shown again, it starts them again).
  struct Subtree {
    std::uint32_t height;
    std::uint64_t frames;
  };
  boost::unordered_flat_map<std::uintptr_t, Subtree, PtrHash> subtrees;
  boost::unordered_flat_set<std::uintptr_t, PtrHash> type_checked;
  boost::unordered_flat_set<std::uintptr_t, PtrHash> classes_read;  // objects whose class word is guarded
  boost::unordered_flat_set<std::uintptr_t, PtrHash> settled;
  std::vector<std::pair<PyObject*, SharedVerdict>> verdicts_seen;
  std::vector<GlobalSeen> globals_seen;
  std::vector<CellSeen> cells_seen;
  std::vector<PyObject*> dicts_seen;
  std::vector<std::pair<PyObject*, PyObject*>> active_recursion_guards;  // (guard set, object)
  std::vector<PyObject*> sets_seen;
  BitCache bit_cache;
  std::vector<PyObject*> gathered;  // a container's items while its guard is made

  void reset() noexcept;
};

// One recording. The caller holds the interpreter lock, has the collector switched off and has
// emptied `scratch`; nothing here runs Python code of the objects followed.
class Rec {
 public:
  // `guards` (empty) receives the guards.
  Rec(const Canon& canon, TypeInfoTable& type_infos, std::vector<Ref>& audit_queue, Scratch& scratch,
      GuardSet& guards) noexcept
      : guards(guards), canon_(canon), type_infos_(type_infos), audit_queue_(audit_queue), scratch_(scratch) {}

  GuardSet& guards;  // in recording order
  const char* reason = "";    // set with a refusal (a static text)
  std::uint32_t depth = 0;
  std::uint32_t reach = 0;  // the deepest level reached so far
  // The Python frames the real repr starts or resumes, as the interpreter counts them: one per
  // Python function it calls (a repr, a wrapper, a getter, a method, a descriptor's `__get__`), and
  // for a generator one to make it and one per value it yields and at its end.
  std::uint64_t frames = 0;

  // Follows the repr of `obj`.
  Outcome repr_dep(PyObject* obj);

  // The steps (borrowed arguments and results).
  Outcome identify(PyObject* obj);
  Outcome type_of(PyObject* obj, PyTypeObject*& type);
  Outcome type_guard(PyTypeObject* type, TypeInfo& info);
  // The class, guarded, and the names its repr reads (its name, qualified name and module).
  Outcome type_names(PyTypeObject* type);
  // What reading `cls.__name__` (or `cls.__qualname__`) depends on: the class, and its metaclass,
  // which must read names as `type` does; the name read is an exact str.
  Outcome type_name(PyTypeObject* cls, bool qualified = false);
  Outcome class_of(PyObject* obj, PyTypeObject*& type);
  Outcome dict_item(PyObject* dict, PyObject* key, PyObject*& value);  // value NULL: absent
  Outcome dict_version(PyObject* dict);
  Outcome list_guard(PyObject* list);
  Outcome set_guard(PyObject* set);
  Outcome tuple_items(PyObject* tuple);
  Outcome global(PyObject* function, PyObject* name, PyObject*& value);
  Outcome cell(PyObject* function, std::size_t index, PyObject*& contents);
  Outcome code_name(PyObject* function, std::size_t index, PyObject*& name);
  Outcome verdict(PyObject* function, SharedVerdict& verdict);
  Outcome attr(PyObject* obj, PyObject* name, AttrValue& value);
  Outcome instance_value(PyObject* obj, PyObject* name, PyObject* class_attribute, const TypeInfo& info,
                         AttrValue& value);
  Outcome method(PyObject* obj, PyObject* name, PyObject*& function);
  // The getter followed one level down.
  Outcome nested_getter(PyObject* getter, PyObject* obj, AttrValue& value);
  Outcome rich_bit_get(PyObject* descriptor, PyObject* obj, AttrValue& value);
  // The attribute, an exact int that fits 64 bits.
  Outcome int_attr(PyObject* obj, PyObject* name, std::int64_t& out);
  Outcome none_eq_safe(const AttrValue& value);
  Outcome single_item(const AttrValue& value);

  // The recipe interpreter (recipes.cpp).
  Outcome repr_function(PyObject* function, PyObject* obj);

 private:
  Outcome refuse(const char* why) noexcept {
    reason = why;
    return Outcome::Refused;
  }
  Outcome push(Guard&& guard);
  // A Word guard on the pointer-sized slot at `at`, expecting what it holds now.
  Outcome word(const void* at);
  // One level more for a getter, descriptor or nested repr; false past the limit (refused).
  bool enter_level() noexcept;

  struct ContainerArm;
  static const ContainerArm kContainerArms[];

  Outcome follow(PyObject* obj, PyTypeObject* type);
  // A SetMembers guard on a set or frozenset.
  Outcome members_guard(PyObject* set);
  bool settled(PyObject* obj) const noexcept { return scratch_.settled.contains(reinterpret_cast<std::uintptr_t>(obj)); }
  void settle(PyObject* obj) { scratch_.settled.insert(reinterpret_cast<std::uintptr_t>(obj)); }
  Outcome huge_int_check(PyObject* value);
  TypeInfo compute_type_info(PyTypeObject* type) const;

  // Recipes (recipes.cpp).
  Outcome builtin_check(PyObject* function, PyObject* name, PyObject* expected);
  Outcome fields(PyObject* function, const Verdict& verdict, PyObject* obj);
  Outcome render(const AttrValue& value, std::uint8_t mode);
  Outcome recursion_guarded(PyObject* function, const Verdict& verdict, PyObject* obj);
  Outcome thread_module_ident(PyObject* function);
  Outcome tuple_format(PyObject* function, const Verdict& verdict, PyObject* obj);
  Outcome context_repr(PyObject* function, PyObject* obj);
  Outcome name_repr(PyObject* function, PyObject* obj);
  Outcome rich_repr(PyObject* function, PyObject* obj);
  Outcome checked_value(PyObject* obj, PyObject* name, bool compared_with_none = false);

  const Canon& canon_;
  TypeInfoTable& type_infos_;
  std::vector<Ref>& audit_queue_;
  Scratch& scratch_;
};

// The class's MRO is an exact tuple and every heap type in it has an exact dict with str keys
// (static types are not looked at): looking a name up through the class runs no Python code.
bool class_dicts_str_keyed(PyTypeObject* type) noexcept;

}  // namespace tarn::repr_reuse
