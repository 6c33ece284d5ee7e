#include "monitoring/idle_filter.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "binding/guard.hpp"
#include "recorder/failures.hpp"
#include "recorder/thread_hooks.hpp"

namespace tarn {
namespace {

std::vector<Finder> copy_finders(std::span<const Finder> finders) {
  std::vector<Finder> out;
  out.reserve(finders.size());
  for (const Finder& finder : finders) out.emplace_back(finder.pattern());
  return out;
}

bool same_patterns(std::span<const Finder> a, std::span<const Finder> b) noexcept {
  return std::ranges::equal(a, b, {}, &Finder::pattern, &Finder::pattern);
}

}  // namespace

std::shared_ptr<IdleFilter> IdleFilter::make(const Finders& include, const Finders& ignore, const PluginMap& plugins,
                                             PyObject* disable) {
  auto filter = std::make_shared<IdleFilter>();
  filter->include_ = Finders(copy_finders(include.items()));
  filter->ignore_ = Finders(copy_finders(ignore.items()));
  for (const auto& [co_name, processors] : plugins) {
    std::vector<Finder>& paths = filter->plugin_paths_[co_name];
    for (const auto& processor : processors) paths.emplace_back(processor->path_fragment());
  }
  filter->disable_ = Ref::incref(disable);
  return filter;
}

bool IdleFilter::session_may_record(PyObject* code) const {
  const auto* c = reinterpret_cast<const PyCodeObject*>(code);
  // Filtered by the text a session records for it: a name that is not valid UTF-8 escaped.
  const std::string filename = str_utf8_escaped(c->co_filename, "co_filename");
  if (filename.empty()) return true;
  if (include_frame(filename, include_, ignore_)) return true;
  if (plugin_paths_.empty()) return false;
  const auto entry = plugin_paths_.find(str_utf8_escaped(c->co_name, "co_name"));
  return entry != plugin_paths_.end() &&
         std::ranges::any_of(entry->second, [&](const Finder& path) { return path.occurs_in(filename); });
}

Ref IdleFilter::idle_event(PyObject* code) noexcept {
  // Workers of the companion package and threads handing a trace point over are never counted.
  const bool busy = (hook_state() & (HOOK_WORKER | HOOK_SAVING)) != 0;
  const auto key = reinterpret_cast<std::uintptr_t>(code);
  try {
    {
      auto counts = event_counts_.lock();
      const auto found = counts->find(key);
      if (found != counts->end()) {
        if (busy) return Ref::incref(Py_None);
        std::uint32_t& count = found->second.events;
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
        if (count <= kIdleEventsPerCode) return Ref::incref(Py_None);
        disabled_recordable_.store(true, std::memory_order_release);
        return Ref::incref(disable_.get());
      }
    }
    bool may_record = false;
    try {
      may_record = session_may_record(code);
    } catch (const PyErrSet&) {
      PyErr_Clear();
      return Ref::incref(Py_None);
    }
    // Code no session records: each of its locations is switched off at its first idle event.
    if (!may_record) return Ref::incref(disable_.get());
    if (busy) return Ref::incref(Py_None);
    const bool heard = code_deaths_.start();  // before the counts' lock: deaths take them in this order
    auto counts = event_counts_.lock();
    if (counts->size() >= kIdleTrackedCodes && !counts->contains(key)) {
      disabled_recordable_.store(true, std::memory_order_release);
      return Ref::incref(disable_.get());
    }
    counts->insert_or_assign(key, Count{1, heard ? Ref() : Ref::incref(code)});
    return Ref::incref(Py_None);
  } catch (...) {
    PyErr_Clear();
    // Whatever was switched off cannot be distinguished any more: the next session restarts events.
    disabled_recordable_.store(true, std::memory_order_release);
    if (!panic_reported_.exchange(true, std::memory_order_relaxed)) report_panic(std::current_exception());
    return Ref::incref(Py_None);
  }
}

void IdleFilter::forget(std::uintptr_t code) noexcept {
  try {
    event_counts_.lock()->erase(code);
  } catch (...) {
    // Poisoned: the filter counts no more.
  }
}

bool IdleFilter::differs_from(const IdleFilter& other) const noexcept {
  if (!same_patterns(include_.items(), other.include_.items())) return true;
  if (!same_patterns(ignore_.items(), other.ignore_.items())) return true;
  if (plugin_paths_.size() != other.plugin_paths_.size()) return true;
  for (const auto& [co_name, paths] : plugin_paths_) {
    const auto entry = other.plugin_paths_.find(co_name);
    if (entry == other.plugin_paths_.end() || !same_patterns(paths, entry->second)) return true;
  }
  return false;
}

}  // namespace tarn
