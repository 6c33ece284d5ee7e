/*
 * Builds the key that names a Python thread from its attributes, preferring native_id, then ident,
 * and otherwise a fixed key after printing a warning with the thread's name. id_attribute reads
 * each attribute, treats a missing one or None as absent, and raises TypeError for a value that is
 * not an integer.
 */
#include "frames/thread_id.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "binding/guard.hpp"
#include "binding/names.hpp"

namespace tarn {
namespace {

// The attribute as an unsigned 64-bit number; absent when missing or None.
std::optional<std::uint64_t> id_attribute(PyObject* thread, PyObject* name) {
  Ref value = Ref::steal(PyObject_GetAttr(thread, name));
  if (!value) {
    // Only a missing attribute counts as absent; any other failure is rethrown with its Python
    // error still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py_error();
    PyErr_Clear();
    return std::nullopt;
  }
  if (value.get() == Py_None) return std::nullopt;
  if (!PyLong_Check(value.get())) {
    throw_py_error(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                   Py_TYPE(value.get())->tp_name);
  }
  return unsigned_value(value.get());
}

}  // namespace

std::string get_thread_id(PyObject* thread) {
  const std::optional<std::uint64_t> native_id = id_attribute(thread, py_name<"native_id">());
  // Both attributes are read before either is used, so an error reading ident throws even when
  // native_id is present.
  const std::optional<std::uint64_t> ident = id_attribute(thread, py_name<"ident">());
  if (native_id) return "native_" + std::to_string(*native_id);
  if (ident) return "ident_" + std::to_string(*ident);

  Ref value = Ref::steal(PyObject_GetAttr(thread, py_name<"name">()));
  // A failed name read is dropped rather than raised, since the name only labels the warning.
  if (!value) PyErr_Clear();
  const std::string name = value ? std::string(str_utf8(value.get(), "thread name")) : "<unknown>";
  // Written through the C stream so it interleaves with the process's other native output.
  std::string line = "Tarn warning: thread has no id: " + name + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return "no_thread_id";
}

}  // namespace tarn
