/*
 * Converts C++ failures into Python errors and turns Python str values into UTF-8 or filesystem
 * bytes for the binding layer. A thrown PyErrSet means a Python error is already set. Panic and
 * other std::exception values become PanicException, which derives from BaseException, so `except
 * Exception` does not catch it. The string helpers raise TypeError for non-str values and report
 * conversion failures through throw_py_error.
 */
#include "binding/guard.hpp"

namespace tarn {

PyObject* panic_exception_type() noexcept {
  // Created under the interpreter lock and kept for the life of the process.
  static PyObject* type = nullptr;
  // When creation fails, type stays null, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "tarn._tarn.PanicException",
        "An internal error of the Tarn native core (never raised by a traced program).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(const char* text) noexcept {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // the creation's error is set
  PyErr_SetString(type, text);
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled, so this may only be called inside a catch block.
    throw;
  } catch (const PyErrSet&) {
    // A PyErrSet without a pending error still leaves one set, so the caller's null return is
    // never errorless.
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const Panic& e) {
    raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    // Caught before std::exception so that running out of memory becomes MemoryError rather than a
    // panic.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown panic");
  }
}

namespace {

[[noreturn]] void raise_not_str(PyObject* value, const char* what) {
  if (what == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(value)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not '%.200s'", what, Py_TYPE(value)->tp_name);
  }
  throw_py_error();
}

}  // namespace

std::string_view str_utf8(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value)) raise_not_str(value, what);
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &len);
  if (text == nullptr) throw_py_error();
  // The view points into the str's cached UTF-8 form, so it is valid only while value lives.
  return {text, static_cast<std::size_t>(len)};
}

void refuse_subinterpreters(PyObject* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
  Ref name = check(PyModule_GetNameObject(module));
  throw_py_error(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
}

std::string str_utf8_escaped(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value)) raise_not_str(value, what);
  Py_ssize_t len = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(value, &len)) return std::string(text, static_cast<std::size_t>(len));
  // Only a lone surrogate stops a str's UTF-8 form; any other failure (memory) stands.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_py_error();
  PyErr_Clear();
  Ref escaped = check(PyUnicode_AsEncodedString(value, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
}

std::string fs_path(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value)) raise_not_str(value, what);
  Ref encoded = check(PyUnicode_EncodeFSDefault(value));
  std::string path(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // Checked after encoding, on the exact bytes a path would use.
  if (path.find('\0') != std::string::npos) {
    // Every path made from it would silently stop at the NUL.
    throw_py_error(PyExc_ValueError, "%s must not contain a null character", what);
  }
  return path;
}

Ref fs_text(std::string_view bytes) {
  return check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace tarn
