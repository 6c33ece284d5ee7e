// The monitoring front end: `TarnMonitor`, the recording core driven by the interpreter's
// monitoring events (sys.monitoring, tool 3). What is its own: the callbacks and their answers
// (None, DISABLE, an error), sessions and idle mode, and assignment tracking through instruction
// events. Everything it records goes through the core (recorder/).
//
// src/monitoring stands on the core (recorder/), never profiler/.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binding/poison_mutex.hpp"
#include "binding/ref.hpp"
#include "monitoring/instructions.hpp"
#include "recorder/recorder.hpp"

namespace tarn {

inline constexpr std::uint8_t kMonitorToolId = 3;

// The idle-mode filter, shared with the idle monitors that `end_session` makes
// (idle_filter.hpp).
struct IdleFilter;

struct TarnMonitor final : Recorder {
  // Builds the monitor (borrowed `config`, a dict). Throws PyErrSet or Panic.
  static std::unique_ptr<TarnMonitor> create(std::string db_path, PyObject* config, std::string source,
                                             bool one_trace_per_test, std::optional<std::string> name);
  ~TarnMonitor() override;

  void set_active(bool value);
  // Warns of a capture's storage failure, the first time only, with its cause and the trace's
  // path; switches the tool's events off when the writer circuit breaker is open.
  void report_capture_failure(const CaptureFailure& failure) noexcept override;
  void disable_events() noexcept;
  // The callbacks' answer on a thread whose hook state says not to record.
  Ref hooks_off_result(FrameEvent event, std::uint8_t hook_state, PyObject* code) noexcept;
  bool statically_excluded(PyObject* code) noexcept;
  // A DISABLE answer given while the monitor was active stays DISABLE; one given across a switch
  // of activity (set_active meanwhile) becomes None.
  Ref owned_result(Ref answer, std::uint64_t entry_token) noexcept {
    if (answer.get() != disable.get()) return answer;
    if (activity_generation.load(std::memory_order_relaxed) == entry_token &&
        status().active(std::memory_order_relaxed)) {
      return answer;
    }
    return Ref::incref(Py_None);
  }
  // The pending assignments of the calling thread.
  PendingInstruction& pending(ThreadContext& t) noexcept { return *static_cast<PendingInstruction*>(t.front.get()); }
  int traverse(visitproc visit, void* arg);

  Ref getframe;  // owned: sys._getframe
  Ref disable;   // owned: sys.monitoring.DISABLE
  Ref get_instructions;  // owned: dis.get_instructions
  std::shared_ptr<IdleFilter> idle_filter;
  std::shared_ptr<std::atomic<bool>> session_recording = std::make_shared<std::atomic<bool>>(true);
  GilLocked<InstructionCache> instruction_cache{"instruction cache mutex"};
  std::atomic<std::uint64_t> in_flight{0};            // callbacks running now; changed under the interpreter lock
  std::atomic<std::uint64_t> activity_generation{0};  // advanced by every set_active
  bool line_events = false;
  std::uint8_t tool_id = kMonitorToolId;
  std::atomic<bool> location_disabled{false};

 private:
  TarnMonitor() = default;
  std::unique_ptr<FrontEndThread> make_front_end_thread() override { return std::make_unique<PendingInstruction>(); }
  void forget_front_end_code(std::uintptr_t code) noexcept override;
};

// ---- Python object ---------------------------------------------------------------------------

struct PyTarnMonitor {
  PyObject_HEAD
  TarnMonitor* monitor;  // owned; null once the garbage collector cleared the object
};

// The monitor behind a `TarnMonitor` object (the callbacks' `self`); null once cleared.
inline TarnMonitor* monitor_of(PyObject* self) noexcept { return reinterpret_cast<PyTarnMonitor*>(self)->monitor; }

// The class, made once (borrowed; NULL with an error set on failure).
PyTypeObject* tarn_monitor_type();
// Wraps a monitor in a new `TarnMonitor` object. Throws PyErrSet (the monitor is then dropped).
Ref wrap_monitor(std::unique_ptr<TarnMonitor> monitor);

extern PyMethodDef kRegisterMonitorDef;
// Adds the class `TarnMonitor` to the module and to its `__all__`.
int add_tarn_monitor_type(PyObject* module);

}  // namespace tarn
