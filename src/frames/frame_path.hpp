// Relative code paths cached per code object, and frame line numbers (through the interpreter, or
// natively from a per-code line table once the line-table probe has shown that sound).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/code_watcher.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "interp/frame_layout.hpp"
#include "frames/line_probe.hpp"

namespace tarn {

// A code object's line per code unit, built once from co_lines(). Shared (shared_ptr) by the
// code-metadata caches and the call-frame stacks. It does not keep its code object alive (the
// caches forget a code object when it dies): holders use it only for frames running that code,
// which keep it alive.
class CodeLines {
 public:
  // Reads co_firstlineno; throws PyErrSet when it is missing or out of the 32-bit range.
  static std::shared_ptr<CodeLines> create(PyObject* code);
  ~CodeLines();

  // Identity only: compare with a live frame's code before use.
  const PyObject* code() const noexcept { return code_; }

  struct Table {
    const std::int32_t* lines;
    std::size_t size;
  };
  // Builds the table on first use (throws PyErrSet on a failed build, which stores nothing); the
  // code object must be alive.
  [[gnu::always_inline]] Table lines() {
    if (const std::int32_t* t = table_.load(std::memory_order_acquire)) return {t, size_};
    return built_lines();
  }

  // The line of the instruction at `lasti` (bytes; negative before the frame started) by this
  // table, for a frame of this code whose frame object holds no line of its own and whose code
  // has no line instrumentation; nothing when the table has no line for it (the interpreter
  // answers then). Throws PyErrSet when the table cannot be built.
  [[gnu::always_inline]] std::optional<std::int32_t> line_at(int lasti) {
    if (lasti < 0) {
      if (first_line_ >= 0) return first_line_;
      return std::nullopt;
    }
    const Table table = lines();
    const std::size_t index = (static_cast<std::uint32_t>(lasti) / 2) & 0x7fffffffu;
    if (index < table.size && table.lines[index] >= 0) return table.lines[index];
    return std::nullopt;
  }

 private:
  CodeLines(PyObject* code, std::int32_t first_line) noexcept : code_(code), first_line_(first_line) {}
  Table built_lines();
  void build();  // throws PyErrSet; stores nothing on failure

  PyObject* code_;  // borrowed, not kept alive (see above)
  std::int32_t first_line_;
  PoisonMutex build_mutex_{LockRank::CodeLineTable, "code line table mutex"};
  std::atomic<const std::int32_t*> table_{nullptr};  // owned, published once
  std::size_t size_ = 0;                             // written before `table_` is published
};

// The interpreter's line of the frame: PyFrame_GetLineNumber, else its f_lineno attribute (None:
// no line). Throws PyErrSet.
std::optional<std::int32_t> frame_line_number(PyObject* frame);
// The same, read from `lines` when the probe allows it and the frame runs that very code without
// line instrumentation. Throws PyErrSet.
std::optional<std::int32_t> frame_line_number_with(PyObject* frame, CodeLines* lines);
// The same rule for a running interpreter frame that runs `code`, from what was read of it, without
// making a frame object unless the interpreter has no line for it. Throws PyErrSet.
std::optional<std::int32_t> interpreter_line_of(InterpreterFrame* frame);
[[gnu::always_inline]] inline std::optional<std::int32_t> running_frame_line(InterpreterFrame* frame,
                                                                             const FrameLineFacts& facts,
                                                                             PyObject* code, CodeLines* lines) {
  if (lines != nullptr && co_monitoring::native_lines_allowed() && facts.stored_lineno == 0 &&
      code == lines->code() && (facts.lasti < 0 || !code_has_line_instrumentation(code))) {
    if (std::optional<std::int32_t> line = lines->line_at(facts.lasti)) return line;
  }
  return interpreter_line_of(frame);
}

class FramePathCache {
 public:
  // Takes the process's current directory now.
  FramePathCache();
  explicit FramePathCache(std::string working_directory) : cwd_(std::move(working_directory)) {}

  std::string relative_path(std::string_view path) const;

  struct PathAndEligibility {
    std::string path_with_line;
    Ref code;  // owned: the frame's code, the key of its entry
    bool native_eligible;
  };
  // Throws PyErrSet when f_code, co_filename (not a str) or the line cannot be read. A file name
  // that is not valid UTF-8 gives the path with its lone surrogates escaped (str_utf8_escaped).
  PathAndEligibility frame_path_and_native_eligibility(PyObject* frame);
  void mark_native_msgpack_unsupported(const void* code);
  // Drops the entry of a code object that is being destroyed.
  void forget(std::uintptr_t code) noexcept;
  std::size_t size() { return entries_.lock()->size(); }
  // The garbage collector's view (never waits; see TarnMonitor::traverse).
  int traverse(visitproc visit, void* arg);

 private:
  struct Entry {
    // Owned only when code deaths cannot be heard: then it keeps the address from being reused.
    Ref keep_alive;
    std::string path;
    bool native_eligible = true;
  };
  std::string cwd_;
  GilLocked<boost::unordered_flat_map<std::uintptr_t, Entry, PtrHash>> entries_{LockRank::FramePaths, "frame path cache mutex"};
  // Last: it stops calling `forget` before the entries go.
  CodeDeathSubscription deaths_{[this](std::uintptr_t code) { forget(code); }};
};

}  // namespace tarn
