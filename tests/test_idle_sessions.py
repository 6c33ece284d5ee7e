"""Idle mode between recording sessions: `end_session` leaves the tool armed with an `IdleMonitor`
whose callbacks switch hot and unrecordable code off, `begin_session` takes the tool back and
restarts the interpreter's disabled locations only when the idle period switched off something a
session could record. Observed through `sys.monitoring` itself and the stand-in driver."""

import gc
import json
import os
import sys
import threading

import msgpack
import pytest

import tarn._tarn as native
from conftest import run_python
from tarn import monitoring
from tarn.container import read_container

MON = sys.monitoring
E = MON.events
DISABLE = MON.DISABLE
TOOL = monitoring.TOOL_ID
ROWS = {"PY_START": "monitor_pystart", "PY_RETURN": "monitor_pyreturn", "PY_UNWIND": "monitor_pyunwind",
        "PY_RESUME": "monitor_pyresume", "PY_YIELD": "monitor_pyyield", "PY_THROW": "monitor_pythrow"}
IDLE_ROWS = ("PY_START", "PY_RETURN", "PY_RESUME", "PY_YIELD")
PROBE_TOOL = 4


def free(tool):
    if MON.get_tool(tool) is not None:
        MON.set_events(tool, 0)
        MON.free_tool_id(tool)


def disarm_all():
    native.take_idle_monitor()
    free(TOOL)
    free(PROBE_TOOL)
    MON.restart_events()


@pytest.fixture(autouse=True)
def no_armed_tool():
    """Each test starts and ends with Tarn's tool and the probe tool free and nothing parked."""
    disarm_all()
    yield
    disarm_all()


def callbacks(tool=TOOL):
    """The tool's registered callbacks by event name, read by swapping each out and back in."""
    out = {}
    for name in ROWS:
        event = getattr(E, name)
        out[name] = MON.register_callback(tool, event, None)
        MON.register_callback(tool, event, out[name])
    return out


def state(monitor):
    import _tarn_testing

    return _tarn_testing.monitor_state(monitor)


def session_flags(monitor):
    s = state(monitor)
    return s["session_switching"], s["session_recording"]


def new_monitor(db_path, config=None):
    return native.register_monitor(db_path, dict(config or {}), "idle", False)


def code_at(filename, name="f"):
    """A fresh code object named `name` from `filename`."""
    return compile(f"def {name}(): pass", filename, "exec").co_consts[0]


RECORDABLE = "/srv/app/views.py"
LIBRARY = "/usr/lib/python3.15/json/decoder.py"


def co_names(monitor):
    out = []
    for frames in read_container(monitor.build_trace()).thread_frames().values():
        for raw in frames:
            record = msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=lambda c, d: (c, d))
            out.append((record.get("event"), record.get("co_name")))
    return out


def hot():
    return 1


def test_end_session_parks_an_idle_monitor_on_the_armed_tool(db_path):
    a = monitoring.start(db_path)
    events = MON.get_events(TOOL)
    assert native.tarn_tool_is_idle() is False
    assert a.end_session(TOOL) is True
    assert native.tarn_tool_is_idle() is True
    assert session_flags(a) == (True, False)
    # The tool stays claimed with its events; the idle monitor has no unwind or throw callback.
    assert MON.get_tool(TOOL) == monitoring.TOOL_NAME and MON.get_events(TOOL) == events
    registered = callbacks()
    idle = registered["PY_START"].__self__
    assert type(idle) is native.IdleMonitor
    for name in IDLE_ROWS:
        assert registered[name].__self__ is idle and registered[name].__name__ == ROWS[name]
    assert registered["PY_UNWIND"] is None and registered["PY_THROW"] is None
    del registered

    # A second end replaces the parked monitor in the slot and in the callbacks; nothing holds
    # the first any more.
    assert a.end_session(TOOL) is True
    second = callbacks()["PY_START"].__self__
    only_local = object()
    assert second is not idle and sys.getrefcount(idle) == sys.getrefcount(only_local)
    assert native.take_idle_monitor() is second
    assert native.take_idle_monitor() is None and native.tarn_tool_is_idle() is False
    a.set_active(False)


def idle_of(db_path, config=None):
    """(monitor, the idle monitor its session ended with), taken out of the slot and the tool
    handed back: the idle callbacks see only the events a test gives them."""
    monitor = monitoring.start(db_path, config)
    assert monitor.end_session(TOOL)
    monitor.set_active(False)
    idle_monitor = native.take_idle_monitor()
    monitoring._release_tool()
    return monitor, idle_monitor


@pytest.fixture
def idle(db_path):
    return idle_of(db_path)


def test_a_recordable_codes_65th_idle_event_switches_it_off(idle):
    monitor, idle_monitor = idle
    code = code_at(RECORDABLE)
    # The four callbacks count alike, by position or keyword.
    calls = [lambda: idle_monitor.monitor_pystart(code, 0),
             lambda: idle_monitor.monitor_pyresume(code=code, _instruction_offset=2),
             lambda: idle_monitor.monitor_pyreturn(code, 4, None),
             lambda: idle_monitor.monitor_pyyield(code, _instruction_offset=6, _retval=1)]
    answers = [calls[i % 4]() for i in range(64)]
    assert answers == [None] * 64
    assert state(monitor)["idle_disabled_recordable"] is False
    assert calls[0]() is DISABLE and calls[2]() is DISABLE
    s = state(monitor)
    assert s["idle_disabled_recordable"] is True and s["idle_counted_codes"] == 1


@pytest.mark.parametrize(
    "filename, name, config, answer, counted",
    [
        (RECORDABLE, "f", {}, None, True),
        (LIBRARY, "f", {}, DISABLE, False),
        ("/srv/app/skip/x.py", "f", {"filters": {"ignore_frames": ["/skip/"]}}, DISABLE, False),
        (LIBRARY, "f", {"filters": {"include_frames": ["json/"]}}, None, True),
        ("", "f", {}, None, True),  # code without a file name may be recorded
        # Library code that a plugin processor matches by name and path fragment may be recorded.
        ("/usr/lib/python3.15/site-packages/shop/views.py", "handler", "plugin", None, True),
        ("/usr/lib/python3.15/site-packages/shop/models.py", "handler", "plugin", DISABLE, False),
        ("/usr/lib/python3.15/site-packages/shop/views.py", "other", "plugin", DISABLE, False),
        # A file name that is not valid UTF-8 is filtered by its text with the surrogates escaped,
        # like any other.
        ("/srv/app/\udcff.py", "f", {}, None, True),
        ("/usr/lib/python3.15/\udcff.py", "f", {}, DISABLE, False),
        ("/srv/app/\udcff.py", "f", {"filters": {"ignore_frames": ["/app/\\udcff"]}}, DISABLE, False),
    ],
)
def test_first_idle_answer_by_filters(db_path, monkeypatch, filename, name, config, answer, counted):
    if config == "plugin":
        import tarn.plugins as plugins

        definition = plugins.request_response_plugin(co_names=("handler",), path_fragment="shop/views.py")
        monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])
        config = {}
    monitor, idle_monitor = idle_of(db_path, config)
    code = code_at(filename, name)
    assert [idle_monitor.monitor_pystart(code, 0) for _ in range(3)] == [answer] * 3
    s = state(monitor)
    assert s["idle_counted_codes"] == (1 if counted else 0)
    assert s["idle_disabled_recordable"] is False


def test_busy_threads_are_never_counted(idle):
    monitor, idle_monitor = idle
    code, library = code_at(RECORDABLE), code_at(LIBRARY)
    answers = []

    def worker():
        native.set_current_thread_tarn_worker(True)
        answers.extend(idle_monitor.monitor_pystart(code, 0) for _ in range(100))
        answers.append(idle_monitor.monitor_pystart(library, 0))

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert answers == [None] * 100 + [DISABLE]
    assert state(monitor)["idle_counted_codes"] == 0
    # Counted on a thread that is not busy, a worker's events of it still are not.
    assert idle_monitor.monitor_pystart(code, 0) is None
    import _tarn_testing

    previous = _tarn_testing.set_hook_bits(2, True)  # handing a trace point over
    try:
        assert all(idle_monitor.monitor_pystart(code, 0) is None for _ in range(100))
    finally:
        _tarn_testing.set_hook_bits(2, bool(previous & 2))
    assert [idle_monitor.monitor_pystart(code, 0) for _ in range(64)][-1] is DISABLE


def test_at_most_4096_codes_are_counted(idle):
    monitor, idle_monitor = idle
    codes = [code_at(f"/srv/app/m{i}.py") for i in range(4097)]
    assert all(idle_monitor.monitor_pystart(c, 0) is None for c in codes[:4096])
    assert state(monitor)["idle_disabled_recordable"] is False
    assert idle_monitor.monitor_pystart(codes[4096], 0) is DISABLE
    s = state(monitor)
    assert s["idle_counted_codes"] == 4096 and s["idle_disabled_recordable"] is True
    assert idle_monitor.monitor_pyreturn(codes[0], 0, None) is None  # known codes go on counting


def test_a_dead_codes_count_goes_with_it(idle):
    """Counts are kept by code address: a code object that dies takes its count along, and a new
    code that the allocator puts at its address starts afresh instead of being switched off."""
    monitor, idle_monitor = idle
    code = code_at(RECORDABLE)
    assert [idle_monitor.monitor_pystart(code, 0) for _ in range(65)][-1] is DISABLE
    assert state(monitor)["idle_counted_codes"] == 1
    address = id(code)
    del code
    assert state(monitor)["idle_counted_codes"] == 0

    # New code objects of the same size, kept until one lands where the dead one was.
    kept = []
    while len(kept) < 1000:
        kept.append(code_at(RECORDABLE))
        if id(kept[-1]) == address:
            break
    else:
        # An allocator that holds freed memory back (the sanitizer run's) may never hand it out.
        assert os.environ.get("TARN_SANITIZE") == "1", "no code object was made at the dead one's address"
        return
    assert idle_monitor.monitor_pystart(kept[-1], 0) is None
    assert state(monitor)["idle_counted_codes"] == 1


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: m.monitor_pystart(hot, 0), "argument 'code' must be a code object"),
        (lambda m: m.monitor_pystart(hot.__code__, -1), "can't convert negative"),
        (lambda m: m.monitor_pystart(hot.__code__, 1.0), "cannot be interpreted as an integer"),
        (lambda m: m.monitor_pyreturn(hot.__code__, 0), "missing required argument '_retval'"),
        (lambda m: m.monitor_pyyield(hot.__code__, 0, retval=1), "unexpected keyword argument 'retval'"),
    ],
)
def test_idle_callback_argument_errors(idle, call, error):
    with pytest.raises((TypeError, OverflowError), match=error):
        call(idle[1])


def test_idle_monitor_class_surface():
    with pytest.raises(TypeError):
        native.IdleMonitor()
    assert [name for name in vars(native.IdleMonitor) if name.startswith("monitor_")] == [
        "monitor_pystart", "monitor_pyresume", "monitor_pyreturn", "monitor_pyyield"]
    assert native.IdleMonitor.monitor_pyreturn.__text_signature__ == "($self, code, _instruction_offset, _retval)"
    assert native.IdleMonitor.monitor_pystart.__text_signature__ == "($self, code, _instruction_offset)"
    assert native.tarn_tool_is_idle.__doc__ == "Whether Tarn holds its tool ID only to stay armed between sessions."
    assert native.take_idle_monitor.__doc__ == "Take over the armed tool's idle callbacks, if Tarn kept it armed."


# ---- Taking the tool back ----


class RestartProbe:
    """A second tool that switches its only location off at once: it is called again only after
    `sys.monitoring.restart_events()`."""

    def __init__(self):
        self.calls = 0
        MON.use_tool_id(PROBE_TOOL, "restart probe")
        MON.register_callback(PROBE_TOOL, E.PY_START, self.callback)
        MON.set_events(PROBE_TOOL, E.PY_START)
        self.target()
        self.target()
        assert self.calls == 1

    @staticmethod
    def target():
        pass

    def callback(self, code, offset):
        if code is self.target.__code__:
            self.calls += 1
        return DISABLE

    def restarted(self):
        before = self.calls
        self.target()
        return self.calls > before


INCLUDE_AB = {"filters": {"include_frames": ["/nowhere/a/", "/nowhere/b/"]}}
IGNORE_NOWHERE = {"filters": {"ignore_frames": ["/nowhere/"]}}


def drive_hot_code():
    for _ in range(70):
        hot()


@pytest.mark.parametrize(
    "config_a, config_b, while_idle, restart",
    [
        ({}, {}, None, False),
        ({}, {}, drive_hot_code, True),  # a recordable location was switched off
        ({}, {}, lambda: [__import__("json").loads("1") for _ in range(70)], False),  # only library code
        (INCLUDE_AB, INCLUDE_AB, None, False),
        (INCLUDE_AB, {"filters": {"include_frames": ["/nowhere/b/", "/nowhere/a/"]}}, None, True),
        ({}, IGNORE_NOWHERE, None, True),
    ],
)
def test_begin_session_restarts_events_exactly_when_needed(db_path, config_a, config_b, while_idle, restart):
    a = monitoring.start(db_path, config_a)
    assert a.end_session(TOOL)
    a.set_active(False)
    probe = RestartProbe()
    if while_idle:
        while_idle()
    b = new_monitor(db_path, config_b)
    assert b.begin_session(TOOL) is None
    assert probe.restarted() is restart
    assert native.tarn_tool_is_idle() is False
    registered = callbacks()
    assert all(registered[name].__self__ is b and registered[name].__name__ == method
               for name, method in ROWS.items())
    assert session_flags(b) == (False, True)
    assert not state(a)["idle_disabled_recordable"] and not state(b)["idle_disabled_recordable"]
    # B records, hot code included even when the idle period switched it off.
    b.set_active(True)
    hot()
    monitoring.stop(b, save=False)
    assert [("call", "hot"), ("return", "hot")] == [r for r in co_names(b) if r[1] == "hot"]


def test_sessions_through_the_driver_keep_the_tool_armed_in_between(db_path):
    a = monitoring.start(db_path)
    hot()
    monitoring.stop(a, save=False, keep_armed=True)
    assert native.tarn_tool_is_idle() is True
    drive_hot_code()  # switched off while idle
    b = monitoring.start(db_path)
    assert native.tarn_tool_is_idle() is False and b.active is True
    hot()
    monitoring.stop(b, save=False, keep_armed=True)
    assert [r for r in co_names(a) if r[1] == "hot"] == [("call", "hot"), ("return", "hot")]
    assert [r for r in co_names(b) if r[1] == "hot"] == [("call", "hot"), ("return", "hot")]
    # A monitor that cannot go idle hands the tool back; so does disarming an armed tool.
    c = monitoring.start(db_path, {"line_events": True})
    monitoring.stop(c, save=False, keep_armed=True)
    assert MON.get_tool(TOOL) is None and native.tarn_tool_is_idle() is False
    assert monitoring.disarm() is False
    monitoring.stop(monitoring.start(db_path), save=False, keep_armed=True)
    assert monitoring.disarm() is True
    assert MON.get_tool(TOOL) is None and native.tarn_tool_is_idle() is False


def test_begin_session_with_nothing_parked_raises(db_path):
    b = new_monitor(db_path)
    with pytest.raises(RuntimeError, match="^Tarn's monitoring tool is not idle$"):
        b.begin_session(TOOL)
    assert session_flags(b) == (False, True)


def fail(error):
    raise error


@pytest.mark.parametrize("failure", ["no such tool", "throw method refused", "restart fails", "throw callback stuck"])
def test_a_failing_begin_session_releases_the_tool_and_raises(db_path, monkeypatch, failure):
    a = monitoring.start(db_path)
    assert a.end_session(TOOL)
    a.set_active(False)
    b = new_monitor(db_path, IGNORE_NOWHERE)  # other filters: a restart is due
    tool = TOOL
    if failure == "no such tool":
        tool, expected, tool_after = 6, ValueError, monitoring.TOOL_NAME  # tool 3 is not touched
    elif failure == "throw method refused":
        real = MON.register_callback
        monkeypatch.setattr(MON, "register_callback", lambda tool, event, callback: (
            fail(RuntimeError("refused")) if event == E.PY_THROW and callback is not None
            else real(tool, event, callback)))
        expected, tool_after = RuntimeError, None
    elif failure == "restart fails":
        monkeypatch.setattr(MON, "restart_events", lambda: fail(OSError("no restart")))
        expected, tool_after = OSError, None
    else:
        # Neither B's throw callback nor the release's None can be registered for PY_THROW: the
        # tool keeps its id, with its events off and its other callbacks gone.
        real = MON.register_callback
        monkeypatch.setattr(MON, "register_callback", lambda tool, event, callback: (
            fail(RuntimeError("stuck")) if event == E.PY_THROW else real(tool, event, callback)))
        expected, tool_after = RuntimeError, monitoring.TOOL_NAME
    with pytest.raises(expected):
        b.begin_session(tool)
    monkeypatch.undo()
    assert native.tarn_tool_is_idle() is False  # the parked monitor is not put back
    assert session_flags(b)[0] is True  # its callbacks may be gone: it answers as idle
    assert MON.get_tool(TOOL) == tool_after
    if failure == "throw callback stuck":
        assert MON.get_events(TOOL) == 0
        assert all(callback is None for callback in callbacks().values())


def test_a_parked_idle_monitor_outlives_its_monitor(db_path):
    a = monitoring.start(db_path)
    assert a.end_session(TOOL)
    a.set_active(False)
    del a
    gc.collect()
    drive_hot_code()  # the idle callbacks still run on the filter they share
    b = monitoring.start(db_path)
    hot()
    monitoring.stop(b, save=False)
    assert [r for r in co_names(b) if r[1] == "hot"] == [("call", "hot"), ("return", "hot")]


@pytest.mark.parametrize("method", ["end_session", "begin_session"])
@pytest.mark.parametrize("args, kwargs, error", [
    (("3",), {}, TypeError), ((3.0,), {}, TypeError), ((256,), {}, OverflowError), ((-1,), {}, OverflowError),
    ((), {}, TypeError), ((), {"tool": 3}, TypeError),
])
def test_tool_id_argument_errors_change_nothing(db_path, method, args, kwargs, error):
    monitor = monitoring.start(db_path)
    if method == "begin_session":
        assert monitor.end_session(TOOL)
    before = session_flags(monitor), native.tarn_tool_is_idle()
    with pytest.raises(error, match="tool_id|tool"):
        getattr(monitor, method)(*args, **kwargs)
    assert (session_flags(monitor), native.tarn_tool_is_idle()) == before
    getattr(monitor, method)(tool_id=TOOL)  # by keyword
    assert native.tarn_tool_is_idle() is (method == "end_session")
    monitoring.stop(monitor, save=False)


# ---- Refusals ----


def test_a_failing_switch_to_idle_callbacks_is_refused_and_leaves_the_monitor_ending(db_path, monkeypatch):
    monitor = monitoring.start(db_path)
    real = MON.register_callback
    monkeypatch.setattr(MON, "register_callback", lambda tool, event, callback: (
        fail(RuntimeError("refused")) if event == E.PY_RESUME else real(tool, event, callback)))
    assert monitor.end_session(TOOL) is False
    monkeypatch.undo()
    assert native.tarn_tool_is_idle() is False
    assert session_flags(monitor) == (True, False)
    # Rows registered before the failure keep the idle monitor's methods.
    registered = callbacks()
    assert type(registered["PY_START"].__self__) is native.IdleMonitor and registered["PY_UNWIND"] is None
    assert registered["PY_RESUME"].__self__ is monitor
    monitoring.stop(monitor, save=False)


def refuse_line_events(db_path):
    return monitoring.start(db_path, {"line_events": True})


def refuse_trace_points(db_path):
    return monitoring.start(db_path, {"trace_points": {"on_return": ["hot"]}})


def refuse_panicked(db_path):
    import _tarn_testing

    monitor = monitoring.start(db_path)
    _tarn_testing.monitor_set_panicked(monitor)
    return monitor


def refuse_location_disabled(db_path):
    import _tarn_testing

    monitor = monitoring.start(db_path)
    _tarn_testing.monitor_mark_location_disabled(monitor)
    return monitor


@pytest.mark.parametrize(
    "make, ends_anyway",
    [(refuse_line_events, False), (refuse_trace_points, False), (refuse_panicked, False),
     (refuse_location_disabled, True)],
)
def test_end_session_refuses_when_idling_would_not_be_sound(db_path, make, ends_anyway):
    monitor = make(db_path)
    before = callbacks()
    assert monitor.end_session(TOOL) is False
    assert native.tarn_tool_is_idle() is False and callbacks() == before
    # Refused before the switch nothing changed; after it the monitor is left ending.
    assert session_flags(monitor) == ((True, False) if ends_anyway else (False, True))
    monitoring.stop(monitor, save=False)


def test_end_session_inside_a_callback_leaves_the_monitor_ending(db_path):
    answers = []

    class EndsTheSession:
        def __repr__(self):
            answers.append(monitor.end_session(TOOL))
            return "EndsTheSession()"

    def takes(value):
        return 1

    monitor = monitoring.start(db_path)
    try:
        takes(EndsTheSession())  # its call record encodes the argument while the callback runs
        assert answers and set(answers) == {False}
        assert native.tarn_tool_is_idle() is False
        assert session_flags(monitor) == (True, False)
        hot()  # answered by the idle filter: not recorded
        excluded = code_at(LIBRARY)
        assert monitor.monitor_pystart(excluded, 0) is DISABLE
        assert monitor.monitor_pyunwind(excluded, 0, ValueError()) is None
    finally:
        monitoring.stop(monitor, save=False)
    names = co_names(monitor)
    assert ("call", "takes") in names and ("return", "takes") not in names
    assert all(name != "hot" for _, name in names)


def test_end_session_refuses_while_the_writer_circuit_is_open(tmp_path):
    # The cost (1-4 s) is filling the paused writer's 16 MiB budget and waiting out the 200 ms stall.
    code = f"""
import json, os, time, _tarn_testing as tt
import tarn._tarn as native
from tarn import monitoring
from conftest import new_trace_id
DB = os.path.join({str(tmp_path)!r}, "db.sqlite")
tt.set_stall_timeout_ms(200)
store = tt.frame_store(tt.capture_for_trace(DB, new_trace_id(), 1.0), 1)
tt.set_writers_paused(True)
try:
    while True:
        store.append(b"c" * 524288)
except OSError:
    pass
monitor = monitoring.start(DB)
ended = monitor.end_session(3)
state = tt.monitor_state(monitor)
print(json.dumps([tt.writer_circuit_open(), ended, native.tarn_tool_is_idle(),
                  state["session_switching"], state["session_recording"]]))
"""
    out = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    assert out == [True, False, False, True, False]
