// Recording sessions on an armed tool: `end_session` hands the tool's callbacks to an idle monitor
// sharing the monitor's idle filter, `begin_session` takes them back and restarts the
// interpreter's disabled locations only when the idle period may have switched off something this
// monitor records. `MonitorSessions` owns what the switch rests on.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "binding/ref.hpp"

namespace tarn {

struct TarnMonitor;
class IdleFilter;

// What a session's switch of callbacks rests on: the recording callbacks in flight (a switch while
// one runs is unsound), the session-recording flag (shared with the threads' assignment
// registrations, which count as dead while it is off), and the idle filter (shared with the idle
// monitors made from it). Callbacks count themselves with the interpreter lock held.
class MonitorSessions {
 public:
  // Counts a callback in flight until the scope ends (not counted: nothing).
  class InFlight {
   public:
    InFlight(MonitorSessions& sessions, bool counted) noexcept : counter_(counted ? &sessions.in_flight_ : nullptr) {
      if (counter_) ++*counter_;
    }
    ~InFlight() {
      if (counter_) --*counter_;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::uint64_t* counter_;
  };

  std::uint64_t in_flight() const noexcept { return in_flight_; }
  bool recording() const noexcept { return recording_->load(std::memory_order_acquire); }
  void set_recording(bool on) noexcept { recording_->store(on, std::memory_order_release); }
  // Registers (set) or changes the calling thread's assignment bits of the monitor with key
  // `serial`, alive while this session flag is.
  void set_assignment_bits(std::uint64_t serial, std::uint8_t bits, bool on);
  IdleFilter& idle_filter() const noexcept { return *idle_filter_; }
  // A new idle monitor sharing the idle filter. Throws PyErrSet.
  Ref new_idle_monitor() const;

 private:
  friend struct TarnMonitor;  // its build makes the idle filter

  // Callbacks change the count only with the interpreter lock held, whose passing from thread to
  // thread orders them (and the reader, who holds it too): a plain count, one add to memory per
  // callback, no locked instruction. (The module is built for the interpreter with that lock only.)
  std::uint64_t in_flight_ = 0;  // callbacks running now
  std::shared_ptr<std::atomic<bool>> recording_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<IdleFilter> idle_filter_;
};

// `self` is the `TarnMonitor` object of `m`, whose callbacks the tool gets back. False when the
// switch would not be sound (nothing changed when refused before the switch; the monitor stays
// ending when refused after it). Throws PyErrSet only when the idle monitor cannot be made.
bool end_session(TarnMonitor& m, std::uint8_t tool_id);
// Throws PyErrSet: RuntimeError when nothing is parked; the error of a failed registration or
// restart, after the tool was released.
void begin_session(PyObject* self, TarnMonitor& m, std::uint8_t tool_id);

}  // namespace tarn
