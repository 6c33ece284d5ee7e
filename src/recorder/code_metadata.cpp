#include "recorder/code_metadata.hpp"

#include "binding/code_slots.hpp"
#include "binding/guard.hpp"
#include "binding/hash.hpp"
#include "recorder/plugins.hpp"
#include "recorder/settings.hpp"
#include "frames/line_probe.hpp"

namespace tarn {
namespace {

// A code attribute the interpreter guarantees to be a str, as valid UTF-8 text: a name the file
// system gave in another encoding carries lone surrogates, which are replaced (the code is recorded
// like any other). A missing attribute (unless `optional`: then nothing) or another type is a broken
// code object: a panic.
std::optional<std::string> code_text(PyObject* code, const char* name, bool optional = false) {
  Ref value = Ref::steal(PyObject_GetAttrString(code, name));
  if (!value) {
    PyErr_Clear();
    if (optional) return std::nullopt;
    panic(std::string("code objects always have ") + name);
  }
  if (!PyUnicode_Check(value.get())) {
    panic(std::string("code.") + name + " is always a string" + (optional ? " when present" : ""));
  }
  return str_utf8_escaped(value.get(), nullptr);
}

}  // namespace

char kExcludedCodeAnswer;

bool made_by_attrs(PyObject* frame) {
  Ref caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame))));
  for (int step = 0; step < 2 && caller; ++step) {
    const std::string name = frame_filename(caller.get());
    if (!name.empty() || step == 1) return is_attrs_builder_file(name);
    caller = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(caller.get()))));
  }
  return false;
}

CodeMetadata* CodeMetadataCache::resolve(PyObject* code, std::shared_ptr<CodeMetadata>& owned,
                                         const RecorderSettings& settings, Plugins& plugins) {
  const std::uintptr_t key = address(code);
  if (void* answer = code_slot_answer(code, settings.serial())) return recorded_metadata(answer);

  // Answers a shared entry, published into the code's slot first.
  auto answer_entry = [&](CachedCode& entry) -> CodeMetadata* {
    if (!entry.published) {
      void* answer = entry.metadata ? static_cast<void*>(entry.metadata.get()) : &kExcludedCodeAnswer;
      entry.published = set_code_slot_answer(code, settings.serial(), answer);
    }
    return entry.metadata.get();
  };
  {
    auto cache = entries_.lock();
    if (auto it = cache->cached.find(key); it != cache->cached.end()) return answer_entry(it->second);
  }

  std::string filename = *code_text(code, "co_filename");
  std::string co_name = *code_text(code, "co_name");
  const FilterVerdict verdict = filter_verdict(filename, settings.include_finders(), settings.ignore_finders());
  const bool plugin_named = plugins.processors_of(co_name) != nullptr;

  // Before the cache's lock: code deaths take it from inside the registry of subscribers.
  const bool heard = deaths_.start();
  // Excluded code that no plugin names is cached as the mark alone (no metadata).
  std::shared_ptr<CodeMetadata> metadata;
  if (verdict != FilterVerdict::Excluded || plugin_named) {
    metadata = std::make_shared<CodeMetadata>();
    metadata->relative_path = paths_.relative_path(filename);
    metadata->qualname = code_text(code, "co_qualname", true);
    metadata->lines = CodeLines::create(code);
    metadata->verdict = verdict;
    metadata->plugin_named = plugin_named;
    metadata->trace_point = settings.trace_points().contains(co_name);
    if (metadata->recorded() && !filename.empty() && metadata->qualname) {
      try {
        metadata->record.emplace(code, metadata->relative_path, co_name, *metadata->qualname);
        if (!plugin_named) metadata->template_path = &*metadata->record;
      } catch (const PyErrSet&) {
        PyErr_Clear();  // the frame writer records this code
      }
    }
    metadata->filename = std::move(filename);
    metadata->co_name = std::move(co_name);
    // Code without a file name is never cached: each of its events decides afresh (see
    // CodeMetadata::caller_decides).
    if (metadata->filename.empty()) {
      owned = std::move(metadata);
      return owned.get();
    }
  }

  const bool recorded = metadata && metadata->recorded();
  auto cache = entries_.lock();
  // Another thread may have won.
  if (auto it = cache->cached.find(key); it != cache->cached.end()) return answer_entry(it->second);
  if (recorded || cache->limited < kCodeMetadataLimit) {
    if (!recorded) ++cache->limited;
    CachedCode entry{std::move(metadata), !recorded, false, heard ? Ref() : Ref::incref(code)};
    return answer_entry(cache->cached.emplace(key, std::move(entry)).first->second);
  }
  owned = std::move(metadata);
  return owned.get();
}

bool CodeMetadataCache::forget(std::uintptr_t code) {
  // The code object's slot, which points into this entry, goes with the code object.
  std::shared_ptr<CodeMetadata> dropped;  // let go after the lock: nothing of it runs Python code
  auto cache = entries_.lock();
  auto it = cache->cached.find(code);
  if (it == cache->cached.end()) return false;
  if (it->second.limited) --cache->limited;
  dropped = std::move(it->second.metadata);
  cache->cached.erase(it);
  return true;
}

std::shared_ptr<CodeMetadata> CodeMetadataCache::share(PyObject* code, const CodeMetadata* fields) {
  auto cache = entries_.lock();
  if (auto it = cache->cached.find(address(code)); it != cache->cached.end() && it->second.metadata.get() == fields) {
    return it->second.metadata;
  }
  return nullptr;
}

CodeMetadataCache::Counts CodeMetadataCache::counts() {
  Counts out;
  auto cache = entries_.lock();
  out.entries = cache->cached.size();
  out.limited = cache->limited;
  for (const auto& [address, entry] : cache->cached) {
    out.excluded += entry.metadata == nullptr;
    out.published += entry.published;
  }
  return out;
}

int CodeMetadataCache::traverse(visitproc visit, void* arg) {
  int r = 0;
  if (auto cache = entries_.try_lock()) {
    for (const auto& [address, entry] : (*cache)->cached) {
      if (r == 0 && entry.keep_alive) r = visit(entry.keep_alive.get(), arg);
    }
  }
  if (r == 0) r = paths_.traverse(visit, arg);
  return r;
}

void check_line_tables() noexcept {
  const std::uint8_t probe = co_monitoring::state();
  if (probe == co_monitoring::kNotRun || probe == co_monitoring::kInconclusive) co_monitoring::run_check(probe);
}

}  // namespace tarn
