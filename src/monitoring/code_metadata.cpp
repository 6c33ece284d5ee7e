#include "monitoring/code_metadata.hpp"

#include "binding/code_slots.hpp"
#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"

namespace tarn {
namespace {

std::uintptr_t address(PyObject* code) noexcept { return reinterpret_cast<std::uintptr_t>(code); }

// A code attribute as UTF-8 text; an error (missing, not a str, not encodable) is thrown.
std::string code_text(PyObject* code, const char* name) {
  Ref value = check(PyObject_GetAttrString(code, name));
  return std::string(str_utf8(value.get(), name));
}

CodeLookup excluded() { return CodeLookup{CodeLookup::Kind::Excluded, nullptr, nullptr, nullptr}; }
CodeLookup full(CodeEventMetadata* metadata) { return CodeLookup{CodeLookup::Kind::Full, metadata, nullptr, nullptr}; }
CodeLookup full_owned(CodeMetadataRef metadata) {
  CodeEventMetadata* raw = metadata.get();
  return CodeLookup{CodeLookup::Kind::Full, raw, std::move(metadata), nullptr};
}

// Puts the monitor's answer for the code into the code object's slot, where the callbacks find it.
void publish(PyObject* code, std::uint64_t serial, CachedCodeEventMetadata& entry) {
  void* answer = entry.metadata ? static_cast<void*>(entry.metadata.get()) : &kExcludedCodeAnswer;
  entry.published = set_code_slot_answer(code, serial, answer);
}

}  // namespace

char kExcludedCodeAnswer;

CodeLookup TarnMonitor::resolve_code_metadata(PyObject* code) {
  const std::uintptr_t key = address(code);
  CodeLookup hit = local_code_metadata_of(code);
  if (hit.kind != CodeLookup::Kind::NotCached) return hit;

  // Answers a shared entry, and puts what the callbacks may answer alone into the code's slot:
  // included code and excluded code.
  auto answer_entry = [&](CachedCodeEventMetadata& entry) {
    if (entry.metadata && !entry.metadata->included) return full(entry.metadata.get());
    if (!entry.published) publish(code, serial, entry);
    return entry.metadata ? full(entry.metadata.get()) : excluded();
  };
  {
    auto cache = code_metadata.lock();
    if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);
  }

  std::string filename = code_text(code, "co_filename");
  if (filename.empty()) {
    CodeLookup out;
    out.kind = CodeLookup::Kind::Uncacheable;
    out.uncacheable = std::make_unique<UncacheableCode>();
    UncacheableCode& facts = *out.uncacheable;
    // Read on every event: a broken code object is a panic.
    facts.filename = str_attr_or_panic(code, "co_filename", "Code objects always define co_filename",
                                       "`co_filename` is always a string");
    facts.co_name = str_attr_or_panic(code, "co_name", "Code objects always define co_name",
                                      "`co_name` is always a string");
    facts.plugin_named = plugins.lock()->contains(facts.co_name);
    facts.included = include_frame(facts.filename, include_finders, ignore_finders);
    return out;
  }
  std::string co_name = code_text(code, "co_name");
  const bool included = include_frame(filename, include_finders, ignore_finders);
  const bool plugin_named = plugins.lock()->contains(co_name);

  // Before the cache's lock: code deaths take it from inside the registry of subscribers.
  const bool heard = code_deaths.start();
  auto entry = [&](CodeMetadataRef metadata, bool limited) {
    return CachedCodeEventMetadata{std::move(metadata), limited, false, heard ? Ref() : Ref::incref(code)};
  };

  if (!included && !plugin_named) {
    auto cache = code_metadata.lock();
    if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);
    if (code_metadata_limited < kCodeMetadataLimit) {
      ++code_metadata_limited;
      publish(code, serial, cache->emplace(key, entry(nullptr, true)).first->second);
    }
    return excluded();
  }

  std::string qualname = code_text(code, "co_qualname");
  auto metadata = std::make_shared<CodeEventMetadata>(code, path_cache.relative_path(filename), std::move(co_name),
                                                      std::move(qualname));
  metadata->lines = CodeLines::create(code);
  metadata->filename = std::move(filename);
  metadata->included = included;
  metadata->plugin_named = plugin_named;

  auto cache = code_metadata.lock();
  if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);  // another thread won
  if (included || code_metadata_limited < kCodeMetadataLimit) {
    if (!included) ++code_metadata_limited;
    CachedCodeEventMetadata& cached = cache->emplace(key, entry(metadata, !included)).first->second;
    if (included) publish(code, serial, cached);
    return full(metadata.get());
  }
  return full_owned(std::move(metadata));
}

void TarnMonitor::forget_code(std::uintptr_t code) noexcept {
  try {
    // The code object's slot, which points into this entry, goes with the code object.
    CachedCodeEventMetadata gone;
    {
      auto cache = code_metadata.lock();
      if (auto it = cache->find(code); it != cache->end()) {
        if (it->second.limited) --code_metadata_limited;
        gone = std::move(it->second);
        cache->erase(it);
      }
    }
    forget_instruction_code(*this, code);  // instructions.cpp
    // Threads that remember the code object's answer forget it. Slots in use are changed too: a
    // thread in the middle of an event holds only answers of code objects that are alive.
    if (gone.metadata || gone.limited) {
      recording.for_each([&](RecordingThread& t) {
        if (reinterpret_cast<std::uintptr_t>(t.last_code) == code) t.last_code = nullptr;
      });
    }
  } catch (...) {
    // A poisoned cache is not used again.
  }
}

}  // namespace tarn
