// The running interpreter's own tables of its bytecode, as the repr classifier decodes code with
// them (frame_layout.cpp).
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace tarn {

// A new dict: "opname" (a name for each of the 256 opcodes, "<n>" where there is none), "hasarg",
// "hasconst" and "hasname" (frozensets of opcodes), "caches" (the cache units after each opcode),
// "extended_arg" (its opcode), "common_constants" (what LOAD_COMMON_CONSTANT loads, by argument),
// "binary_ops" (the operator of each BINARY_OP argument) and "version" (major, minor), read from the
// interpreter itself, never from a module the program may have changed. Throws PyErrSet.
Ref interpreter_bytecode_tables();

}  // namespace tarn
