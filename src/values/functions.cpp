/*
 * Module functions over the native encoder. _native_dump_msgpack encodes one value with
 * NativeMsgpackEncoder, without budget or interning, and returns the bytes.
 * _count_plain_containers walks exact lists and dicts up to a caller-given limit.
 * _native_encode_in_progress reports whether this thread is inside a native encode. Each body runs
 * inside guard, and the PyMethodDef entries at the end expose the three functions.
 */
#include <array>

#include <boost/container/small_vector.hpp>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "values/encoder.hpp"

namespace tarn {
namespace {

// Only the exact types count; subclasses of list or dict are not plain containers.
bool plain_container(PyObject* o) noexcept { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

PyObject* native_dump_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    // The trailing 1 makes only `value` required, so lightweight_repr defaults to False as the
    // docstring signature shows.
    const auto a = parse_args("_native_dump_msgpack", args, nargs, kwnames, std::array{"value", "lightweight_repr"}, 1);
    const bool lightweight = bool_arg("_native_dump_msgpack", "lightweight_repr", a[1], false);
    auto state = serializer_state();
    ByteBuf buffer;
    {
      // Without budget or interning.
      NativeMsgpackEncoder encoder(*state, lightweight ? kLightweightRepr : 0);
      // On failure the encoder's error becomes the current Python exception and is thrown, so no
      // bytes object is built.
      if (!encoder.encode_value(a[0], buffer).ok) {
        encoder.take_error().into_pyerr();
        throw_py_error();
      }
    }
    // The encoder ended with its inner block; the buffer outlives it and is copied into a new
    // bytes object.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<Py_ssize_t>(buffer.size()));
  });
}

// Exact lists and dicts reachable through exact lists and dict values, counting repeats, up to
// `limit` (0 counts as 1). Runs no Python code and walks borrowed pointers.
std::size_t count_plain_containers(PyObject* value, std::size_t limit) noexcept {
  if (!plain_container(value)) return 0;
  // A limit of 0 or 1 is met by the root itself, so the walk is skipped.
  if (limit <= 1) return 1;
  // Containers still to visit; the count does not depend on the order.
  boost::container::small_vector<PyObject*, 32> waiting{value};
  std::size_t counted = 1;
  // Returns true once the limit is reached, which makes the caller return `limit` at once; e.g.
  // limit 3 and [[], {}, []] stops after {} with 3, not 4.
  const auto visit = [&](PyObject* item) {
    if (!plain_container(item)) return false;
    waiting.push_back(item);
    return ++counted >= limit;
  };
  while (!waiting.empty()) {
    PyObject* const c = waiting.back();
    waiting.pop_back();
    if (PyList_CheckExact(c)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) {
        if (visit(PyList_GET_ITEM(c, i))) return limit;
      }
      continue;
    }
    // Anything popped that is not a list is an exact dict; only its values are visited, since keys
    // cannot be lists or dicts.
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    while (PyDict_Next(c, &pos, &k, &v)) {
      if (visit(v)) return limit;
    }
  }
  return counted;
}

PyObject* count_plain_containers_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    const auto a = parse_args("_count_plain_containers", args, nargs, kwnames, std::array{"value", "limit"}, 2);
    // Checking for int first gives a TypeError naming the type; PyLong_AsSize_t still rejects
    // negative or oversized ints.
    if (!PyLong_Check(a[1])) {
      throw_py_error(PyExc_TypeError, "_count_plain_containers() argument 'limit' must be int, not %.200s",
                     Py_TYPE(a[1])->tp_name);
    }
    const std::size_t limit = PyLong_AsSize_t(a[1]);
    // -1 with an error set is a failure; -1 alone is the legitimate maximum size_t.
    if (limit == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_py_error();
    return PyLong_FromSize_t(count_plain_containers(a[0], limit));
  });
}

PyObject* native_encode_in_progress(PyObject*, PyObject*) {
  // Any nonzero count of native encodes on this thread reads as True.
  return guard([&]() -> PyObject* { return PyBool_FromLong(native_encodes_in_progress() != 0); });
}

}  // namespace

// The docstring's first line, ending in "--", is CPython's text-signature form, which
// introspection reads.
PyMethodDef kNativeDumpMsgpackDef = {
    "_native_dump_msgpack", TARN_FASTCALL(native_dump_msgpack), kFast,
    "_native_dump_msgpack($module, /, value, lightweight_repr=False)\n--\n\n"
    "Encode `value` with the native serializer used for traced frames.\n"
    "Exposed so tests can compare it with `tarn.serialize.dump_msgpack`."};

PyMethodDef kCountPlainContainersDef = {
    "_count_plain_containers", TARN_FASTCALL(count_plain_containers_fn), kFast,
    "_count_plain_containers($module, /, value, limit)\n--\n\n"
    "Exact lists and dicts reachable from `value` through exact lists and\n"
    "dict values, counting repeats, stopping at `limit`. Runs no Python\n"
    "code. `tarn.serialize` uses it to skip replaying the shared-reference\n"
    "rule for values too small to start tracking, once per Python-backend\n"
    "frame, so it walks borrowed pointers without touching refcounts."};

PyMethodDef kNativeEncodeInProgressDef = {
    "_native_encode_in_progress", native_encode_in_progress, METH_NOARGS,
    "_native_encode_in_progress($module, /)\n--\n\n"
    "Whether this thread is inside a native encode (see the Django query\n"
    "guard in `tarn.serialize`)."};

}  // namespace tarn
