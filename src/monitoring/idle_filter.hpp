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

// Idle mode: the `IdleMonitor` class whose callbacks (one for each event kind whose location may be
// switched off) keep Tarn's tool armed between recording sessions, the process-wide slot that parks
// the ended session's idle monitor, and the steps that hand the tool's callbacks over through
// `sys.monitoring`.

// A new `IdleMonitor` sharing `filter`. Throws PyErrSet.
Ref new_idle_monitor(std::shared_ptr<IdleFilter> filter);
// The filter of an `IdleMonitor` object (borrowed, of that class).
IdleFilter& idle_filter_of(PyObject* idle_monitor) noexcept;

// The process-wide slot. Parking drops any occupant; taking empties it (an empty Ref when it was
// empty). A poisoned slot lock panics with "idle monitor mutex poisoned".
void park_idle_monitor(Ref idle_monitor);
Ref take_parked_idle_monitor();

// Registers `owner`'s callback method for each event kind on `tool_id`, in FrameEvent's order, None
// for a method the owner lacks; rows registered before a failure stay registered. Throws PyErrSet.
void register_callbacks(PyObject* owner, std::uint8_t tool_id);
// Switches the tool's events off, unregisters its callbacks, frees the tool when every
// unregistration succeeded, and restarts events; ignores every failure. The error indicator is
// left as it was found.
void release_tool(std::uint8_t tool_id) noexcept;
// sys.monitoring.restart_events(). Throws PyErrSet.
void restart_events();

extern PyMethodDef kTarnToolIsIdleDef;
extern PyMethodDef kTakeIdleMonitorDef;
// Adds the class `IdleMonitor` to the module.
int add_idle_monitor_type(PyObject* module);

}  // namespace tarn
