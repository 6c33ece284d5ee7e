"""Recording on the interpreter's monitoring events (`sys.monitoring`, tool 3).

`start(db_path, config)` builds a native monitor, claims the tool, registers the monitor's bound
callback methods and switches the events on; `stop(monitor)` switches them off, hands the tool
back and, unless told otherwise, saves the trace. `recording(...)` does both around a block.

Between sessions the tool can stay armed: `stop(monitor, keep_armed=True)` ends the session by
handing the tool's callbacks to cheap idle callbacks (when the monitor says that is sound), and
the next `start` begins its session on the armed tool instead of claiming it again. `disarm()`
hands an armed tool back.
"""

from __future__ import annotations

import sys

from tarn import _tarn

TOOL_ID = 3
TOOL_NAME = "tarn"

_E = sys.monitoring.events
# Event -> name of the monitor's callback method, one for each event kind the monitor records, as
# the native module lists them.
CALLBACKS = {getattr(_E, event): method for event, method in _tarn._monitoring_callbacks}

def _save_trace_point_from_rust(thread_id, frames, co_name, db_path, source, lightweight_repr, trace_id, config,
                                timeout, values):
    """Receives the records of a configured trace-point call when it returns, and stores them
    (`tarn.db.trace_points` reads them back). A recording's start has imported `tarn.db`."""
    from tarn import db

    db.save_trace_point(trace_id, thread_id, co_name, frames, values, db_path=db_path, source=source, timeout=timeout)


def _events(monitor) -> int:
    mask = 0
    for event in CALLBACKS:
        mask |= event
    if monitor.line_events:
        mask |= _E.INSTRUCTION
    return mask


def start(db_path, config=None, *, source="tarn", one_trace_per_test=False, name=None):
    """Builds a monitor and starts recording every thread; returns the monitor. When an earlier
    session kept the tool armed, the new session begins on it."""
    monitor = _tarn.register_monitor(str(db_path), dict(config or {}), source, one_trace_per_test, name)
    mon = sys.monitoring
    armed = _tarn.tarn_tool_is_idle()
    if armed:
        # Registers the monitor's callbacks on the armed tool, restarting disabled locations when
        # needed; when that fails the tool has been handed back and the error is raised.
        monitor.begin_session(TOOL_ID)
    else:
        mon.use_tool_id(TOOL_ID, TOOL_NAME)
    try:
        if not armed:
            for event, method in CALLBACKS.items():
                mon.register_callback(TOOL_ID, event, getattr(monitor, method))
        if monitor.line_events:
            mon.register_callback(TOOL_ID, _E.INSTRUCTION, monitor.monitor_instruction)
        monitor.set_active(True)
        mon.set_events(TOOL_ID, _events(monitor))
    except BaseException:
        _release_tool()
        raise
    return monitor


def _release_tool():
    mon = sys.monitoring
    mon.set_events(TOOL_ID, 0)
    for event in (*CALLBACKS, _E.INSTRUCTION):
        mon.register_callback(TOOL_ID, event, None)
    mon.free_tool_id(TOOL_ID)
    # Locations switched off for this tool stay off for its next holder until events restart.
    mon.restart_events()


def stop(monitor, *, save=True, keep_armed=False):
    """Stops recording; saves the trace unless `save` is false. With `keep_armed`, the tool stays
    claimed with idle callbacks until the next `start` when the monitor can hand it over soundly;
    otherwise (and always without it) the tool is handed back."""
    if not (keep_armed and monitor.end_session(TOOL_ID)):
        _release_tool()
    monitor.set_active(False)
    if save:
        monitor.save()


def disarm():
    """Hands back a tool kept armed between sessions; answers whether there was one."""
    if _tarn.take_idle_monitor() is None:
        return False
    _release_tool()
    return True


class recording:
    """Records the block; the trace is saved when it ends, also when it raises. (A class rather than
    a `contextlib` generator: importing `contextlib` costs every import of this module
    milliseconds.)"""

    def __init__(self, db_path, config=None, *, keep_armed=False, **kwargs):
        self._args = (db_path, config)
        self._kwargs = kwargs
        self._keep_armed = keep_armed
        self._monitor = None

    def __enter__(self):
        self._monitor = start(*self._args, **self._kwargs)
        return self._monitor

    def __exit__(self, *exc_info):
        stop(self._monitor, keep_armed=self._keep_armed)
        return False
