"""Recording on the interpreter's monitoring events (`sys.monitoring`, tool 3).

`start(db_path, config)` builds a native monitor, claims the tool, registers the monitor's bound
callback methods and switches the events on; `stop(monitor)` switches them off, hands the tool
back and, unless told otherwise, saves the trace. `recording(...)` does both around a block.
"""

from __future__ import annotations

import contextlib
import logging
import sys

from tarn import _tarn, db

TOOL_ID = 3
TOOL_NAME = "tarn"

logger = logging.getLogger("tarn")

_E = sys.monitoring.events
# Event -> name of the monitor's callback method.
CALLBACKS = {
    _E.PY_START: "monitor_pystart",
    _E.PY_RESUME: "monitor_pyresume",
    _E.PY_RETURN: "monitor_pyreturn",
    _E.PY_YIELD: "monitor_pyyield",
    _E.PY_UNWIND: "monitor_pyunwind",
    _E.PY_THROW: "monitor_pythrow",
}

def _save_trace_point_from_rust(thread_id, frames, co_name, db_path, source, lightweight_repr, trace_id, config,
                                timeout, values):
    """Receives the records of a configured trace-point call when it returns, and stores them
    (`tarn.db.trace_points` reads them back)."""
    db.save_trace_point(trace_id, thread_id, co_name, frames, values, db_path=db_path, source=source, timeout=timeout)


def _events(monitor) -> int:
    mask = 0
    for event in CALLBACKS:
        mask |= event
    if monitor.line_events:
        mask |= _E.INSTRUCTION
    return mask


def start(db_path, config=None, *, source="tarn", one_trace_per_test=False, name=None):
    """Builds a monitor and starts recording every thread; returns the monitor."""
    monitor = _tarn.register_monitor(str(db_path), dict(config or {}), source, one_trace_per_test, name)
    mon = sys.monitoring
    mon.use_tool_id(TOOL_ID, TOOL_NAME)
    try:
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


def stop(monitor, *, save=True):
    """Stops recording and hands the tool back; saves the trace unless `save` is false."""
    _release_tool()
    monitor.set_active(False)
    if save:
        monitor.save()


@contextlib.contextmanager
def recording(db_path, config=None, **kwargs):
    """Records the block; the trace is saved when it ends, also when it raises."""
    monitor = start(db_path, config, **kwargs)
    try:
        yield monitor
    finally:
        stop(monitor)
