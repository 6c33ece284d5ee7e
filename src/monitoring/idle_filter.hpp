// The filter behind idle mode: between recording sessions the tool stays armed, and each event is
// answered None (keep delivering) or DISABLE (switch this location off). Hot code (more than 64
// counted events) and code no session with these filters could record are switched off; the
// filter remembers whether it ever switched off something a session could record, so the next
// session restarts the interpreter's disabled locations only then.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "binding/code_watcher.hpp"
#include "binding/poison_mutex.hpp"
#include "binding/hash.hpp"
#include "binding/ref.hpp"
#include "recorder/plugins.hpp"
#include "recorder/settings.hpp"

namespace tarn {

// Idle events of one code answered None before its locations are switched off.
inline constexpr std::uint32_t kIdleEventsPerCode = 64;
// The most code objects one filter counts; a new recordable code beyond them is switched off.
inline constexpr std::size_t kIdleTrackedCodes = 4096;

// co_name -> the path fragments of the plugin processors registered under it, in their order.
using PluginPaths = boost::unordered_flat_map<std::string, std::vector<Finder>>;

// Shared by a monitor and the idle monitors made from it; lives until the last of them lets go.
class IdleFilter {
 public:
  // Copies of the monitor's filters and of its plugin processors' path fragments, built once.
  static std::shared_ptr<IdleFilter> make(const Finders& include, const Finders& ignore, const PluginMap& plugins,
                                          PyObject* disable);

  // The answer of an idle callback for `code` (borrowed): None or DISABLE, a new reference.
  // Never fails and leaves no error set.
  Ref idle_event(PyObject* code) noexcept;
  // Whether a session with these filters could record frames of `code` (an exact code object).
  // Throws PyErrSet.
  bool session_may_record(PyObject* code) const;
  // Whether the two filters differ in any include, ignore or plugin path pattern (order matters).
  bool differs_from(const IdleFilter& other) const noexcept;
  // Whether a location a session could record was switched off (or an idle callback panicked)
  // since the last call, which clears it: a session's start asks.
  bool take_disabled_recordable() noexcept { return disabled_recordable_.exchange(false, std::memory_order_acq_rel); }
  bool disabled_recordable() const noexcept { return disabled_recordable_.load(std::memory_order_acquire); }
  const PluginPaths& plugin_paths() const noexcept { return plugin_paths_; }
  // How many code objects it counts idle events of.
  std::size_t counted_codes() { return event_counts_.lock()->size(); }

 private:
  struct Count {
    std::uint32_t events = 0;
    // Owned only when code deaths cannot be heard: then it keeps the address from being reused.
    Ref keep_alive;
  };
  // Drops the count of a code object that is being destroyed.
  void forget(std::uintptr_t code) noexcept;

  Finders include_;
  Finders ignore_;
  PluginPaths plugin_paths_;
  Ref disable_;  // owned: sys.monitoring.DISABLE (immortal, so never part of a cycle)
  // Code object address -> idle events counted. An entry goes when its code dies, so a new code
  // at a dead one's address starts afresh. Only touched with the interpreter lock held and never
  // across a call into it, so the lock is never held at a fork.
  GilLocked<boost::unordered_flat_map<std::uintptr_t, Count, PtrHash>> event_counts_{LockRank::IdleCounts, "idle counts mutex"};
  // Set when a location that a session could record was switched off, or an idle callback
  // panicked; cleared only by the next session's start.
  std::atomic<bool> disabled_recordable_{false};
  std::atomic<bool> panic_reported_{false};
  // Last: it stops forgetting before the counts go.
  CodeDeathSubscription code_deaths_{[this](std::uintptr_t code) { forget(code); }};
};

}  // namespace tarn
