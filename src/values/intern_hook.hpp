// Where the str and bytes paths offer a large value to value interning.
#pragma once

#include <Python.h>

#include <string_view>

#include "msgpack/buffer.hpp"

namespace tarn {

class NativeMsgpackEncoder;

enum class InternStep : unsigned char {
  Written,   // a value reference was written; the value is finished
  Plain,     // write the value normally
  Remember,  // write it normally and hand its encoding to intern_remember
  Failed,    // the encoder's pending error is set
};

// Called for str / bytes values of 4,096 to 16,777,216 payload bytes when the encoder has an
// interning context.
InternStep intern_or_plain(NativeMsgpackEncoder& encoder, PyObject* value, ByteBuf& buffer);
// Keeps the encoding just written for `value` (after InternStep::Remember).
void intern_remember(NativeMsgpackEncoder& encoder, PyObject* value, std::string_view encoding);

}  // namespace tarn
