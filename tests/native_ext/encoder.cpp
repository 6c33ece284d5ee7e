// Test-only access to encoder features without a Python surface of their own: the byte budget
// and the repr memo.
#include <Python.h>

#include <array>
#include <optional>

#include "binding/args.hpp"
#include "binding/guard.hpp"
#include "values/encoder.hpp"

namespace {

// Turns the optional lightweight_repr argument into the encoder's flag bits: kLightweightRepr when
// it is true, no flags otherwise, with false passed to bool_arg as the value for an absent
// argument.
std::uint8_t flags_of(PyObject* lightweight) {
  return tarn::bool_arg("encode", "lightweight_repr", lightweight, false) ? tarn::kLightweightRepr : 0;
}

// Copies the whole buffer into a new bytes object; a null result means a Python error is set, so
// callers wrap it in check.
PyObject* result_bytes(const tarn::ByteBuf& buffer) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                   static_cast<Py_ssize_t>(buffer.size()));
}

// encode_with_budget(value, budget, lightweight_repr=False) -> (bytes, truncated)
PyObject* encode_with_budget(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    // value and budget are required; a[2] may be absent, which flags_of handles.
    const auto a = tarn::parse_args("encode_with_budget", args, nargs, kwnames,
                                    std::array{"value", "budget", "lightweight_repr"}, 2);
    // PyLong_AsUnsignedLongLong signals failure (a negative or non-int budget) by setting an
    // error, and the all-ones value it returns then is also a valid budget, so only PyErr_Occurred
    // can tell them apart.
    const unsigned long long budget = PyLong_AsUnsignedLongLong(a[1]);
    if (PyErr_Occurred()) tarn::throw_py_error();
    auto state = tarn::serializer_state();
    tarn::ByteBuf buffer;
    // Something already in the buffer: budgets count from where the value starts.
    buffer.append("\xc0", 1);
    tarn::NativeMsgpackEncoder encoder(*state, flags_of(a[2]));
    encoder.set_budget(budget);
    const tarn::EncodeResult r = encoder.encode_value(a[0], buffer);
    // A failed encode leaves its error in the encoder; it is moved into the Python error state
    // before throwing so the caller sees the real cause.
    if (!r.ok) {
      encoder.take_error().into_pyerr();
      tarn::throw_py_error();
    }
    // Skips the one prefix byte so the result holds only the value's own encoding: a value of 5
    // bytes leaves a buffer of 6, and the bytes object gets 5.
    tarn::Ref bytes = tarn::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()) + 1,
                                                            static_cast<Py_ssize_t>(buffer.size() - 1)));
    // "N" takes over the reference that release hands out, while "O" adds its own reference to
    // Py_True or Py_False.
    return Py_BuildValue("(NO)", bytes.release(), r.truncated ? Py_True : Py_False);
  });
}

// encode_values(values, lightweight_repr=False) -> (list of bytes, memo entries, memo indexed):
// every value of the list through one encoder, as a frame record's fields are.
PyObject* encode_values(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    const auto a = tarn::parse_args("encode_values", args, nargs, kwnames, std::array{"values", "lightweight_repr"}, 1);
    // A private list copy, so the borrowed items taken with PyList_GET_ITEM stay alive while the
    // encoder runs.
    tarn::Ref values = tarn::check(PySequence_List(a[0]));
    auto state = tarn::serializer_state();
    // A single encoder for the whole list, so the repr memo read at the end reflects every value
    // encoded, not just the last.
    tarn::NativeMsgpackEncoder encoder(*state, flags_of(a[1]));
    tarn::Ref out = tarn::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      // A fresh buffer per value, so each bytes object in the result holds exactly one value's
      // encoding.
      tarn::ByteBuf buffer;
      const tarn::EncodeResult r = encoder.encode_value(PyList_GET_ITEM(values.get(), i), buffer);
      if (!r.ok) {
        encoder.take_error().into_pyerr();
        tarn::throw_py_error();
      }
      tarn::Ref b = tarn::check(result_bytes(buffer));
      tarn::check_status(PyList_Append(out.get(), b.get()));
    }
    // "O" adds a reference to out, and the Ref still drops its own at scope exit, so the tuple
    // ends up owning the list.
    return Py_BuildValue("(OnO)", out.get(), static_cast<Py_ssize_t>(encoder.repr_memo().size()),
                         encoder.repr_memo().indexed() ? Py_True : Py_False);
  });
}

// unsupported_leaf_mark(value) -> whether encoding the value set the encoder's unsupported-leaf mark
PyObject* unsupported_leaf_mark(PyObject*, PyObject* value) {
  return tarn::guard([&]() -> PyObject* {
    auto state = tarn::serializer_state();
    tarn::ByteBuf buffer;
    // A new encoder with no flags, so the mark read afterwards comes from this one value alone.
    tarn::NativeMsgpackEncoder encoder(*state, 0);
    if (!encoder.encode_value(value, buffer).ok) {
      encoder.take_error().into_pyerr();
      tarn::throw_py_error();
    }
    return PyBool_FromLong(encoder.unsupported_leaf_mark());
  });
}

// kept_class_texts(values) -> for each value, in order, whether its class's name text is kept once
// all of them went through one encoder, one value a record.
PyObject* kept_class_texts(PyObject*, PyObject* values) {
  return tarn::guard([&]() -> PyObject* {
    tarn::Ref list = tarn::check(PySequence_List(values));
    auto state = tarn::serializer_state();
    tarn::NativeMsgpackEncoder encoder(*state, 0);
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      tarn::ByteBuf buffer;
      if (!encoder.encode_value(PyList_GET_ITEM(list.get(), i), buffer).ok) {
        encoder.take_error().into_pyerr();
        tarn::throw_py_error();
      }
      // Ends each value's record as a frame record would, so the lookups below show only the class
      // texts that outlive a record.
      encoder.release_record_state();
    }
    tarn::Ref out = tarn::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The check runs after every value has gone through, so a text kept by an early value but
      // gone by the end reads as not kept.
      const bool kept = encoder.class_texts().find(Py_TYPE(PyList_GET_ITEM(list.get(), i))) != nullptr;
      // PyList_SET_ITEM steals a reference, hence Py_NewRef; every slot PyList_New left empty is
      // filled before the list is returned.
      PyList_SET_ITEM(out.get(), i, Py_NewRef(kept ? Py_True : Py_False));
    }
    return out.release();
  });
}

// class_text_set(cls) -> the set of the class name texts a class's text is kept in
PyObject* class_text_set(PyObject*, PyObject* cls) {
  return tarn::guard([&]() -> PyObject* {
    if (!PyType_Check(cls)) {
      PyErr_SetString(PyExc_TypeError, "class_text_set takes a class");
      tarn::throw_py_error();
    }
    // The number of the set that holds this class's text, as a Python int.
    return PyLong_FromSize_t(tarn::ClassTexts::set_of(reinterpret_cast<PyTypeObject*>(cls)));
  });
}

PyObject* globals_generation(PyObject*, PyObject*) {
  return tarn::guard([&]() -> PyObject* {
    tarn::serializer_state();  // installs the watcher
    return PyLong_FromUnsignedLongLong(tarn::serialize_globals_generation());
  });
}

// Stores under IN_TARN_PROFILER seen by the watcher below while it watches.
int g_flag_writes = 0;
// Dict watcher callback: counts only modifications whose key is the very key object
// in_tarn_profiler_key returns (an identity test), and returning 0 lets every event go on.
int count_flag_writes(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) noexcept {
  if (event == PyDict_EVENT_MODIFIED && key == tarn::in_tarn_profiler_key()) ++g_flag_writes;
  return 0;
}

// profiler_flag_writes(value, lightweight_repr=False) -> how often encoding `value` stored under
// IN_TARN_PROFILER.
PyObject* profiler_flag_writes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return tarn::guard([&]() -> PyObject* {
    const auto a =
        tarn::parse_args("profiler_flag_writes", args, nargs, kwnames, std::array{"value", "lightweight_repr"}, 1);
    auto state = tarn::serializer_state();
    // Static, so the watcher is registered on the first call and reused by later ones.
    static const int watcher = PyDict_AddWatcher(count_flag_writes);
    if (watcher < 0) tarn::throw_py_error();
    PyObject* globals = state->globals.get();
    tarn::check_status(PyDict_Watch(watcher, globals));
    // Reset only after watching starts, so the count covers exactly the encode below.
    g_flag_writes = 0;
    tarn::ByteBuf buffer;
    tarn::NativeMsgpackEncoder encoder(*state, flags_of(a[1]));
    const bool ok = encoder.encode_value(a[0], buffer).ok;
    // Read before unwatching, and unwatch before raising, so a failed encode still leaves the
    // globals dict unwatched.
    const int writes = g_flag_writes;
    tarn::check_status(PyDict_Unwatch(watcher, globals));
    if (!ok) {
      encoder.take_error().into_pyerr();
      tarn::throw_py_error();
    }
    return PyLong_FromLong(writes);
  });
}

// The fastcall-with-keywords functions have a different signature from PyCFunction, so they are
// cast through void(*)(); the all-null entry ends the table.
PyMethodDef kEncoderMethods[] = {
    {"globals_generation", globals_generation, METH_NOARGS, nullptr},
    {"profiler_flag_writes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(profiler_flag_writes)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"unsupported_leaf_mark", unsupported_leaf_mark, METH_O, nullptr},
    {"kept_class_texts", kept_class_texts, METH_O, nullptr},
    {"class_text_set", class_text_set, METH_O, nullptr},
    {"encode_with_budget", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_with_budget)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"encode_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_values)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace tarn_testing {
// Returns 0 on success and -1 with a Python error set.
int add_encoder_functions(PyObject* module) { return PyModule_AddFunctions(module, kEncoderMethods); }
}  // namespace tarn_testing
