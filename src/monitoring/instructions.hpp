// Assignment tracking, first half: the instruction events. Each code object's tracked stores are
// read once from `dis.get_instructions`; every other instruction offset, and every offset of
// excluded code, is answered DISABLE, so the interpreter stops calling for it. At a tracked store
// the callback leaves a pending assignment for its thread (the stored names, the frame, the
// instruction and the record's location fields); the value is there only once the store has run,
// so a later callback writes the record (assignments.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/hash.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "recorder/record_event.hpp"
#include "recorder/code_metadata.hpp"
#include "recorder/thread_context.hpp"

namespace tarn {

// Where a store's value is read back: the frame's locals (closure cells give their contents) or
// its globals.
enum class StoreKind : std::uint8_t { Fast = 0, Global = 1, Deref = 2 };

// One tracked store instruction: the one or two names it stores, in the order it stores them.
struct CachedInstruction {
  std::array<Ref, 2> names;          // owned str objects; the first `count` are set
  std::array<std::string, 2> texts;  // their UTF-8
  std::uint8_t count = 0;
  StoreKind kind = StoreKind::Fast;
};

// What instruction events need of one code object, built once per monitor and immutable once
// shared. It does not keep its code object alive (unless code deaths cannot be heard): the caches
// forget it when the code object dies, and a pending assignment holds its code object.
struct CodeInstructionMetadata {
  enum class Include : std::uint8_t { No = 0, Yes = 1, Undecided = 2 };  // Undecided: empty co_filename
  Include include = Include::No;
  // The record's path, co_name, qualified name and line table; null for excluded code.
  std::shared_ptr<CodeMetadata> code;
  boost::unordered_flat_map<std::uint64_t, CachedInstruction> instructions;  // offset -> tracked store
  Ref keep_alive;  // owned only when code deaths cannot be heard
};
using CodeInstructionRef = std::shared_ptr<const CodeInstructionMetadata>;

// Store-instruction offsets of every code object seen, by code address.
using InstructionCache = boost::unordered_flat_map<std::uintptr_t, CodeInstructionRef, PtrHash>;

// The monitor's part that reads the tracked stores of code objects: `dis.get_instructions`, and
// the shared cache of what it read, under its own lock (each thread keeps a lock-free view of it in
// its PendingInstruction). The lock is never held across Python code.
class InstructionTracking {
 public:
  // dis.get_instructions(code), a new reference. Throws PyErrSet.
  Ref instructions_of(PyObject* code);
  // Imports `dis` and keeps its get_instructions, unless kept already. Throws PyErrSet.
  void read_get_instructions();
  // What the cache holds for `code` (null: nothing). Throws PyErrSet or Panic (poisoned).
  CodeInstructionRef find(std::uintptr_t code);
  // Keeps `built` for `code` unless another thread kept one first; answers the one kept.
  CodeInstructionRef keep(std::uintptr_t code, CodeInstructionRef built);
  // Lets go of what is kept for `code` (a code object being destroyed), handed to the caller to
  // release outside the lock. Throws Panic (poisoned).
  CodeInstructionRef take(std::uintptr_t code);
  std::size_t size();
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(get_instructions_.get());
    return 0;
  }

 private:
  Ref get_instructions_;  // owned: dis.get_instructions; null until first needed
  GilLocked<InstructionCache> cache_{LockRank::InstructionCache, "instruction cache mutex"};
};

// One assignment seen at its store instruction and not yet written. Releasing it releases its
// frame, which may run Python code.
struct InstructionData {
  Ref frame;  // owned: the frame that runs the store
  Ref code;   // owned: the event's code object, which keeps `metadata` in the caches
  const CodeInstructionMetadata* metadata = nullptr;  // borrowed
  const CachedInstruction* store = nullptr;            // borrowed, in metadata->instructions
  std::uint8_t first_name = 0;                         // the names before it are written already
  std::uint64_t offset = 0;                            // the store's, in f_lasti's unit
  AssignmentPlace place;                               // what its records say of where and when
};

// Per monitor and thread (the front end's part of the thread's context): the pending assignment of
// the latest instruction event, the second names of two-name stores still running when they were
// due, this thread's lock-free view of the instruction cache, and the buffer a record is encoded
// into. Used by its own thread only, and never across Python code: entries are moved out before
// they are written or released.
struct PendingInstruction final : FrontEndThread {
  std::optional<InstructionData> pending;
  std::vector<InstructionData> stack;  // the last element is the top
  InstructionCache codes;
  ByteBuf scratch;
  bool encoding = false;  // `scratch` is in use further up the thread's stack

  void for_each_reference(const std::function<void(PyObject*)>& report) override;
  std::unique_ptr<FrontEndThread> take_all() override;
};

}  // namespace tarn
