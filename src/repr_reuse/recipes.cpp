// The recipe interpreter: what the text of a certified Python `__repr__` depends on, read from its
// verdict without calling it. Each read the real function would do becomes a guard, each repr it
// would embed is followed by `repr_dep`; anything off the recipe is refused.
#include <algorithm>
#include <array>

#include "repr_reuse/canon.hpp"
#include "interp/object_layout.hpp"
#include "repr_reuse/recorder.hpp"

namespace tarn::repr_reuse {
namespace {

// Lets a static type such as PyType_Type be compared, as an object, with the value a global name
// holds in builtin_check.
PyObject* as_object(PyTypeObject* type) noexcept { return reinterpret_cast<PyObject*>(type); }

// Only %r and %% directives.
bool repr_only_format(std::string_view format) noexcept {
  // Each % must be followed by r or %, and the pair is skipped so that the second % of %% is not
  // read as a new directive. For example "<%r, %%>" passes, while "%s" or a trailing lone "%"
  // fails; text with no % at all passes.
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size() || (format[i + 1] != 'r' && format[i + 1] != '%')) return false;
    ++i;
  }
  return true;
}

// The style attributes a style's `__rich_repr__` yields, in its order.
const std::array<PyObject*, 15>& style_names() {
  // Built once on first use and kept for the process; its size of 15 also sets the frame count
  // added for the style generator in rich_repr.
  static const std::array<PyObject*, 15> names = {
      interned_name<"color">(),   interned_name<"bgcolor">(), interned_name<"bold">(),       interned_name<"dim">(),
      interned_name<"italic">(),  interned_name<"underline">(), interned_name<"blink">(),    interned_name<"blink2">(),
      interned_name<"reverse">(), interned_name<"conceal">(), interned_name<"strike">(),     interned_name<"underline2">(),
      interned_name<"frame">(),   interned_name<"encircle">(), interned_name<"link">()};
  return names;
}

}  // namespace

// Dispatches on the certified verdict of the function. The level taken by enter_level is given
// back only after the chosen recipe has gone through, and frames counts the call of the repr
// function itself.
Outcome Rec::repr_function(PyObject* function, PyObject* obj) {
  if (!enter_level()) return refuse("graph too deep");
  SharedVerdict found;
  // When the function's code has no verdict yet, the outcome of verdict (an audit still pending,
  // or a refusal) is what this step returns.
  TARN_STEP(verdict(function, found));
  ++frames;
  switch (found->kind) {
    case VerdictKind::Fields:
      TARN_STEP(fields(function, *found, obj));
      break;
    case VerdictKind::GuardedByThreadModule:
    case VerdictKind::GuardedByGetIdent:
      TARN_STEP(recursion_guarded(function, *found, obj));
      break;
    case VerdictKind::TupleFormat:
      TARN_STEP(tuple_format(function, *found, obj));
      break;
    case VerdictKind::ContextRepr:
      TARN_STEP(context_repr(function, obj));
      break;
    case VerdictKind::NameRepr:
      TARN_STEP(name_repr(function, obj));
      break;
    case VerdictKind::RichRepr:
      TARN_STEP(rich_repr(function, obj));
      break;
    default:
      return refuse("not a repr");
  }
  --depth;
  return kOk;
}

// Resolves the name as the function's code would, through global (globals first, then builtins).
// It refuses unless the value is the very object expected; a null `expected` always refuses.
Outcome Rec::builtin_check(PyObject* function, PyObject* name, PyObject* expected) {
  PyObject* value;
  TARN_STEP(global(function, name, value));
  if (expected == nullptr || value != expected) return refuse("global rebound");
  return kOk;
}

// Each field is walked afresh from the object, or from its type when from_type is set, along its
// path of code-name indexes. A Class value allows only __name__ or __qualname__, after which the
// text is fixed and any further step refuses; an Object value steps through methods, __class__ or
// plain attributes. The value reached is then rendered by the field's mode.
Outcome Rec::fields(PyObject* function, const Verdict& recipe, PyObject* obj) {
  // When the recipe calls type(), the global `type` must still be the builtin.
  if (recipe.uses_type) TARN_STEP(builtin_check(function, interned_name<"type">(), as_object(&PyType_Type)));
  PyObject* const name_attr = interned_name<"__name__">();
  PyObject* const qualname_attr = interned_name<"__qualname__">();
  PyObject* const class_attr = interned_name<"__class__">();
  for (const Field& field : recipe.fields) {
    AttrValue value = AttrValue::of(obj);
    if (field.from_type) {
      PyTypeObject* type;
      TARN_STEP(type_of(obj, type));
      value = AttrValue::of_class(type);
    }
    for (const std::size_t item : field.path) {
      const bool call = (item & kCallItem) != 0;
      PyObject* name;
      // The low bits index the function's co_names; the kCallItem flag marks a call rather than a
      // plain read.
      TARN_STEP(code_name(function, item & ~kCallItem, name));
      switch (value.kind) {
        case AttrValue::Kind::Class:
          if (call || (name != name_attr && name != qualname_attr)) return refuse("unsupported type attribute");
          // type_name guards the name the class shows, so the text no longer depends on an object
          // and the value becomes Determined.
          TARN_STEP(type_name(reinterpret_cast<PyTypeObject*>(value.object), name == qualname_attr));
          value = AttrValue::determined();
          break;
        case AttrValue::Kind::Determined:
          return refuse("attribute of a str");
        case AttrValue::Kind::Object:
          if (call) {
            // obj.name(): the object's own method, followed as a getter.
            PyObject* method_function;
            TARN_STEP(method(value.object, name, method_function));
            TARN_STEP(nested_getter(method_function, value.object, value));
          } else if (name == class_attr) {
            PyTypeObject* type;
            TARN_STEP(class_of(value.object, type));
            value = AttrValue::of_class(type);
          } else {
            TARN_STEP(attr(value.object, name, value));
          }
          break;
      }
    }
    TARN_STEP(render(value, field.mode));
  }
  return kOk;
}

// Mode 2 follows the value's repr, mode 3 takes an exact str as it stands, and any other mode is
// str() of a builtin scalar: None, a bool, an exact str, float or int. A Determined value needs
// nothing more, since its text is already fixed by earlier guards.
Outcome Rec::render(const AttrValue& value, std::uint8_t mode) {
  if (value.kind == AttrValue::Kind::Determined) return kOk;
  if (mode == 2) return repr_dep(value.object);
  if (mode == 3) {
    if (value.kind == AttrValue::Kind::Class || !PyUnicode_CheckExact(value.object)) return refuse("operand not a str");
    return identify(value.object);
  }
  if (value.kind == AttrValue::Kind::Class) return refuse("str of a type");
  PyObject* shown = value.object;
  // Guards the shown object's type and, for these scalars, its content, before its type is checked
  // below.
  TARN_STEP(identify(shown));
  if (shown != Py_None && !PyBool_Check(shown) && !PyUnicode_CheckExact(shown) && !PyFloat_CheckExact(shown) &&
      !PyLong_CheckExact(shown)) {
    return refuse("str of a non-builtin");
  }
  // Checked here as well because identify returns early for immortal or already settled ints,
  // skipping its own size check.
  if (PyLong_CheckExact(shown)) return huge_int_check(shown);
  return kOk;
}

// Checks that the function's `_thread` global is the canonical module and that the module's
// get_ident is the builtin one. The lookup in the module dict is recorded in globals_seen under
// the dict as owner, so a second call in the same recording returns early.
Outcome Rec::thread_module_ident(PyObject* function) {
  PyObject* module;
  TARN_STEP(global(function, interned_name<"_thread">(), module));
  if (module != canon_.thread_module) return refuse("_thread rebound");
  PyTypeObject* module_type;
  TARN_STEP(type_of(module, module_type));
  // Only an exact module has its dict read directly; a module subclass gets a null dict and is
  // refused.
  PyObject* dict = module_type == &PyModule_Type ? PyModule_GetDict(module) : nullptr;  // borrowed
  if (dict == nullptr || !PyDict_Check(dict) || !dict_keys_str_only(dict)) return refuse("_thread module");
  PyObject* const get_ident = interned_name<"get_ident">();
  for (const Scratch::GlobalSeen& seen : scratch_.globals_seen) {
    if (seen.owner == dict && seen.name == get_ident) return kOk;
  }
  // Settled first so that identify inside dict_item adds no type guard of its own for the dict;
  // the entry guard from dict_item still pins get_ident.
  settle(dict);
  PyObject* found;
  TARN_STEP(dict_item(dict, get_ident, found));
  if (found == nullptr || found != canon_.builtin_get_ident) return refuse("get_ident rebound");
  scratch_.globals_seen.push_back({dict, get_ident, found});
  return kOk;
}

// Requires the builtins id and get_ident, the latter reached either as a global or through
// `_thread`. It then requires an exact, empty set in the first cell, kept empty by a guard on its
// used count, and follows the wrapped function from the second cell. While that runs, the set and
// object are listed as active, so repr_dep refuses if the set itself turns up among the reprs.
Outcome Rec::recursion_guarded(PyObject* function, const Verdict& recipe, PyObject* obj) {
  TARN_STEP(builtin_check(function, interned_name<"id">(), canon_.builtin_id));
  if (recipe.kind == VerdictKind::GuardedByThreadModule) {
    TARN_STEP(thread_module_ident(function));
  } else {
    TARN_STEP(builtin_check(function, interned_name<"get_ident">(), canon_.builtin_get_ident));
  }
  PyObject* running;
  TARN_STEP(cell(function, recipe.first, running));
  if (!PySet_CheckExact(running) || PySet_GET_SIZE(running) != 0) return refuse("recursive repr in progress");
  // A set already followed by repr_dep in this recording cannot also serve as a guard set.
  if (std::ranges::find(scratch_.sets_seen, running) != scratch_.sets_seen.end()) return refuse("recursion guard set repr'd");
  TARN_STEP(identify(running));
  TARN_STEP(push(Guard(GuardKind::Word, &reinterpret_cast<PySetObject*>(running)->used, 0)));
  // The same set and object already active further up the call chain is refused.
  for (const auto& [set, owner] : scratch_.active_recursion_guards) {
    if (set == running && owner == obj) return refuse("shared recursion guard");
  }
  PyObject* wrapped;
  TARN_STEP(cell(function, recipe.second, wrapped));
  // Pushed before the wrapped repr and popped after it whatever the outcome, so the list only ever
  // holds the guards of the chain in progress.
  scratch_.active_recursion_guards.emplace_back(running, obj);
  const Outcome outcome = repr_function(wrapped, obj);
  scratch_.active_recursion_guards.pop_back();
  return outcome;
}

// The class name is guarded, the format from the first cell must be an exact str holding only %r
// and %%, and the object must be a tuple. Each item's repr is then a dependency, in tuple order.
Outcome Rec::tuple_format(PyObject* function, const Verdict& recipe, PyObject* obj) {
  PyTypeObject* cls;
  TARN_STEP(class_of(obj, cls));
  TARN_STEP(type_name(cls));
  PyObject* format;
  TARN_STEP(cell(function, recipe.first, format));
  if (!PyUnicode_CheckExact(format)) return refuse("format not a str");
  TARN_STEP(identify(format));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(format, &size);
  // A str that cannot be encoded to UTF-8 raises; the error is cleared and the format refused
  // below.
  if (text == nullptr) PyErr_Clear();
  if (text == nullptr || !repr_only_format({text, static_cast<std::size_t>(size)}) || !PyTuple_Check(obj)) {
    return refuse("format");
  }
  // Pins the tuple's item addresses so that the items followed below stay the ones shown.
  TARN_STEP(tuple_items(obj));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) TARN_STEP(repr_dep(PyTuple_GET_ITEM(obj, i)));
  return kOk;
}

// Guards the type name, then requires a certified GetAll method that sees the builtin dict, and
// exact dicts in `vars` and `parent`, each guarded by version. When one dict is empty, only the
// other's repr is a dependency. When both hold entries, every key of both must be an exact str
// before the two reprs are followed, parent first. The repr of `name` ends the recipe.
Outcome Rec::context_repr(PyObject* function, PyObject* obj) {
  TARN_STEP(builtin_check(function, interned_name<"type">(), as_object(&PyType_Type)));
  PyTypeObject* type;
  TARN_STEP(type_of(obj, type));
  TARN_STEP(type_name(type));
  PyObject* get_all;
  TARN_STEP(method(obj, interned_name<"get_all">(), get_all));
  SharedVerdict found;
  TARN_STEP(verdict(get_all, found));
  if (found->kind != VerdictKind::GetAll) return refuse("get_all");
  // Counts the call of get_all.
  ++frames;
  TARN_STEP(builtin_check(get_all, interned_name<"dict">(), as_object(&PyDict_Type)));
  AttrValue vars;
  AttrValue parent;
  TARN_STEP(attr(obj, interned_name<"vars">(), vars));
  if (vars.kind != AttrValue::Kind::Object) return refuse("context vars");
  TARN_STEP(attr(obj, interned_name<"parent">(), parent));
  if (parent.kind != AttrValue::Kind::Object) return refuse("context parent");
  if (!PyDict_CheckExact(vars.object) || !PyDict_CheckExact(parent.object)) return refuse("context dicts");
  TARN_STEP(dict_version(vars.object));
  TARN_STEP(dict_version(parent.object));
  if (PyDict_GET_SIZE(vars.object) == 0) {
    TARN_STEP(repr_dep(parent.object));
  } else if (PyDict_GET_SIZE(parent.object) == 0) {
    TARN_STEP(repr_dep(vars.object));
  } else {
    for (PyObject* dict : {parent.object, vars.object}) {
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return refuse("non-str context key");
      }
    }
    TARN_STEP(repr_dep(parent.object));
    TARN_STEP(repr_dep(vars.object));
  }
  return checked_value(obj, interned_name<"name">());
}

// attr(obj, name), safe to compare with None when the code does, followed by repr_dep unless the
// value is already determined.
Outcome Rec::checked_value(PyObject* obj, PyObject* name, bool compared_with_none) {
  AttrValue value;
  TARN_STEP(attr(obj, name, value));
  if (compared_with_none) TARN_STEP(none_eq_safe(value));
  if (value.kind == AttrValue::Kind::Determined) return kOk;
  return repr_dep(value.object);
}

// Requires the builtins type and repr, follows the repr of `name`, then guards the object's type
// name.
Outcome Rec::name_repr(PyObject* function, PyObject* obj) {
  TARN_STEP(builtin_check(function, interned_name<"type">(), as_object(&PyType_Type)));
  TARN_STEP(builtin_check(function, interned_name<"repr">(), canon_.builtin_repr));
  TARN_STEP(checked_value(obj, interned_name<"name">()));
  PyTypeObject* type;
  TARN_STEP(type_of(obj, type));
  return type_name(type);
}

Outcome Rec::rich_repr(PyObject* function, PyObject* obj) {
  TARN_STEP(builtin_check(function, interned_name<"getattr">(), canon_.builtin_getattr));
  TARN_STEP(builtin_check(function, interned_name<"isinstance">(), canon_.builtin_isinstance));
  TARN_STEP(builtin_check(function, interned_name<"tuple">(), as_object(&PyTuple_Type)));
  TARN_STEP(builtin_check(function, interned_name<"len">(), canon_.builtin_len));
  TARN_STEP(builtin_check(function, interned_name<"repr">(), canon_.builtin_repr));
  PyObject* rich;
  TARN_STEP(method(obj, interned_name<"__rich_repr__">(), rich));
  // Safe to treat as a Python function: method refuses anything else.
  auto* rich_function = reinterpret_cast<PyFunctionObject*>(rich);
  // The func_dict pointer is guarded, so attaching or replacing the function's dict later fails
  // the guards.
  TARN_STEP(word(&rich_function->func_dict));
  if (rich_function->func_dict != nullptr) {
    PyObject* angular;
    TARN_STEP(dict_item(rich_function->func_dict, interned_name<"angular">(), angular));
    if (angular != nullptr && angular != Py_True && angular != Py_False) return refuse("angular");
  }
  PyTypeObject* cls;
  TARN_STEP(class_of(obj, cls));
  TARN_STEP(type_name(cls));
  SharedVerdict found;
  TARN_STEP(verdict(rich, found));
  // Six frames: the generator is made, resumed for each of its four values, and resumed once more
  // at its end.
  if (found->kind == VerdictKind::ColorRichRepr) {
    // The generator's: made, then resumed for each of its four values and at its end.
    frames += 6;
    for (PyObject* name : {interned_name<"name">(), interned_name<"type">()}) {
      AttrValue item;
      TARN_STEP(attr(obj, name, item));
      // name and type are yielded as items whose shape single_item vets.
      TARN_STEP(single_item(item));
    }
    for (PyObject* name : {interned_name<"number">(), interned_name<"triplet">()}) {
      TARN_STEP(checked_value(obj, name, true));
    }
    return kOk;
  }
  if (found->kind == VerdictKind::StyleRichRepr) {
    // The generator's: made, then resumed for each style attribute and at its end (the meta, None or
    // empty, is not yielded).
    frames += style_names().size() + 2;
    for (PyObject* name : style_names()) TARN_STEP(checked_value(obj, name, true));
    AttrValue meta;
    TARN_STEP(attr(obj, interned_name<"_meta">(), meta));
    if (meta.kind != AttrValue::Kind::Object) return refuse("style meta");
    TARN_STEP(identify(meta.object));
    // Only None or an empty bytes object is accepted; identify has already guarded its type and,
    // for bytes, its content.
    if (meta.object != Py_None && !(PyBytes_CheckExact(meta.object) && PyBytes_GET_SIZE(meta.object) == 0)) {
      return refuse("style meta");
    }
    return kOk;
  }
  return refuse("unsupported __rich_repr__");
}

}  // namespace tarn::repr_reuse
