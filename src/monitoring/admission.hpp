// How a monitoring callback answers the interpreter: None (keep delivering), the cached DISABLE
// object (stop delivering this event at this location), or an exception for the traced program.
// `MonitorAnswers` owns what the answers rest on; the operations that take more of the monitor are
// `TarnMonitor` members (monitor.cpp).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/ref.hpp"
#include "recorder/event_view.hpp"
#include "recorder/thread_context.hpp"

namespace tarn {

// The monitor's answers: the cached DISABLE object; the activity generation, which every switch of
// activity moves on, so that a DISABLE answer given across one becomes None; and whether the
// monitor ever switched off a location a session could record (the switch to idle callbacks is then
// refused for good). Callbacks read and write it with the interpreter lock held; no lock of its
// own.
class MonitorAnswers {
 public:
  // A new reference to the cached DISABLE object.
  Ref disable() const noexcept { return Ref::incref(disable_.get()); }
  bool is_disable(PyObject* answer) const noexcept { return answer == disable_.get(); }
  // What a callback reads as it begins: the activity generation, for `owned`.
  std::uint64_t entry_token() const noexcept { return activity_generation_.load(std::memory_order_relaxed); }
  // Activity is switched (set_active): DISABLE answers of callbacks under way become None.
  void activity_switched() noexcept { activity_generation_.fetch_add(1, std::memory_order_relaxed); }
  // The DISABLE rule: a DISABLE answer given while the monitor was active stays DISABLE; one given
  // across a switch of activity (since `entry_token` was read), or by an inactive monitor, becomes
  // None. Other answers pass unchanged.
  Ref owned(Ref answer, std::uint64_t entry_token, const RecordingStatus& status) noexcept {
    if (answer.get() != disable_.get()) return answer;
    if (activity_generation_.load(std::memory_order_relaxed) == entry_token &&
        status.active(std::memory_order_relaxed)) {
      return answer;
    }
    return Ref::incref(Py_None);
  }
  // DISABLE for an event whose location a tool may switch off, None for the others; with
  // `session_records_it` the location is one a session could record (`mark_location_disabled`).
  Ref switch_off(FrameEvent event, bool session_records_it) noexcept {
    if (!disableable(event)) return Ref::incref(Py_None);
    if (session_records_it) mark_location_disabled();
    return disable();
  }
  // A location a session could record is switched off.
  void mark_location_disabled() noexcept { location_disabled_.store(true, std::memory_order_release); }
  bool location_disabled() const noexcept { return location_disabled_.load(std::memory_order_acquire); }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(disable_.get());
    return 0;
  }

 private:
  friend struct TarnMonitor;  // its build keeps the DISABLE object

  Ref disable_;  // owned: sys.monitoring.DISABLE
  std::atomic<std::uint64_t> activity_generation_{0};
  std::atomic<bool> location_disabled_{false};
};

}  // namespace tarn
