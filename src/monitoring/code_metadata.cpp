#include "monitoring/code_metadata.hpp"

#include "binding/guard.hpp"
#include "monitoring/monitor.hpp"

namespace tarn {
namespace {

std::uintptr_t address(PyObject* code) noexcept { return reinterpret_cast<std::uintptr_t>(code); }

// A code attribute as UTF-8 text; an error (missing, not a str, not encodable) is thrown.
std::string code_text(PyObject* code, const char* name) {
  Ref value = check(PyObject_GetAttrString(code, name));
  if (!PyUnicode_Check(value.get())) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not '%.200s'", name, Py_TYPE(value.get())->tp_name);
    throw_py_error();
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &len);
  if (text == nullptr) throw_py_error();
  return std::string(text, static_cast<std::size_t>(len));
}

CodeLookup excluded() { return CodeLookup{CodeLookup::Kind::Excluded, nullptr, false, false, {}, {}}; }
CodeLookup full(CodeMetadataRef metadata) {
  return CodeLookup{CodeLookup::Kind::Full, std::move(metadata), false, false, {}, {}};
}

}  // namespace

CodeLookup TarnMonitor::local_code_metadata_of(PyObject* code) noexcept {
  LocalCodeMetadata& local = local_code_metadata.get();
  auto it = local.entries.find(address(code));
  if (it == local.entries.end()) return CodeLookup{};
  return it->second ? full(it->second) : excluded();
}

CodeLookup TarnMonitor::resolve_code_metadata(PyObject* code) {
  const std::uintptr_t key = address(code);
  CodeLookup hit = local_code_metadata_of(code);
  if (hit.kind != CodeLookup::Kind::NotCached) return hit;

  // Answers a shared entry, copying what the per-thread cache may hold.
  auto answer_entry = [&](const CachedCodeEventMetadata& entry) {
    if (entry.metadata && !entry.metadata->included) return full(entry.metadata);
    local_code_metadata.with([&](LocalCodeMetadata& local) { local.entries.emplace(key, entry.metadata); });
    return entry.metadata ? full(entry.metadata) : excluded();
  };
  {
    auto cache = code_metadata.lock();
    if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);
  }

  std::string filename = code_text(code, "co_filename");
  if (filename.empty()) {
    CodeLookup out;
    out.kind = CodeLookup::Kind::Uncacheable;
    // Read on every event: a broken code object is a panic.
    out.filename = str_attr_or_panic(code, "co_filename", "Code objects always define co_filename",
                                     "`co_filename` is always a string");
    out.co_name = str_attr_or_panic(code, "co_name", "Code objects always define co_name",
                                    "`co_name` is always a string");
    out.plugin_named = plugins.lock()->contains(out.co_name);
    out.included = include_frame(out.filename, include_finders, ignore_finders);
    return out;
  }
  std::string co_name = code_text(code, "co_name");
  const bool included = include_frame(filename, include_finders, ignore_finders);
  const bool plugin_named = plugins.lock()->contains(co_name);

  // Before the cache's lock: code deaths take it from inside the registry of subscribers.
  const bool heard = code_deaths.start();
  auto entry = [&](CodeMetadataRef metadata, bool limited) {
    return CachedCodeEventMetadata{std::move(metadata), limited, heard ? Ref() : Ref::incref(code)};
  };

  if (!included && !plugin_named) {
    auto cache = code_metadata.lock();
    if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);
    if (code_metadata_limited < kCodeMetadataLimit) {
      ++code_metadata_limited;
      cache->emplace(key, entry(nullptr, true));
      local_code_metadata.with([&](LocalCodeMetadata& local) { local.entries.emplace(key, nullptr); });
    }
    return excluded();
  }

  auto metadata = std::make_shared<CodeEventMetadata>();
  metadata->relative_path = path_cache.relative_path(filename);
  metadata->qualname = code_text(code, "co_qualname");
  metadata->lines = CodeLines::create(code);
  metadata->filename = std::move(filename);
  metadata->co_name = std::move(co_name);
  metadata->included = included;
  metadata->plugin_named = plugin_named;

  auto cache = code_metadata.lock();
  if (auto it = cache->find(key); it != cache->end()) return answer_entry(it->second);  // another thread won
  if (included || code_metadata_limited < kCodeMetadataLimit) {
    if (!included) ++code_metadata_limited;
    cache->emplace(key, entry(metadata, !included));
    if (included) local_code_metadata.with([&](LocalCodeMetadata& local) { local.entries.emplace(key, metadata); });
  }
  return full(std::move(metadata));
}

void TarnMonitor::forget_code(std::uintptr_t code) noexcept {
  try {
    bool cached = false;
    {
      auto cache = code_metadata.lock();
      if (auto it = cache->find(code); it != cache->end()) {
        if (it->second.limited) --code_metadata_limited;
        cache->erase(it);
        cached = true;
      }
    }
    // A per-thread cache holds only what the shared one holds. Slots in use are changed too: a
    // thread inside one of these caches runs no Python code, so it cannot be where this runs.
    if (cached) local_code_metadata.for_each([&](LocalCodeMetadata& local) { local.entries.erase(code); });
    forget_instruction_code(*this, code);  // instructions.cpp
  } catch (...) {
    // A poisoned cache is not used again.
  }
}

}  // namespace tarn
