"""Recording through the monitoring callbacks, end to end: events of small programs become frame
records in the thread's frame store, read back from the built trace container."""

import functools
import inspect
import logging
import sys
import threading
import time
import types

import msgpack
import pytest

import tarn._tarn as native
from tarn import monitoring
from tarn.container import read_container

KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type",
        "user_code_call_site"]
DISABLE = sys.monitoring.DISABLE


def decode(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=lambda code, data: (code, data))


def frames_by_thread(monitor):
    container = read_container(monitor.build_trace())
    return {token: frames for token, frames in container.thread_frames().items()}


def record(body, *args, config=None):
    """Runs `body(*args)` under a fresh monitor; answers (the monitor, raw records of this thread)."""
    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", config or {})
    try:
        body(*args)
    finally:
        monitoring.stop(monitor, save=False)
    threads = frames_by_thread(monitor)
    assert len(threads) == 1, threads.keys()
    return monitor, next(iter(threads.values()))


def ours(raws):
    """This module's records, decoded, in order."""
    out = []
    for raw in raws:
        rec = decode(raw)
        if rec.get("qualname", "").startswith(__name__ + "."):
            out.append(rec)
    return out


def add(a, b):
    total = a + b
    return total


def outer(x):
    return add(x, 1) * 2


def test_call_and_return_records_are_exact_and_share_their_frame_id():
    _, raws = record(outer, 5)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "outer"), ("call", "add"), ("return", "add"), ("return", "outer")]
    for raw, rec in zip(raws, recs):
        assert raw[0] == 0x8a and list(rec) == KEYS
        # Every field in its shortest MessagePack form: packing the decoded map gives the same bytes.
        assert msgpack.packb(rec) == raw
        assert rec["type"] == "frame" and len(rec["frame_id"]) == 30 and rec["frame_id"].startswith("frm_")
    call_outer, call_add, ret_add, ret_outer = recs
    assert call_outer["frame_id"] == ret_outer["frame_id"] != call_add["frame_id"] == ret_add["frame_id"]
    assert call_outer["arg"] is None and call_outer["locals"] == {"x": 5}
    assert ret_add["arg"] == 6 and ret_add["locals"] == {"a": 5, "b": 1, "total": 6}
    assert ret_outer["arg"] == 12
    assert call_add["qualname"] == f"{__name__}.add"
    assert call_add["path"] == f"tests/test_monitor_events.py:{add.__code__.co_firstlineno}"
    assert ret_add["path"] == f"tests/test_monitor_events.py:{add.__code__.co_firstlineno + 2}"
    # The call site of add is outer's frame at the line that calls it, on its call and its return.
    site = {"call_frame_id": call_outer["frame_id"], "line_number": outer.__code__.co_firstlineno + 1}
    assert call_add["user_code_call_site"] == site == ret_add["user_code_call_site"]
    assert call_outer["user_code_call_site"] is None
    assert call_outer["timestamp"] <= call_add["timestamp"] <= ret_add["timestamp"] <= ret_outer["timestamp"]


class Pair:
    def __init__(self, a, b):
        self.a = a
        self.b = b


def negated(x):
    return -x


def builds_a_pair():
    pair = Pair(1, 2)
    return pair.a


def sorts_by_key():
    return sorted([2, 1, 3], key=negated)


def maps():
    return list(map(negated, [1]))


# A frame the interpreter enters through a frame of its own (a class's shim for __init__, the
# entry of a call from native code) takes the frame that made the call as its call site, at the
# line of the call, on its call and its return.
@pytest.mark.parametrize("body, callee", [(builds_a_pair, "__init__"), (sorts_by_key, "negated"), (maps, "negated")])
def test_a_call_through_the_interpreters_own_frame_takes_its_callers_site(body, callee):
    _, raws = record(body)
    recs = ours(raws)
    caller = recs[0]
    assert (caller["event"], caller["co_name"]) == ("call", body.__name__)
    site = {"call_frame_id": caller["frame_id"], "line_number": body.__code__.co_firstlineno + 1}
    called = [r for r in recs if r["co_name"] == callee]
    assert called and {r["event"] for r in called} == {"call", "return"}
    assert all(r["user_code_call_site"] == site for r in called)


def numbers(n):
    for i in range(n):
        got = yield i
        if got == "stop":
            return "stopped"


def drive_generator():
    g = numbers(5)
    next(g)
    next(g)
    try:
        g.throw(KeyError("k"))
    except KeyError:
        pass


def test_generator_events_and_frame_ids():
    _, raws = record(drive_generator)
    recs = [r for r in ours(raws) if r["co_name"] == "numbers"]
    assert [r["event"] for r in recs] == ["call", "yield", "resume", "yield", "throw", "unwind"]
    call, y0, resume, y1, throw, unwind = recs
    # Entering events mint a new id; a leaving event carries the id of the entry before it.
    assert call["frame_id"] == y0["frame_id"]
    assert resume["frame_id"] == y1["frame_id"] != call["frame_id"]
    assert throw["frame_id"] == unwind["frame_id"] not in (call["frame_id"], resume["frame_id"])
    assert (y0["arg"], y1["arg"]) == (0, 1)
    assert "exception" in throw and "arg" not in throw
    assert throw["exception"][0] == 0 and b"KeyError" in throw["exception"][1]
    # The generator's call site is the driving frame, for the call and for each resume.
    driver = [r for r in ours(raws) if r["co_name"] == "drive_generator"][0]
    assert {r["user_code_call_site"]["call_frame_id"] for r in recs} == {driver["frame_id"]}


def fails():
    local = "kept"
    raise ValueError("bad")


def catches():
    try:
        fails()
    except ValueError:
        return "caught"


def test_unwind_records_the_exception_and_keeps_the_locals():
    _, raws = record(catches)
    recs = ours(raws)
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "catches"), ("call", "fails"), ("unwind", "fails"), ("return", "catches")]
    unwind = recs[2]
    assert list(unwind) == KEYS[:5] + ["exception"] + KEYS[6:]
    assert unwind["locals"] == {"local": "kept"} and unwind["frame_id"] == recs[1]["frame_id"]
    assert recs[3]["arg"] == "caught"


@pytest.mark.parametrize("omit", [False, True])
def test_omit_return_locals(omit):
    _, raws = record(add, 2, 3, config={"omit_return_locals": omit})
    call, ret = ours(raws)
    assert call["locals"] == {"a": 2, "b": 3}
    assert ret["locals"] == (None if omit else {"a": 2, "b": 3, "total": 5})
    assert ret["arg"] == 5


def test_a_frame_address_reused_after_return_gets_a_new_id():
    def run():
        for _ in range(3):
            add(1, 1)

    _, raws = record(run)
    recs = [r for r in ours(raws) if r["co_name"] == "add"]
    assert [r["event"] for r in recs] == ["call", "return"] * 3
    ids = [r["frame_id"] for r in recs]
    assert ids[0] == ids[1] and ids[2] == ids[3] and ids[4] == ids[5]
    assert len({ids[0], ids[2], ids[4]}) == 3


LIBRARY_CODE = logging.getLogger.__code__  # lives under lib/python: excluded by the path filters


@pytest.mark.parametrize("method, args, when_active", [
    ("monitor_pystart", (0,), DISABLE),
    ("monitor_pyresume", (0,), DISABLE),
    ("monitor_pyreturn", (0, 1), DISABLE),
    ("monitor_pyyield", (0, 1), DISABLE),
    ("monitor_pyunwind", (0, ValueError()), None),
    ("monitor_pythrow", (0, ValueError()), None),
])
def test_excluded_code_is_answered_without_recording(method, args, when_active):
    monitor = native.register_monitor("/tmp/tarn-events/db.sqlite", {}, "test", False)
    callback = getattr(monitor, method)
    assert callback(LIBRARY_CODE, *args) is None  # inactive: never DISABLE
    monitor.set_active(True)
    assert callback(LIBRARY_CODE, *args) is when_active  # first event: resolved and cached
    assert callback(LIBRARY_CODE, *args) is when_active  # later events: from the thread's cache
    names = list(inspect.signature(callback).parameters)[1:]
    assert callback(code=LIBRARY_CODE, **dict(zip(names, args))) is when_active
    monitor.set_active(False)
    assert callback(LIBRARY_CODE, *args) is None
    assert sum(len(f) for f in frames_by_thread(monitor).values()) == 0


@pytest.mark.parametrize("args, error", [
    ((add, 0), TypeError),            # a function, not its code
    ((add.__code__, -1), OverflowError),
    ((add.__code__, "0"), TypeError),
    ((add.__code__,), TypeError),
])
def test_argument_errors(args, error):
    monitor = native.register_monitor("/tmp/tarn-events/db.sqlite", {}, "test", False)
    with pytest.raises(error):
        monitor.monitor_pystart(*args)


@pytest.mark.parametrize("offset", [-1, -2**70, 2**70])
def test_offsets_the_interpreter_never_gives_are_refused_where_the_event_could_take_the_fast_path(offset):
    """Recorded code on a thread whose context is made: the callback's fast path would take the
    event, but only with an offset as the interpreter gives it (a compact non-negative int)."""
    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        add(1, 2)
        with pytest.raises(OverflowError):
            monitor.monitor_pystart(add.__code__, offset)
    finally:
        monitoring.stop(monitor, save=False)
    records = ours(next(iter(frames_by_thread(monitor).values())))
    assert [(r["co_name"], r["event"]) for r in records if r["co_name"] == "add"] == [("add", "call"), ("add", "return")]


def test_worker_threads_are_not_recorded_and_each_thread_has_its_own_store():
    def worker():
        native.set_current_thread_tarn_worker(True)
        try:
            add(10, 20)
        finally:
            native.set_current_thread_tarn_worker(False)

    def other():
        add(3, 4)

    def body():
        for target in (worker, other):
            t = threading.Thread(target=target)
            t.start()
            t.join()
        add(1, 2)

    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        body()
    finally:
        monitoring.stop(monitor, save=False)
    per_thread = [ours(raws) for raws in frames_by_thread(monitor).values()]
    locals_seen = sorted(tuple(r["locals"].items()) for recs in per_thread for r in recs if r["event"] == "call"
                         and r["co_name"] == "add")
    assert locals_seen == [(("a", 1), ("b", 2)), (("a", 3), ("b", 4))]
    assert all(len(recs) > 0 for recs in per_thread if recs)


class Stop(BaseException):
    pass


def make_thread(target, error):
    class BrokenIdThread(threading.Thread):
        @property
        def native_id(self):
            raise error

    return BrokenIdThread(target=target)


def test_an_exception_inside_a_callback_is_logged_and_the_program_goes_on(caplog):
    results = []

    def target():
        results.append(add(1, 2))

    def body():
        t = make_thread(target, RuntimeError("no id"))
        t.start()
        t.join()

    with caplog.at_level(logging.WARNING, logger="tarn"):
        monitor, raws = record(body)
    assert results == [3]
    warnings = [r for r in caplog.records if r.name == "tarn"]
    assert warnings and all(r.exc_info and isinstance(r.exc_info[1], RuntimeError) for r in warnings)
    assert warnings[0].getMessage().endswith(".")
    assert monitor.panicked is False


def test_an_error_deriving_only_from_base_exception_reaches_the_program(monkeypatch, caplog):
    ran, raised = [], []
    # A C-level hook: a Python one in this file would be recorded, and meet the same error again.
    monkeypatch.setattr(threading, "excepthook", raised.append)

    def target():
        ran.append(True)

    def body():
        t = make_thread(target, Stop())
        t.start()
        t.join()

    with caplog.at_level(logging.WARNING, logger="tarn"):
        record(body)
    # The thread's first recorded event (the target's call) raised it in the target's frame.
    assert ran == [] and [args.exc_type for args in raised] == [Stop]
    assert not [r for r in caplog.records if r.name == "tarn"]


def test_an_internal_panic_is_reported_once_and_switches_tracing_off(monkeypatch):
    import _tarn_testing

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        _tarn_testing.poison_frames_registry(monitor)
        assert add(1, 2) == 3
        assert add(2, 3) == 5
        assert sys.monitoring.get_events(monitoring.TOOL_ID) == 0
        assert monitor.panicked is True
        # Every later start-like callback answers DISABLE while active; unwind and throw None.
        assert monitor.monitor_pystart(outer.__code__, 0) is DISABLE
        assert monitor.monitor_pyunwind(outer.__code__, 0, ValueError()) is None
    finally:
        monitoring.stop(monitor, save=False)
    assert len(reports) == 1
    assert reports[0].object == "Tarn stopped tracing after an internal error"
    assert "frames registry mutex poisoned" in str(reports[0].exc_value)
    assert monitor.monitor_pystart(outer.__code__, 0) is None  # inactive
    with pytest.raises(RuntimeError, match="no trace is available"):
        monitor.build_trace()


def test_a_panic_between_events_stops_the_records_of_code_already_on_the_template_path(tt):
    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        stored = lambda: sum(count for _, count in tt.monitor_state(monitor)["stores"].values())
        add(1, 2)
        add(1, 2)  # its code's answer is cached: the next events take the fast path
        tt.monitor_set_panicked(monitor)
        before = stored()
        assert add(2, 3) == 5
        assert stored() == before
    finally:
        monitoring.stop(monitor, save=False)


class Request:
    method = "GET"
    path_info = "/orders/"


class Response:
    status_code = 201


def handler(request):
    return Response()


def use_plugin(monkeypatch, fragment):
    import tarn.plugins as plugins

    definition = plugins.request_response_plugin(co_names=("handler",), path_fragment=fragment)
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])


def test_plugin_records_surround_the_frame_record(monkeypatch):
    use_plugin(monkeypatch, "test_monitor_events.py")
    monitor, raws = record(handler, Request())
    recs = [decode(r) for r in raws]
    assert [r["type"] for r in recs] == ["django_request", "frame", "frame", "django_response"]
    call, ret = recs[1], recs[2]
    assert (call["event"], ret["event"]) == ("call", "return")
    assert list(call) == KEYS and call["frame_id"] == ret["frame_id"]
    assert recs[0]["method"] == "GET" and recs[0]["path_info"] == "/orders/"
    assert recs[3]["status_code"] == 201
    assert raws[1][0] == 0x8a and call["locals"]["request"][0] == 0  # the repr of the request


@pytest.mark.parametrize("method, args, answer", [
    ("monitor_pystart", (0,), DISABLE),
    ("monitor_pyreturn", (0, None), DISABLE),
    ("monitor_pyunwind", (0, ValueError()), None),
])
def test_plugin_named_code_that_no_processor_applies_to_is_switched_off(monkeypatch, method, args, answer):
    use_plugin(monkeypatch, "nowhere/else.py")
    config = {"filters": {"ignore_frames": ["test_monitor_events.py"]}}
    monitor = native.register_monitor("/tmp/tarn-events/db.sqlite", config, "test", False)
    monitor.set_active(True)
    assert getattr(monitor, method)(handler.__code__, *args) is answer
    assert sum(len(f) for f in frames_by_thread(monitor).values()) == 0


def compiled(name, filename):
    namespace = {}
    exec(compile(f"def {name}():\n    return 1\n", filename, "exec"), namespace)
    return namespace[name].__code__


def test_code_metadata_caches_and_their_limit():
    monitor = native.register_monitor("/tmp/tarn-events/db.sqlite", {}, "test", False)
    monitor.set_active(True)
    library = [compiled(f"f{i}", f"/usr/lib/python3.15/lib{i}.py") for i in range(4097)]
    for code in library:
        assert monitor.monitor_pyresume(code, 0) is DISABLE
    # 4096 excluded code objects are kept; the one past the limit is resolved anew every time.
    assert (monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size) == (4096, 0)
    assert monitor.monitor_pyresume(library[-1], 0) is DISABLE
    assert monitor.code_metadata_cache_size == 4096
    # Included code is cached without limit; code without a file name never.
    monitor.monitor_pyreturn(add.__code__, 0, None)
    monitor.monitor_pyreturn(compiled("nameless", ""), 0, None)
    assert (monitor.code_metadata_cache_size, monitor.full_code_metadata_cache_size) == (4097, 1)


def starts_recording():
    return monitoring.start("/tmp/tarn-events/db.sqlite", {})


def test_a_return_whose_call_was_not_recorded_records_nothing():
    monitor = starts_recording()
    try:
        add(1, 1)
    finally:
        monitoring.stop(monitor, save=False)
    (raws,) = frames_by_thread(monitor).values()
    assert [(r["event"], r["co_name"]) for r in map(decode, raws)] == [("call", "add"), ("return", "add")]


class StopsOnRepr:
    def __repr__(self):
        raise Stop()


def takes(value):
    return 1


def calls_takes():
    try:
        takes(StopsOnRepr())
    except Stop:
        pass
    return add(1, 1)


def test_an_entry_that_fails_into_the_program_is_abandoned_and_recording_goes_on():
    monitor, raws = record(calls_takes)
    recs = ours(raws)
    # The start of `takes` raised in its frame: neither it nor the frame's unwind is recorded,
    # and the thread's store is not taken for broken by the error that crossed it.
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "calls_takes"), ("call", "add"), ("return", "add"), ("return", "calls_takes")]
    assert recs[1]["user_code_call_site"]["call_frame_id"] == recs[0]["frame_id"]
    assert monitor.panicked is False


def test_a_failing_processor_is_logged_and_the_plugins_stay_usable(monkeypatch, caplog):
    import tarn.plugins as plugins

    def process(frame, event, arg, context):
        if event == "call":
            raise ValueError("processor broke")
        return {"status_code": arg.status_code}

    definition = dict(plugins.request_response_plugin(co_names=("handler",),
                                                      path_fragment="test_monitor_events.py"), process=process)
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])

    def twice():
        return [handler(Request()).status_code for _ in range(2)]

    with caplog.at_level(logging.WARNING, logger="tarn"):
        monitor, raws = record(twice)
    assert monitor.panicked is False
    warnings = [r for r in caplog.records if r.name == "tarn"]
    assert len(warnings) == 2 and all(isinstance(r.exc_info[1], ValueError) for r in warnings)
    types = [(r["type"], r.get("co_name")) for r in map(decode, raws)]
    # The failed calls record nothing of their own (no frame id, so no frame record at their
    # returns either); each return still stores the response.
    assert types == [("frame", "twice"), ("django_response", None), ("django_response", None), ("frame", "twice")]


class HeldStop(BaseException):
    """Reaches the program, like SystemExit."""


def answers(x):
    return x + 1


def calls_answers():
    try:
        return answers(1)
    except BaseException as e:
        return type(e).__name__


def answers_plugin(raises_at_return=None, call_type="seen_call", return_type="seen_return"):
    def call(frame, event, arg, context):
        if event == "return" and raises_at_return is not None:
            raise raises_at_return
        return True

    return {"co_names": ["answers"], "path_fragment": "test_monitor_events.py", "call_type": call_type,
            "return_type": return_type, "events": ["call", "return"], "call": call,
            "process": lambda frame, event, arg, context: {"event": event}}


@pytest.mark.parametrize("second_plugin, answer, events_of_answers, logged", [
    # Held back until the return is recorded, then passed on.
    (None, "HeldStop", ["call", "return"], []),
    # A later plugin's error that stays inside ends the event: logged, the return not recorded, the
    # held error dropped.
    (answers_plugin(ValueError("second plugin")), 2, ["call"], [ValueError]),
    # Storing the return fails into the program (its "end_test" record saves the test's trace, which
    # raises): that error is the answer.
    (answers_plugin(call_type="start_test", return_type="end_test"), "Stop", None, []),
])
def test_a_plugin_error_held_for_the_program_gives_way_to_a_failure_of_the_event(
        monkeypatch, caplog, second_plugin, answer, events_of_answers, logged):
    import tarn.db
    import tarn.plugins as plugins

    def refuse(*args, **kwargs):
        raise Stop()

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", refuse)
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [answers_plugin(HeldStop())] + [second_plugin] * (second_plugin is not None))
    with caplog.at_level(logging.WARNING, logger="tarn"):
        monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {}, one_trace_per_test=True)
        try:
            got = calls_answers()
        finally:
            monitoring.stop(monitor, save=False)
    assert got == answer
    assert [type(r.exc_info[1]) for r in caplog.records if r.name == "tarn"] == logged
    if events_of_answers is not None:
        (raws,) = frames_by_thread(monitor).values()
        assert [r["event"] for r in map(decode, raws) if r.get("co_name") == "answers"] == events_of_answers


@pytest.mark.parametrize("toggle, answer", [(False, DISABLE), (True, None)])
def test_a_disable_answer_stands_only_if_activity_did_not_change_meanwhile(monkeypatch, toggle, answer):
    import tarn.plugins as plugins

    holder = {}

    def call(frame, event, arg, context):
        if toggle:
            holder["monitor"].set_active(True)  # another session switch while the callback runs
        return False  # no record: excluded code answers DISABLE

    definition = dict(plugins.request_response_plugin(co_names=("handler",),
                                                      path_fragment="test_monitor_events.py"), call=call)
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])
    config = {"filters": {"ignore_frames": ["test_monitor_events.py"]}}
    monitor = holder["monitor"] = native.register_monitor("/tmp/tarn-events/db.sqlite", config, "test", False)
    monitor.set_active(True)
    assert in_frame_of_handler(monitor.monitor_pystart, 0) is answer


def in_frame_of_handler(callback, *args):
    """Calls `callback(handler.__code__, *args)` from a frame running handler's code, the frame the
    interpreter delivers its events in; answers what the callback answered."""
    run = types.FunctionType(handler.__code__, {"Response": functools.partial(callback, handler.__code__, *args)})
    return run(Request())


def test_threads_recording_at_once_keep_their_own_complete_sequences():
    def loop():
        for i in range(300):
            add(i, 1)

    def body():
        threads = [threading.Thread(target=loop) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        body()
    finally:
        monitoring.stop(monitor, save=False)
    sequences = [[r for r in ours(raws) if r["co_name"] == "add"] for raws in frames_by_thread(monitor).values()]
    sequences = [s for s in sequences if s]
    assert len(sequences) == 4
    for recs in sequences:
        assert [r["event"] for r in recs] == ["call", "return"] * 300
        assert all(c["frame_id"] == r["frame_id"] for c, r in zip(recs[::2], recs[1::2]))
        assert [r["arg"] for r in recs[1::2]] == [i + 1 for i in range(300)]


def test_a_thread_started_after_another_ended_gets_a_store_of_its_own():
    def body():
        for n in (1, 2, 3):
            t = threading.Thread(target=add, args=(n, 0))
            t.start()
            t.join()
            time.sleep(0.02)  # the OS thread ends too: the next one then often reuses its identity

    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        body()
    finally:
        monitoring.stop(monitor, save=False)
    per_thread = [[r["arg"] for r in ours(raws) if r["event"] == "return" and r["co_name"] == "add"]
                  for raws in frames_by_thread(monitor).values()]
    assert sorted(p for p in per_thread if p) == [[1], [2], [3]]


BIG = "x" * 10000


def echo(text):
    return text


def echo_three_times():
    for _ in range(3):
        echo(BIG)


def test_a_large_value_met_again_is_recorded_once_in_the_trace():
    monitor = monitoring.start("/tmp/tarn-events/db.sqlite", {})
    try:
        echo_three_times()
    finally:
        monitoring.stop(monitor, save=False)
    container = read_container(monitor.build_trace())
    (raws,) = [r for r in container.thread_frames().values() if r]
    args = [decode(raw)["arg"] for raw in raws if decode(raw)["co_name"] == "echo" and decode(raw)["event"] == "return"]
    references = [a for a in args if isinstance(a, tuple) and a[0] == 9]
    # Later records refer to the value published once into the trace's value table.
    assert references and all(len(raw) < 2000 for raw in raws[-2:])
    ids = {int.from_bytes(a[1], "big") for a in references}
    assert ids <= set(container.values())
    assert all(msgpack.unpackb(container.values()[i]) == BIG for i in ids)


def responds(request):
    return Response()


RESPONDER = compile("def handle(request):\n    return respond(request)\n", "/srv/app/views.py", "exec")


def test_each_response_at_a_reused_frame_address_keeps_its_plugin_record(monkeypatch):
    import tarn.plugins as plugins

    # The handler's code is excluded and its plugin records only responses: its start is switched
    # off, so its frame object is made at its return, often where a just-returned frame was.
    definition = plugins.request_response_plugin(co_names=("handle",), path_fragment="app/views.py")
    definition["events"] = ["return"]
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])
    namespace = {"respond": responds}
    exec(RESPONDER, namespace)
    handle = namespace["handle"]

    def serve(n):
        for i in range(n):
            add(i, 1)
            handle(Request())

    _, raws = record(serve, 20, config={"filters": {"ignore_frames": ["app/views.py"]}})
    types_seen = [decode(r)["type"] for r in raws]
    assert types_seen.count("django_response") == 20


def fails_to_iterate():
    try:
        list(x for x in None)
    except TypeError:
        pass
    return "done"


def test_a_generator_expression_that_fails_before_it_starts_leaves_its_caller_recorded():
    _, raws = record(fails_to_iterate)
    recs = ours(raws)
    # The expression's frame never became current: its unwind is not its caller's.
    assert [(r["event"], r["co_name"]) for r in recs] == [("call", "fails_to_iterate"), ("return", "fails_to_iterate")]
    assert recs[0]["frame_id"] == recs[1]["frame_id"] and recs[1]["arg"] == "done"
