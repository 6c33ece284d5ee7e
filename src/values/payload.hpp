// An extension payload backed by one Python object: an exact str with its UTF-8 form, or a bytes
// object (or subclass) of which the first `len()` bytes count.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/ref.hpp"

namespace tarn {

class Payload {
 public:
  Payload() noexcept = default;

  // The bytes that count (the UTF-8 of a text); false with a Python error set.
  bool packed(std::string_view& out) const;

  // Takes an exact str whose UTF-8 form already exists.
  static Payload text(Ref str) noexcept { return Payload(std::move(str), true); }
  static Payload bytes(Ref object) noexcept { return Payload(std::move(object), false); }

 private:
  Payload(Ref object, bool text) noexcept : object_(std::move(object)), text_(text) {}
  Ref object_;  // owned
  bool text_ = false;
};

// Rule for a result that should be text: an exact str gives its UTF-8 form (a lone surrogate
// fails); anything else is sent encode("utf-8"), which must give bytes. Consumes `text`.
bool utf8_payload(Ref text, Payload& out);
// Like utf8_payload, but a str that has no UTF-8 form (or a non-str) goes through
// encode("utf-8", "backslashreplace"). Borrows `text`.
bool escaped_utf8_payload(PyObject* text, Payload& out);
// `object` itself when it is bytes or a subclass; else TypeError "data must be bytes".
bool bytes_payload(Ref object, Payload& out);

}  // namespace tarn
