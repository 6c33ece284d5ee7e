// Objects under construction: an object whose `__init__`, `__post_init__` or `__setstate__` is
// still running (or that a running `__new__` is creating) is half built, so the encoder writes a
// placeholder text made by the companion package instead of calling its repr.
//
// Which objects are under construction comes from a native walk over the interpreter's frames
// once that walk has agreed with the companion package in this process, and otherwise from the
// companion package itself. The answer is a flat list of unsigned integers: n, n addresses
// (innermost first), then groups (type address, flag, count m, m excluded addresses).
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "values/payload.hpp"

namespace tarn {

class NativeMsgpackEncoder;

// One encoder's answer (construction.cpp): taken the first time a value of a record needs it, kept
// until the record's state is released.
class ConstructionSnapshot {
 public:
  bool taken() const noexcept { return taken_; }
  const std::vector<std::uint64_t>& answer() const noexcept { return answer_; }
  // The answer to fill, emptied; `keep` it once it is whole.
  std::vector<std::uint64_t>& refill() noexcept {
    answer_.clear();
    return answer_;
  }
  void keep() noexcept { taken_ = true; }
  // Forgets the answer, for the next record.
  void forget() noexcept {
    taken_ = false;
    answer_.clear();
  }

 private:
  bool taken_ = false;
  std::vector<std::uint64_t> answer_;
};

struct ConstructionAnswer {
  enum class Kind : unsigned char {
    NotApplicable,  // encode the value normally
    Placeholder,    // write `placeholder` as extension 0
    Failed,         // the encoder's pending error is set
  };
  Kind kind = Kind::NotApplicable;
  Payload placeholder;
};

// Reads TARN_CONSTRUCTION_CHECK and TARN_CONSTRUCTION_NATIVE once, at module import. Only the exact
// text "0" switches either off.
void read_switches() noexcept;

// Asked by the unsupported-leaf path before it encodes a heap-type instance or a bound method;
// `skip_exemption` is the type cache's plain answer.
ConstructionAnswer construction_default(NativeMsgpackEncoder& encoder, PyObject* value, bool skip_exemption);

// Whether objects are known not to be under construction, asked one after another with nothing
// run in between: from the record's answer when taken, else from one frame walk made at the first
// question, with no Python code run (not kept as the record's). False also where only the
// companion could tell (the full encoding asks it), or the walk failed.
class ConstructionQuestions {
 public:
  explicit ConstructionQuestions(NativeMsgpackEncoder& encoder) noexcept : encoder_(encoder) {}
  bool known_not(PyObject* object) noexcept;

 private:
  NativeMsgpackEncoder& encoder_;
  enum class Walk : std::uint8_t { NotYet, Answered, Unanswered } walk_ = Walk::NotYet;
};

inline bool known_not_under_construction(NativeMsgpackEncoder& encoder, PyObject* object) noexcept {
  return ConstructionQuestions(encoder).known_not(object);
}

// Module functions.
extern PyMethodDef kNativeObjectsUnderConstructionDef;
extern PyMethodDef kValidatedObjectsUnderConstructionDef;
extern PyMethodDef kNativeConstructionWalkStateDef;
extern PyMethodDef kFrameLocalDef;

// ---- the frame walk over interpreter-internal structures (frame_walk.cpp) ----

enum class WalkResult : std::uint8_t { Answered, GaveUp };

// Process-wide facts the walk relies on, found once by validation.
struct WalkLayout {
  std::size_t name_slot = 0;  // word index of `co_name` in a code object; 0 = not found yet
  std::uint16_t return_opcodes[2] = {0xffff, 0xffff};
};
inline constinit WalkLayout g_walk_layout;

// Walks the calling thread's frames; on Answered, `out` is [n, addresses...] or empty.
WalkResult walk_frames(std::vector<std::uint64_t>& out);

}  // namespace tarn
