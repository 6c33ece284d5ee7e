// The profiler's per-code answers: whether a code object is recorded, whether plugins name it, and
// the strings and line table its records carry; built once per code object, kept in the shared
// cache (under its mutex) and in each thread's lock-free map.
#include "monitoring/code_metadata.hpp"

#include "binding/guard.hpp"
#include "profiler/profiler.hpp"

namespace tarn {
namespace {

std::uintptr_t address(PyObject* code) noexcept { return reinterpret_cast<std::uintptr_t>(code); }

// co_qualname, or nothing when it cannot be read.
std::optional<std::string> code_qualname(PyObject* code) {
  Ref value = Ref::steal(PyObject_GetAttrString(code, "co_qualname"));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8AndSize(value.get(), &len) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    panic("code.co_qualname is always a string when present");
  }
  return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace

ProfilerCodeMetadataRef TarnProfiler::resolve_code_metadata(ProfilerThread& thread, PyObject* code) {
  const std::uintptr_t key = address(code);
  if (const ProfilerCodeMetadataRef* hit = local_code_metadata(thread, code)) return *hit;

  // A shared entry: the thread keeps the same answer.
  auto answer = [&](const CachedProfilerCodeMetadata& entry) {
    thread.codes.emplace(key, entry.metadata);
    return entry.metadata;
  };
  {
    auto cache = code_metadata.lock();
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer(it->second);
  }

  std::string filename = str_attr_or_panic(code, "co_filename", "code objects always have co_filename",
                                           "code.co_filename is always a string");
  std::string co_name =
      str_attr_or_panic(code, "co_name", "code objects always have co_name", "code.co_name is always a string");
  const FilterVerdict verdict = filter_verdict(filename, include_frames, ignore_frames);
  const bool candidates = plugins.lock()->contains(co_name);

  // Before the cache's lock: code deaths take it from inside the registry of subscribers.
  const bool heard = code_deaths.start();
  auto entry = [&](ProfilerCodeMetadataRef metadata, bool limited) {
    return CachedProfilerCodeMetadata{std::move(metadata), limited, heard ? Ref() : Ref::incref(code)};
  };

  if (verdict == FilterVerdict::Excluded && !candidates) {
    auto cache = code_metadata.lock();
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer(it->second);
    if (cache->limited < kCodeMetadataLimit) {
      ++cache->limited;
      cache->entries.emplace(key, entry(nullptr, true));
      thread.codes.emplace(key, nullptr);
    }
    return nullptr;
  }

  auto metadata = std::make_shared<ProfilerCodeMetadata>();
  metadata->path = path_cache.relative_path(filename);
  metadata->qualname = code_qualname(code);
  metadata->lines = CodeLines::create(code);
  metadata->co_filename = std::move(filename);
  metadata->co_name = std::move(co_name);
  metadata->verdict = verdict;
  metadata->has_plugin_candidates = candidates;
  if (verdict != FilterVerdict::Excluded && !metadata->co_filename.empty() && metadata->qualname) {
    try {
      metadata->record.emplace(code, metadata->path, metadata->co_name, *metadata->qualname);
    } catch (const PyErrSet&) {
      PyErr_Clear();  // the frame writer records this code
    }
  }

  const bool recorded = verdict != FilterVerdict::Excluded;
  auto cache = code_metadata.lock();
  if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer(it->second);  // another thread won
  if (recorded || cache->limited < kCodeMetadataLimit) {
    if (!recorded) ++cache->limited;
    cache->entries.emplace(key, entry(metadata, !recorded));
    thread.codes.emplace(key, metadata);
  }
  return metadata;
}

void TarnProfiler::forget_code(std::uintptr_t code) noexcept {
  // This runs inside some object's deallocation: whatever error is in flight there stays as it is.
  PendingError outer = PendingError::fetch();
  try {
    ProfilerCodeMetadataRef dropped;  // let go after the locks: nothing of it runs Python code
    bool cached = false;
    {
      auto cache = code_metadata.lock();
      if (auto it = cache->entries.find(code); it != cache->entries.end()) {
        if (it->second.limited) --cache->limited;
        dropped = std::move(it->second.metadata);
        cache->entries.erase(it);
        cached = true;
      }
    }
    // A thread's map holds only what the shared cache holds. Maps in use are changed too: the
    // callback holds no iterator into its map across anything that can destroy a code object.
    if (cached) threads.for_each([&](ProfilerThread& t) { t.codes.erase(code); });
  } catch (...) {
    // A poisoned cache is not used again.
  }
  PyErr_Clear();
  if (outer) outer.restore();
}

}  // namespace tarn
