// Process-wide serializer state: the objects of `tarn.serialize` and `msgpack` the native encoder
// mirrors, fetched once and shared by every encoder.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "binding/ref.hpp"

namespace tarn {

// How "%p" prints an address (probed once).
struct PointerFormat {
  const char* digits = "0123456789abcdef";
  std::uint32_t min_digits = 1;
};

// The interpreter's builtin repr slots, recognised by identity.
struct BuiltinReprs {
  bool has_pointer_format = false;
  PointerFormat pointer_format;
  reprfunc object_repr = nullptr;
  reprfunc type_repr = nullptr;
  reprfunc function_repr = nullptr;
  reprfunc builtin_repr = nullptr;

  static BuiltinReprs make();
};

struct SerializerState {
  Ref globals;          // owned: the globals dict of tarn.serialize
  Ref ext_type;         // owned: msgpack.ExtType
  Ref timestamp;        // owned: msgpack.Timestamp
  Ref packb;            // owned: msgpack.packb
  Ref method_type;      // owned: the bound-method type
  PyObject* object_class_slot = nullptr;         // borrowed from object's dict (immortal type)
  PyObject* object_getattribute_slot = nullptr;  // borrowed from object's dict
  getattrofunc type_getattro = nullptr;
  getattrofunc method_getattro = nullptr;
  BuiltinReprs builtin_reprs;
  std::uint32_t nesting_limit = 511;
  bool globals_watched = false;

  // Builds the state; throws PyErrSet on failure.
  static std::shared_ptr<const SerializerState> create();

  // Encodes one value without budget or interning; throws PyErrSet on failure.
  Ref dump_msgpack(PyObject* value, std::uint8_t flags) const;
};

// The process-wide cell; returns the state, creating it on first use (throws PyErrSet).
std::shared_ptr<const SerializerState> serializer_state();

// Advanced on every change of the tarn.serialize globals except to IN_TARN_PROFILER.
std::uint64_t serialize_globals_generation() noexcept;

// Borrowed interned string "IN_TARN_PROFILER".
PyObject* in_tarn_profiler_key();

}  // namespace tarn
