// Methods whose bound form the interpreter calls straight into its function.
//
// A bound builtin method is normally called through the interpreter's trampoline for its argument
// convention, which costs each call a call of its own and a recursion check. A class's method
// named here stays a builtin method in every way Python can see (type, name, self, equality), but
// its bound form is made to call `direct` instead (by writing its vectorcall slot, while the
// private layout is read): the methods the interpreter calls on every event, which guard the
// native stack themselves.
#pragma once

#include <Python.h>

#include <cstddef>

#include "interp/layout.hpp"

namespace tarn {

// `direct(bound, args, nargsf, kwnames)` answers the call of a method bound to an instance of the
// class; it reaches the instance through `direct_self`.
struct DirectMethod {
  const char* name;
  vectorcallfunc direct;
};

// Points a builtin function's (or bound builtin method's) call at `direct`: the interpreter calls
// it straight from now on. On the public interfaces it keeps its trampoline.
inline void call_straight(PyObject* builtin, vectorcallfunc direct) noexcept {
  if (private_layout_readable()) reinterpret_cast<PyCFunctionObject*>(builtin)->vectorcall = direct;
}

// The instance a bound method made by these descriptors is bound to (borrowed).
inline PyObject* direct_self(PyObject* bound) noexcept { return reinterpret_cast<PyCFunctionObject*>(bound)->m_self; }

// `Method` (the function of the class's method table) called straight on its bound method.
template <PyCFunctionFastWithKeywords Method>
PyObject* call_direct(PyObject* bound, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return Method(direct_self(bound), args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Replaces each named method of `type` (made with the method in its table) with a descriptor
// that binds it as the class's own does and then points the bound method at `direct`. Once, while
// the type is made. Throws PyErrSet.
void install_direct_methods(PyTypeObject* type, const DirectMethod* methods, std::size_t n);

}  // namespace tarn
