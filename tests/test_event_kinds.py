"""The table of event kinds held against the interpreter and against what is made from it: each
kind's callback takes the arguments sys.monitoring passes, may answer DISABLE exactly where the
interpreter switches a location off for it, and is a method of the monitor, of its idle monitor when it may be switched
off, and of the companion's map."""

import inspect
import sys

import pytest

import _tarn_testing
import tarn._tarn as native
from tarn import monitoring

MON = sys.monitoring
E = MON.events
TOOL = 5
KINDS = _tarn_testing.event_kinds()


def generator():
    try:
        yield 1
    except KeyError:
        yield 2
    yield 3


def raises():
    raise KeyError("out")


def drive():
    """Delivers every kind of event at least once, to code of this file."""
    g = generator()
    next(g)  # start, yield
    g.throw(KeyError)  # throw, yield
    next(g)  # resume, yield
    list(g)  # resume, return
    try:
        raises()  # start, unwind
    except KeyError:
        pass


OURS = {drive.__code__, generator.__code__, raises.__code__}


@pytest.fixture
def tool():
    MON.use_tool_id(TOOL, "event kinds probe")
    yield
    MON.set_events(TOOL, 0)
    for row in KINDS:
        MON.register_callback(TOOL, getattr(E, row["monitoring_event"]), None)
    MON.free_tool_id(TOOL)
    MON.restart_events()


def deliver(row, callback):
    event = getattr(E, row["monitoring_event"])
    MON.register_callback(TOOL, event, callback)
    MON.set_events(TOOL, event)
    try:
        drive()
    finally:
        MON.set_events(TOOL, 0)


@pytest.mark.parametrize("row", KINDS, ids=[row["name"] for row in KINDS])
def test_each_kind_is_delivered_as_its_row_says(tool, row):
    seen = []
    deliver(row, lambda *args: seen.append(args) if args[0] in OURS else None)
    assert seen, f"{row['monitoring_event']} never came"
    assert {len(args) for args in seen} == {len(row["args"])}
    if row["value"] == "exception":
        assert all(isinstance(args[2], BaseException) for args in seen)


@pytest.mark.parametrize("row", KINDS, ids=[row["name"] for row in KINDS])
def test_a_kind_may_answer_disable_exactly_where_the_interpreter_switches_locations_off(tool, row):
    seen = []

    def disable(code, *args):
        if code not in OURS:
            return None
        seen.append(code)
        return MON.DISABLE

    deliver(row, disable)
    first = len(seen)
    deliver(row, disable)  # the same locations again
    assert first > 0
    assert (len(seen) == first) is row["may_disable"]


def test_the_monitor_its_idle_monitor_and_the_companion_take_each_kind_from_its_row():
    assert monitoring.CALLBACKS == {getattr(E, row["monitoring_event"]): row["callback"] for row in KINDS}
    idle = [row for row in KINDS if row["may_disable"]]
    assert sorted(name for name in vars(native.IdleMonitor) if name.startswith("monitor_")) == sorted(
        row["callback"] for row in idle)
    for row in KINDS:
        method = getattr(native.TarnMonitor, row["callback"])
        assert list(inspect.signature(method).parameters)[1:] == row["args"]
    for row in idle:
        method = getattr(native.IdleMonitor, row["callback"])
        unread = [name if name == "code" or name.startswith("_") else "_" + name for name in row["args"]]
        assert list(inspect.signature(method).parameters)[1:] == unread
