/*
 * Builds the "module.qualname" text of a frame record and tracks when a module name read from
 * globals may have gone stale. watch_module_name registers exact-dict globals with one shared dict
 * watcher, whose callback bumps g_module_names_epoch on any change to "__name__" and on any
 * whole-dict event. module_name_from_globals reads the name with a "<unknown>" fallback.
 * get_qualname joins it to co_qualname through printable_text, which returns text even when str()
 * raises.
 */
#include "frames/qualname.hpp"

#include "binding/dict_watcher.hpp"
#include "binding/guard.hpp"
#include "binding/names.hpp"

namespace tarn {
namespace {

// Set once by watch_module_name, so the callback can match the interned key by pointer before
// comparing text.
PyObject* g_name_key = nullptr;          // the interned "__name__", once watching starts

bool is_name_key(PyObject* key) noexcept {
  if (key == nullptr || !PyUnicode_Check(key)) return false;
  if (key == g_name_key) return true;
  // An equal but non-interned key still matches here; the length test rejects most other keys
  // before the string compare.
  return PyUnicode_GET_LENGTH(key) == 8 && PyUnicode_CompareWithASCIIString(key, "__name__") == 0;
}

void on_globals_event(void*, PyDict_WatchEvent event, PyObject*, PyObject* key) noexcept {
  switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
      if (!is_name_key(key)) return;
      break;
    default:
      // These events bump the epoch whatever the key, since the whole dict changed or its address
      // may be reused by other globals.
      break;  // cleared, refilled from another dict, or freed (its address may come back)
  }
  ++g_module_names_epoch;
}

}  // namespace

std::uint64_t g_module_names_epoch = 0;

bool watch_module_name(PyObject* globals) noexcept {
  // Constructed on the first call only, so every watched globals dict shares one watcher callback.
  static DictSubscriber subscriber(&on_globals_event);
  if (!PyDict_CheckExact(globals)) return false;
  // The key is cached only on success; on failure the error is cleared and false tells the caller
  // to look the name up each time.
  if (g_name_key == nullptr && (g_name_key = py_name_or_null<"__name__">()) == nullptr) {
    PyErr_Clear();
    return false;
  }
  return subscriber.watch(globals, nullptr);
}

Ref module_name_from_globals(PyObject* globals) {
  if (PyObject* key = py_name_or_null<"__name__">(); key == nullptr) {
    PyErr_Clear();
  } else if (PyDict_CheckExact(globals)) {
    PyObject* found = nullptr;
    // 1 gives a new reference, 0 means absent and -1 is an error; both of the last two fall
    // through to "<unknown>".
    const int r = PyDict_GetItemRef(globals, key, &found);
    if (r > 0) return Ref::steal(found);
    if (r < 0) PyErr_Clear();
  } else {
    Ref found = Ref::steal(PyObject_GetItem(globals, key));
    if (found) return found;
    PyErr_Clear();
  }
  Ref unknown = Ref::steal(PyUnicode_FromString("<unknown>"));
  if (!unknown) {
    PyErr_Clear();
    // The function promises never to fail, so failing to build even the fallback string is a
    // panic.
    panic("could not make the <unknown> module name");
  }
  return unknown;
}

Ref get_qualname_module(PyObject* frame) {
  // A real frame hands its globals over directly, without the generic attribute lookup.
  Ref globals = PyFrame_Check(frame) ? check(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame)))
                                     : check(PyObject_GetAttr(frame, py_name<"f_globals">()));
  return module_name_from_globals(globals.get());
}

std::string printable_text(PyObject* object) {
  try {
    Ref text = check(PyObject_Str(object));
    return std::string(str_utf8(text.get(), nullptr));
  } catch (const PyErrSet&) {
    // The error goes to the unraisable hook with the object as context, then the type name is
    // tried instead.
    PyErr_WriteUnraisable(object);
  }
  try {
    Ref type_name = check(PyType_GetName(Py_TYPE(object)));
    return "<unprintable " + std::string(str_utf8(type_name.get(), nullptr)) + " object>";
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return "<unprintable object>";
  }
}

std::optional<std::string_view> exact_str_utf8(PyObject* object) noexcept {
  if (!PyUnicode_CheckExact(object)) return std::nullopt;
  try {
    // str_utf8 throws on lone surrogates; the error is cleared so the caller sees only an empty
    // optional.
    return str_utf8(object, nullptr);
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

std::string get_qualname(PyObject* frame) {
  Ref code = check(PyObject_GetAttr(frame, py_name<"f_code">()));
  Ref qualname = check(PyObject_GetAttr(code.get(), py_name<"co_qualname">()));
  Ref module = get_qualname_module(frame);
  // For example, module "pkg.mod" and qualname "C.f" give "pkg.mod.C.f".
  std::string out = printable_text(module.get());
  out += '.';
  out += printable_text(qualname.get());
  return out;
}

}  // namespace tarn
