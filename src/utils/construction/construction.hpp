// Objects under construction: placeholders for values whose __init__ (or __new__, __post_init__,
// __setstate__) is still running.
#pragma once

#include <Python.h>

#include "utils/value_serializer/payload.hpp"

namespace tarn {

class NativeMsgpackEncoder;

struct ConstructionAnswer {
  enum class Kind : unsigned char { NotApplicable, Placeholder, Failed };
  Kind kind = Kind::NotApplicable;
  Payload placeholder;  // extension 0 text when Kind::Placeholder
};

// Asked by the unsupported-leaf path before it encodes a heap-type instance or a bound method
// (its caller has checked the type conditions; whether the encoder's list of objects under
// construction is already known to be empty is this function's to check). `skip_exemption` is
// the type cache's "plain" answer. Failed leaves the encoder's pending error set.
ConstructionAnswer construction_default(NativeMsgpackEncoder& encoder, PyObject* value, bool skip_exemption);

}  // namespace tarn
