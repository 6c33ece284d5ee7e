// The encoder's hooks into value interning (interning.cpp): where the str and bytes paths offer a
// large value to it, and the repr-reuse handle of the same front end.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "msgpack/buffer.hpp"

namespace tarn {

struct ValueInterningContext;  // value interning (per front end)
struct ValueInterner;          // per-thread interner
class ReprReuse;               // repr reuse handle

enum class InternStep : unsigned char {
  Written,   // a value reference was written; the value is finished
  WriteValue,  // write the value itself, not a reference
  Remember,  // write it normally and hand its encoding to `remember`
  Failed,    // the error's text is given
};

class InterningHooks {
 public:
  // `context` (borrowed from the front end; none for an encoder without value interning) and its
  // repr-reuse handle.
  InterningHooks(ValueInterningContext* context, ReprReuse* repr_reuse) noexcept
      : context_(context), repr_reuse_(repr_reuse) {}

  // Whether value interning is attached: str and bytes values of 4,096 to 16,777,216 payload
  // bytes are then offered to it.
  bool attached() const noexcept { return context_ != nullptr; }
  // Offers `value` (a str already made UTF-8, or bytes, of such a size); `error` holds a failure's text.
  InternStep offer(PyObject* value, ByteBuf& buffer, std::string& error);
  // Keeps the encoding just written for `value` (after InternStep::Remember).
  void remember(PyObject* value, std::string_view encoding);

  // The repr-reuse handle of the attached value interning (none without one).
  ReprReuse* repr_reuse() const noexcept { return repr_reuse_; }

 private:
  ValueInterningContext* context_;            // borrowed from the front end
  ValueInterner* thread_interner_ = nullptr;  // this thread's, found on first use
  ReprReuse* repr_reuse_;                     // borrowed from the front end
};

}  // namespace tarn
