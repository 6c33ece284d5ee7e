/*
 * Produces the locals dict a frame record shows. record_locals starts from a fast-locals dict, or
 * else f_locals, turning a non-dict mapping into a new dict. It then replaces a comprehension's
 * ".0" argument with its recorded form and drops "__builtins__". The `own` flag says whether the
 * dict is private: make_own copies it before the first change, so a dict the frame still uses is
 * never modified.
 */
#include "frames/record_locals.hpp"

#include "binding/guard.hpp"
#include "interp/frame_layout.hpp"
#include "binding/names.hpp"

namespace tarn {
namespace {

// A private copy before the first change of a dictionary the frame still uses.
void make_own(Ref& locals, bool& own) {
  // Once copied, later changes reuse the same private dict.
  if (own) return;
  Ref copy = Ref::steal(PyDict_Copy(locals.get()));
  if (!copy) {
    PyErr_Clear();
    panic("could not copy the locals dictionary");
  }
  locals = std::move(copy);
  own = true;
}

// A comprehension's ".0" as recorded (comprehension_argument).
void adjust_comprehension_argument(PyObject* frame, Ref& locals, bool& own) {
  PyObject* raw = nullptr;
  const int found = PyDict_GetItemRef(locals.get(), py_name<".0">(), &raw);
  if (found < 0) throw_py_error();
  // Without a ".0" key there is nothing to adjust.
  if (found == 0) return;
  Ref value = Ref::steal(raw);
  Ref code = check(PyObject_GetAttr(frame, py_name<"f_code">()));
  if (!takes_comprehension_argument(code.get())) return;
  Ref recorded = check(comprehension_argument(value.get()));
  // An iterator comes back as itself, so the frame's dict stays unchanged and uncopied.
  if (recorded.get() == value.get()) return;
  make_own(locals, own);
  check_status(PyDict_SetItem(locals.get(), py_name<".0">(), recorded.get()));
}

}  // namespace

bool takes_comprehension_argument(PyObject* code) {
  Ref co_name = check(PyObject_GetAttr(code, py_name<"co_name">()));
  if (!PyUnicode_Check(co_name.get())) return false;
  const auto named = [&](const char* n) { return PyUnicode_CompareWithASCIIString(co_name.get(), n) == 0; };
  if (!named("<genexpr>") && !named("<listcomp>") && !named("<setcomp>") && !named("<dictcomp>")) return false;
  Ref varnames = check(PyObject_GetAttr(code, py_name<"co_varnames">()));
  // -1 means the length lookup raised.
  const Py_ssize_t count = PyObject_Length(varnames.get());
  if (count < 0) throw_py_error();
  if (count == 0) return false;
  Ref first = check(PySequence_GetItem(varnames.get(), 0));
  return PyUnicode_Check(first.get()) && PyUnicode_CompareWithASCIIString(first.get(), ".0") == 0;
}

PyObject* comprehension_argument(PyObject* value) noexcept {
  // Only iterators, and async iterators that are neither iterable nor sequences, are kept as they
  // are; any other value becomes the base object repr, never its type's own __repr__.
  if (PyIter_Check(value)) return Py_NewRef(value);
  if (PyAIter_Check(value) && Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) return Py_NewRef(value);
  return PyBaseObject_Type.tp_repr(value);
}

Ref record_locals(PyObject* frame) {
  bool own = false;
  Ref locals = fast_locals_dict(frame);
  // A fast-locals dict is built fresh for this call, so it is already private.
  if (locals) {
    own = true;
  } else {
    Ref f_locals = check(PyObject_GetAttr(frame, py_name<"f_locals">()));
    // A dict or dict subclass is used as is but is still the frame's, so it stays not owned.
    if (PyDict_Check(f_locals.get())) {
      locals = std::move(f_locals);
    } else {
      // dict(f_locals) copies any other mapping, which makes the result private.
      locals = check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), f_locals.get()));
      own = true;
    }
  }
  adjust_comprehension_argument(frame, locals, own);

  PyObject* key = py_name<"__builtins__">();
  PyObject* builtins = nullptr;
  const int found = PyDict_GetItemRef(locals.get(), key, &builtins);
  if (found < 0) {
    PyErr_Clear();
    panic("locals.get(\"__builtins__\") should not raise.");
  }
  if (found > 0) {
    // Only the key's presence matters; the value reference is released at once.
    Py_DECREF(builtins);
    make_own(locals, own);
    if (PyDict_DelItem(locals.get(), key) < 0) {
      PyErr_Clear();
      panic("could not remove __builtins__ from the locals");
    }
  }
  return locals;
}

}  // namespace tarn
