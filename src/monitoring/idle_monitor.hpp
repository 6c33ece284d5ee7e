// Idle mode: the `IdleMonitor` class whose callbacks (one for each event kind whose location may be
// switched off) keep Tarn's tool armed between recording sessions, the process-wide slot that parks
// the ended session's idle monitor, and the steps that hand the tool's callbacks over through
// `sys.monitoring`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "binding/ref.hpp"

namespace tarn {

class IdleFilter;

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
