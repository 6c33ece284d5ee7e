#include "recorder/code_metadata.hpp"

#include "binding/code_slots.hpp"
#include "binding/guard.hpp"
#include "recorder/recorder.hpp"

namespace tarn {
namespace {

std::uintptr_t address(PyObject* code) noexcept { return reinterpret_cast<std::uintptr_t>(code); }

// A code attribute the interpreter guarantees to be a str, as valid UTF-8 text: a name the file
// system gave in another encoding carries lone surrogates, which are replaced (the code is recorded
// like any other). A missing attribute or another type is a broken code object: a panic.
std::string code_text(PyObject* code, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(code, name));
  if (!value) {
    PyErr_Clear();
    panic(std::string("code objects always have ") + name);
  }
  if (!PyUnicode_Check(value.get())) panic(std::string("code.") + name + " is always a string");
  return str_utf8_escaped(value.get(), nullptr);
}

// co_qualname, or nothing when it cannot be read.
std::optional<std::string> code_qualname(PyObject* code) {
  Ref value = Ref::steal(PyObject_GetAttrString(code, "co_qualname"));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyUnicode_Check(value.get())) panic("code.co_qualname is always a string when present");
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

CodeMetadata* Recorder::resolve_code(PyObject* code, std::shared_ptr<CodeMetadata>& owned) {
  const std::uintptr_t key = address(code);
  if (void* answer = code_answer(code)) return recorded_metadata(answer);

  // Answers a shared entry, published into the code's slot first.
  auto answer_entry = [&](CachedCode& entry) -> CodeMetadata* {
    if (!entry.published) {
      void* answer = entry.metadata ? static_cast<void*>(entry.metadata.get()) : &kExcludedCodeAnswer;
      entry.published = set_code_slot_answer(code, serial, answer);
    }
    return entry.metadata.get();
  };
  {
    auto cache = code_metadata.lock();
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer_entry(it->second);
  }

  std::string filename = code_text(code, "co_filename");
  std::string co_name = code_text(code, "co_name");
  const FilterVerdict verdict = filter_verdict(filename, include_finders, ignore_finders);
  const bool plugin_named = plugins.lock()->contains(co_name);

  // Before the cache's lock: code deaths take it from inside the registry of subscribers.
  const bool heard = code_deaths.start();
  auto entry = [&](std::shared_ptr<CodeMetadata> metadata, bool limited) {
    return CachedCode{std::move(metadata), limited, false, heard ? Ref() : Ref::incref(code)};
  };

  if (verdict == FilterVerdict::Excluded && !plugin_named) {
    auto cache = code_metadata.lock();
    if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer_entry(it->second);
    if (cache->limited < kCodeMetadataLimit) {
      ++cache->limited;
      answer_entry(cache->entries.emplace(key, entry(nullptr, true)).first->second);
    }
    return nullptr;
  }

  auto metadata = std::make_shared<CodeMetadata>();
  metadata->relative_path = path_cache.relative_path(filename);
  metadata->qualname = code_qualname(code);
  metadata->lines = CodeLines::create(code);
  metadata->verdict = verdict;
  metadata->plugin_named = plugin_named;
  metadata->trace_point = trace_points.contains(co_name);
  if (metadata->recorded() && !filename.empty() && metadata->qualname) {
    try {
      metadata->record.emplace(code, metadata->relative_path, co_name, *metadata->qualname);
      if (!plugin_named) metadata->road = &*metadata->record;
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
  const bool recorded = metadata->recorded();
  auto cache = code_metadata.lock();
  if (auto it = cache->entries.find(key); it != cache->entries.end()) return answer_entry(it->second);  // another thread won
  if (recorded || cache->limited < kCodeMetadataLimit) {
    if (!recorded) ++cache->limited;
    return answer_entry(cache->entries.emplace(key, entry(std::move(metadata), !recorded)).first->second);
  }
  owned = std::move(metadata);
  return owned.get();
}

void Recorder::forget_code(std::uintptr_t code) noexcept {
  // This runs inside some object's deallocation: whatever error is in flight there stays as it is.
  PendingError outer = PendingError::fetch();
  try {
    // The code object's slot, which points into this entry, goes with the code object.
    std::shared_ptr<CodeMetadata> dropped;  // let go after the locks: nothing of it runs Python code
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
    forget_front_end_code(code);
    // Threads that remember the code object's answer forget it. Contexts in use are changed too: a
    // thread in the middle of an event holds only answers of code objects that are alive.
    if (cached) {
      threads_slots.for_each([&](ThreadContext& t) {
        ThreadContext::KnownAnswer& known = t.known_answer_way(reinterpret_cast<PyObject*>(code));
        if (reinterpret_cast<std::uintptr_t>(known.code) == code) known.code = nullptr;
      });
    }
  } catch (...) {
    // A poisoned cache is not used again.
  }
  PyErr_Clear();
  if (outer) outer.restore();
}

}  // namespace tarn
