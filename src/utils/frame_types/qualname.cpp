/*
 * Builds a frame's "module.qualname" text from its globals' __name__ and its code's co_qualname.
 * Module-name lookup and str() conversion each end in a fixed fallback text instead of an error.
 * Only the attribute reads in get_qualname and get_qualname_module raise.
 */
#include "utils/frame_types/qualname.hpp"

#include "binding/guard.hpp"
#include "binding/names.hpp"

namespace tarn {

Ref module_name_from_globals(PyObject* globals) {
  PyObject* key = nullptr;
  try {
    // If the interned key cannot be made, the error is cleared and the lookup is skipped, so the
    // answer is "<unknown>".
    key = py_name<"__name__">();
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
  if (key != nullptr) {
    if (PyDict_CheckExact(globals)) {
      PyObject* found = nullptr;
      const int r = PyDict_GetItemRef(globals, key, &found);
      if (r > 0) return Ref::steal(found);
      // A result of zero means the key is missing; a negative result clears the error so the
      // fallback runs with no pending exception.
      if (r < 0) PyErr_Clear();
    } else {
      Ref found = Ref::steal(PyObject_GetItem(globals, key));
      if (found) return found;
      PyErr_Clear();
    }
  }
  Ref unknown = Ref::steal(PyUnicode_FromString("<unknown>"));
  if (!unknown) {
    PyErr_Clear();
    // Failing to make even this string is an internal panic, not a Python error.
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
  Ref text = Ref::steal(PyObject_Str(object));
  if (text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
  }
  // Reports the str() or UTF-8 failure through the unraisable hook, which also clears it before
  // the type name is read.
  PyErr_WriteUnraisable(object);
  std::string out = "<unprintable ";
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* name = type_name ? PyUnicode_AsUTF8(type_name.get()) : nullptr;
  if (name == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  out += name;
  out += " object>";
  return out;
}

std::string get_qualname(PyObject* frame) {
  Ref code = check(PyObject_GetAttr(frame, py_name<"f_code">()));
  Ref qualname = check(PyObject_GetAttr(code.get(), py_name<"co_qualname">()));
  Ref globals = check(PyObject_GetAttr(frame, py_name<"f_globals">()));
  Ref module = module_name_from_globals(globals.get());
  std::string out = printable_text(module.get());
  out += '.';
  out += printable_text(qualname.get());
  return out;
}

}  // namespace tarn
