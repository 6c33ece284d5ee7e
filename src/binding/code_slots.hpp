// Per-code answers of this module's backends, kept in the code object's own extra slot: an event
// finds its code's answer with one lookup, no lock and no hash.
//
// Each answer is keyed by the never-reused serial of the backend object that put it there, and
// points into that object's own cache; an answer whose object has gone is never matched again.
// The slot holds the answers of the last two objects that stored one and is freed with its code
// object. Touched only with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarn {

// `owner`'s answer for `code` (an exact code object), or null.
void* code_slot_answer(PyObject* code, std::uint64_t owner) noexcept;
// Stores (or, with null, removes) `owner`'s answer; false when the code object cannot hold one
// (no slot index left, or no memory), in which case nothing is stored.
bool set_code_slot_answer(PyObject* code, std::uint64_t owner, void* answer) noexcept;

}  // namespace tarn
