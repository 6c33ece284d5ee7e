// What the core knows of one code object, resolved once per recorder: whether its frames are
// recorded, whether plugins or trace points name it, and the strings, line table and record
// template its records carry.
//
// Kept in the recorder's cache, keyed by the code object's address, and published into the code
// object's own extra slot (binding/code_slots.hpp), where an event finds it with one lookup and no
// lock. Entries leave when their code object dies (one code watcher for the whole cache), so an
// address never answers for a later code object put in the same place; only when code deaths
// cannot be heard does an entry keep its code object alive instead.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/code_watcher.hpp"
#include "binding/hash.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "config/filters.hpp"
#include "frames/frame_path.hpp"
#include "frames/record_template.hpp"

namespace tarn {

// Immutable once shared, except `native_eligible`, which the template path clears when a value of
// the code needed the serializer's default hook, and the module part and heads of `record`, which
// follow the code's frames (both changed only with the interpreter lock held, by code that runs no
// Python code).
struct CodeMetadata {
  std::string filename;       // co_filename, made valid UTF-8
  std::string co_name;
  std::string relative_path;  // the filename relative to the working directory
  std::optional<std::string> qualname;  // co_qualname; absent when it cannot be read
  std::shared_ptr<CodeLines> lines;
  FilterVerdict verdict = FilterVerdict::Recorded;
  bool plugin_named = false;  // co_name is a key of the plugin map
  bool trace_point = false;   // co_name is a trace-point target
  std::atomic<std::uint8_t> native_eligible{1};
  // What the template path needs of recorded code with a file name and a qualified name.
  std::optional<RecordTemplate> record;
  // `record` when the template path takes every event of this code (no plugin names it), else null:
  // what an event finds through the code's slot, one load.
  RecordTemplate* template_path = nullptr;

  bool recorded() const noexcept { return verdict != FilterVerdict::Excluded; }
  // Code without a file name is recorded unless attrs generated it, which its caller tells (each
  // event decides: see made_by_attrs).
  bool caller_decides() const noexcept { return verdict == FilterVerdict::Recorded && filename.empty(); }
  // The template path takes every event of this code: no plugin, no caller to ask.
  bool on_template_path() const noexcept { return template_path != nullptr; }
  // The line table the stack of running frames may point to while the code runs: the cache keeps
  // it as long as the code lives, but code without a file name is never cached (null: the stack
  // reads the frame's line from its code).
  CodeLines* kept_lines() const noexcept { return filename.empty() ? nullptr : lines.get(); }
};

// What a code object's slot holds for a recorder that knows the code as excluded (and unnamed by
// any plugin).
extern char kExcludedCodeAnswer;

inline CodeMetadata* recorded_metadata(void* answer) noexcept {
  return answer == &kExcludedCodeAnswer ? nullptr : static_cast<CodeMetadata*>(answer);
}

// One entry of the cache: metadata, or (metadata null) the mark of excluded code.
struct CachedCode {
  std::shared_ptr<CodeMetadata> metadata;
  bool limited = false;    // counted against the limit
  bool published = false;  // the code object's slot holds this entry's answer
  Ref keep_alive;          // owned only when code deaths cannot be heard
};

// Code objects admitted under the limit: excluded code and code only plugins name. Recorded code
// is cached without limit; past the limit, other code is resolved again at every event.
inline constexpr std::size_t kCodeMetadataLimit = 4096;

class Plugins;
class RecorderSettings;

// What a recorder knows of each code object it met: the cache of their metadata, the paths of frames
// relative to the working directory, and the subscription to code objects' deaths, through which an
// entry leaves with its code object. The cache's lock guards its entries; no Python code runs
// under it (the path cache has a lock of its own).
class CodeMetadataCache {
 public:
  // `on_death(address)` runs for every code object that dies once deaths are heard (see
  // CodeDeathSubscription); the recorder forgets the code there, through `forget` among others.
  explicit CodeMetadataCache(std::function<void(std::uintptr_t)> on_death) : deaths_(std::move(on_death)) {}

  // The metadata of `code`, resolved and cached on first sight (and published into the code
  // object's slot under `settings.serial()`); null for excluded code that no plugin names. Code
  // without a file name answers with metadata that `owned` keeps when the cache cannot. Throws
  // PyErrSet or Panic.
  CodeMetadata* resolve(PyObject* code, std::shared_ptr<CodeMetadata>& owned, const RecorderSettings& settings,
                        Plugins& plugins);
  // Drops the entry of a code object that is being destroyed; answers whether there was one.
  // Throws Panic (a poisoned cache).
  bool forget(std::uintptr_t code);
  // A share of the cache's metadata of `code` when it is `fields`, else null.
  std::shared_ptr<CodeMetadata> share(PyObject* code, const CodeMetadata* fields);
  // Starts hearing code objects' deaths (before any cache's lock: deaths are reported from inside
  // the registry of subscribers); false when they cannot be heard, and then entries keep their code
  // objects alive.
  bool hear_deaths() noexcept { return deaths_.start(); }
  FramePathCache& paths() noexcept { return paths_; }

  struct Counts {
    std::size_t entries = 0;
    std::size_t limited = 0;
    std::size_t excluded = 0;   // entries that mark excluded code
    std::size_t published = 0;  // entries whose answers the code objects' slots hold
  };
  Counts counts();
  // Runs `f(metadata)` for each entry's metadata (null: excluded code) with the cache held; `f`
  // runs no Python code.
  template <class F>
  void for_each(F&& f) {
    auto entries = entries_.lock();
    for (const auto& [address, entry] : entries->cached) f(entry.metadata.get());
  }
  // The garbage collector's view: what entries keep alive. Never waits.
  int traverse(visitproc visit, void* arg);

 private:
  struct Entries {
    boost::unordered_flat_map<std::uintptr_t, CachedCode, PtrHash> cached;
    std::size_t limited = 0;
  };
  FramePathCache paths_;
  GilLocked<Entries> entries_{LockRank::CodeMetadata, "code metadata cache mutex"};
  // Last: it stops calling into the caches before they go.
  CodeDeathSubscription deaths_;
};

// Whether code without a file name was generated by attrs: decided by its caller's file, or, when
// that has none either, by the caller's caller's. `frame` is the event's frame object. Throws
// PyErrSet or Panic.
bool made_by_attrs(PyObject* frame);

// Checks now, once per process, whether the native line tables agree with the interpreter, unless
// a check has passed or failed already (a check not run yet or inconclusive runs now): a front end
// about to claim its monitoring tool has the check claim one before it.
void check_line_tables() noexcept;

}  // namespace tarn
