"""Trace points: the records of each normal return of a configured function, handed to the companion
package's `_save_trace_point_from_rust` while recording goes on."""

import json
import logging
import signal
import threading
import types

import msgpack
import pytest

import tarn._tarn as native
import tarn.db
import tarn.monitoring
import tarn.plugins
from conftest import run_file
from tarn import monitoring
from tarn.container import read_container

CONFIG = {"trace_points": {"on_return": ["target", "recurse", "raising", "spanning", "big", "many"]}, "sqlite_busy_timeout": 9,
          "keep": "me"}


def inner(n):
    return n * 2


def target(n):
    return inner(n) + 1


def raising():
    inner(0)
    raise KeyError("no")


def recurse(n):
    return 0 if n == 0 else recurse(n - 1) + 1


def spanning(monitor):
    inner(1)
    monitor.build_trace()  # the capture the call began in is gone
    return inner(2)


def big(n):
    for i in range(n):
        inner(i)
    return n


def caller(rounds, n):
    for _ in range(rounds):
        big(n)


def many(n):
    for i in range(n):
        inner(i)
    return n


def siblings_then_many(k, n):
    for i in range(k):
        inner(i)
    return many(n)


@pytest.fixture
def handed(monkeypatch):
    calls = []
    monkeypatch.setattr(tarn.monitoring, "_save_trace_point_from_rust", lambda *args: calls.append(args))
    return calls


def decoded(frames):
    return [msgpack.unpackb(f, raw=False, strict_map_key=False) for f in frames]


def main_frames(db_path, monitor):
    container = read_container(tarn.db.load_trace(db_path, monitor.trace_id))
    threads = {r.a: r.unpack()["thread_id"] for r in container.of_kind("thread")}
    return {threads[token]: frames for token, frames in container.thread_frames().items()}


def test_a_return_passes_on_exactly_the_calls_records_with_the_ten_arguments(db_path, handed):
    with monitoring.recording(db_path, CONFIG, source="points") as monitor:
        assert monitor.has_trace_points
        target(3)
    (args,) = handed
    assert len(args) == 10
    thread_key, frames, co_name, db, source, lightweight, trace_id, config, timeout, values = args
    (key, recorded), = main_frames(db_path, monitor).items()
    assert (thread_key, co_name, db, source, lightweight, trace_id, timeout) == (
        key, "target", db_path, "points", False, monitor.trace_id, 9)
    assert config == {"sqlite_busy_timeout": 9, "keep": "me", "use_monitoring": True, "use_rust": True}
    assert isinstance(frames, list) and all(type(f) is bytes for f in frames)
    assert [(r["co_name"], r["event"]) for r in decoded(frames)] == [
        ("target", "call"), ("inner", "call"), ("inner", "return"), ("target", "return")]
    # The very records of the trace, from the call's own to its return's; the trace keeps them.
    start = recorded.index(frames[0])
    assert recorded[start:start + len(frames)] == frames
    assert isinstance(values, list) and all(type(i) is int and type(b) is bytes for i, b in values)


def handler(request):
    inner(request.number)
    return types.SimpleNamespace(status_code=200)


def test_a_target_named_by_a_plugin_hands_its_calls_plugin_records_as_those_of_its_return(db_path, handed,
                                                                                        monkeypatch):
    # The request record comes before the call's own record, as the response comes after its return's.
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [
        tarn.plugins.request_response_plugin(co_names=("handler",), path_fragment="test_trace_points.py")])
    with monitoring.recording(db_path, {"trace_points": {"on_return": ["handler"]}}) as monitor:
        inner(0)
        handler(types.SimpleNamespace(method="GET", path_info="/items/", number=4))
    (args,) = handed
    records = [(r["type"], r.get("co_name"), r.get("event")) for r in decoded(args[1])]
    assert records == [("django_request", None, None), ("frame", "handler", "call"), ("frame", "inner", "call"),
                       ("frame", "inner", "return"), ("frame", "handler", "return"), ("django_response", None, None)]
    (recorded,) = main_frames(db_path, monitor).values()
    assert recorded[-len(args[1]):] == args[1]


def test_a_target_that_raises_hands_nothing_and_leaves_no_marker(db_path, handed):
    with monitoring.recording(db_path, CONFIG):
        with pytest.raises(KeyError):
            raising()
        target(1)
    assert [args[2] for args in handed] == ["target"]
    assert [r["co_name"] for r in decoded(handed[0][1])][0] == "target"


def test_recursion_hands_each_level_innermost_first(db_path, handed):
    with monitoring.recording(db_path, CONFIG):
        recurse(2)
    levels = [decoded(args[1]) for args in handed]
    assert [len(level) for level in levels] == [2, 4, 6]
    for level, arg in zip(levels, [0, 1, 2]):
        assert (level[0]["event"], level[-1]["event"], level[-1]["arg"]) == ("call", "return", arg)
        assert level[0]["frame_id"] == level[-1]["frame_id"]
    assert levels[2][1:-1] == levels[1]


def test_a_capture_switch_during_the_call_hands_nothing(db_path, handed):
    with monitoring.recording(db_path, CONFIG) as monitor:
        spanning(monitor)
        target(1)
    assert [args[2] for args in handed] == ["target"]


def test_another_threads_target_is_handed_with_its_own_key(db_path, handed):
    with monitoring.recording(db_path, CONFIG) as monitor:
        worker = threading.Thread(target=target, args=(5,), name="pointer")
        worker.start()
        worker.join()
    (args,) = handed
    container = read_container(tarn.db.load_trace(db_path, monitor.trace_id))
    names = {r.unpack()["thread_id"]: r.unpack()["name"] for r in container.of_kind("thread")}
    assert names[args[0]] == "pointer"
    assert decoded(args[1])[-1]["arg"] == 11


def test_a_failing_companion_is_logged_once_per_call_and_recording_goes_on(db_path, monkeypatch, caplog):
    def fail(*args):
        assert native._current_thread_hook_state() == 0x02  # nothing it runs is recorded
        raise ValueError("cannot store")

    monkeypatch.setattr(tarn.monitoring, "_save_trace_point_from_rust", fail)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        with monitoring.recording(db_path, CONFIG) as monitor:
            assert target(1) == 3
            assert native._current_thread_hook_state() == 0
            inner(7)
    (warning,) = [r for r in caplog.records if r.name == "tarn"]
    assert warning.getMessage() == "Tarn hit an unexpected exception in its native code."
    assert str(warning.exc_info[1]) == "cannot store"
    (frames,) = main_frames(db_path, monitor).values()
    assert ("inner", "return", 14) in [(r["co_name"], r["event"], r.get("arg")) for r in decoded(frames)]


def test_an_interrupt_in_the_companion_reaches_the_program(db_path, monkeypatch):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(tarn.monitoring, "_save_trace_point_from_rust", interrupt)
    with monitoring.recording(db_path, CONFIG) as monitor:
        with pytest.raises(KeyboardInterrupt):
            target(1)
        assert native._current_thread_hook_state() == 0
        inner(8)
    (frames,) = main_frames(db_path, monitor).values()
    assert ("inner", "return", 16) in [(r["co_name"], r["event"], r.get("arg")) for r in decoded(frames)]


# A directory name the OS gives as bytes that are not UTF-8 comes as a str with lone surrogates.
@pytest.mark.parametrize("directory", ["traces", "caf\udce9"], ids=["utf-8", "not utf-8"])
def test_the_stand_in_stores_trace_points(tmp_path, directory):
    db_path = str(tmp_path / directory / "tarn.sqlite")
    with monitoring.recording(db_path, CONFIG) as monitor:
        target(2)
    (point,) = tarn.db.trace_points(db_path)
    assert (point["trace_id"], point["co_name"]) == (monitor.trace_id, "target")
    assert [r["event"] for r in decoded(point["frames"])] == ["call", "call", "return", "return"]


def test_no_trace_points_configured(db_path, handed):
    with monitoring.recording(db_path, {}) as monitor:
        assert not monitor.has_trace_points
        target(1)
    assert handed == []


def test_flushing_keeps_trace_points_whole(db_path, handed):
    # Runs inside a target are flushed while it runs (the marker follows the cut); a flush due at
    # the target's return waits until its records were passed on.
    with monitoring.recording(db_path, {**CONFIG, "flush_subtree_mb": 0.01}) as monitor:
        caller(6, 40)
    assert [args[2] for args in handed] == ["big"] * 6
    flushed_inner = 0
    for args in handed:
        records = decoded(args[1])
        assert (records[0]["co_name"], records[0]["event"]) == ("big", "call")
        assert (records[-1]["co_name"], records[-1]["event"], records[-1]["arg"]) == ("big", "return", 40)
        placeholders = [r for r in records if r.get("type") == "subtree_flushed"]
        assert placeholders
        for p in placeholders:
            flushed = read_container(tarn.db.load_trace(db_path, p["flushed_trace_id"]))
            (frames,) = flushed.thread_frames().values()
            flushed_inner += [(r["co_name"], r["event"]) for r in decoded(frames)].count(("inner", "call"))
        flushed_inner += [(r.get("co_name"), r.get("event")) for r in records].count(("inner", "call"))
    assert flushed_inner == 6 * 40
    (frames,) = main_frames(db_path, monitor).values()
    assert any(r.get("type") == "subtree_flushed" and r["co_name"] == "big" for r in decoded(frames))


def test_a_flush_before_a_targets_call_moves_its_marker(db_path, handed):
    # The earlier siblings' run is the largest when the target's calls pass the threshold: it is cut
    # out from before the target's call record, which moves down.
    with monitoring.recording(db_path, {**CONFIG, "flush_subtree_mb": 0.01}) as monitor:
        siblings_then_many(16, 12)
    (args,) = handed
    records = decoded(args[1])
    assert (records[0]["co_name"], records[0]["event"]) == ("many", "call")
    assert (records[-1]["co_name"], records[-1]["event"]) == ("many", "return")
    (frames,) = main_frames(db_path, monitor).values()
    main = decoded(frames)
    cut = [i for i, r in enumerate(main) if r.get("type") == "subtree_flushed"]
    call = next(i for i, r in enumerate(main) if r.get("co_name") == "many")
    assert cut and cut[0] < call


# A recording whose trace points meet the database on their own thread: SIGUSR1 arrives once, at
# the place WHERE names, and its handler calls a target or saves. Each store's transaction spans
# Python code there, so a store the handler makes that waited for the database would wait for its
# own thread (for the whole busy timeout, and then be lost). Trace points go to a companion of the
# test's own (which keeps nothing back) unless the stand-in's is named.
ON_ITS_OWN_THREAD = """
import json, os, signal, sqlite3, sys, time
import msgpack
import tarn.db, tarn.monitoring
from tarn import monitoring
DB = os.path.join({tmp!r}, "db.sqlite")
WHERE, TIMEOUT = {where!r}, {timeout!r}
fired = []
monitor = None

def target(n):
    return n + 1

def once():
    if not fired:
        fired.append(1)
        signal.raise_signal(signal.SIGUSR1)

def on_usr1(signum, frame):
    if WHERE == "point in a save's store":
        target(5)
    elif WHERE == "stand-in's point in a save's store":
        # Called as the native core calls it.
        tarn.monitoring._save_trace_point_from_rust("by hand", [msgpack.packb({{"arg": 6}})], "target", DB, "t",
                                                    False, monitor.trace_id, {{}}, TIMEOUT or 60, [])
    else:
        monitor.save()

real_sync = tarn.db._sync_directory
def sync_directory(path):  # called inside a save's transaction
    if WHERE != "save in a point's store":
        once()
    return real_sync(path)
tarn.db._sync_directory = sync_directory

def own_store(thread_id, frames, co_name, db_path, *args):
    # Keeps its transaction open while Python code runs inside it.
    conn = sqlite3.connect(db_path, timeout=TIMEOUT or 60, isolation_level=None)
    try:
        conn.execute("CREATE TABLE IF NOT EXISTS points (arg INTEGER)")
        conn.execute("BEGIN IMMEDIATE")
        if WHERE == "save in a point's store":
            once()
        conn.execute("INSERT INTO points VALUES (?)", (msgpack.unpackb(frames[-1], raw=False)["arg"],))
        conn.execute("COMMIT")
    finally:
        conn.close()
if not WHERE.startswith("stand-in"):
    tarn.monitoring._save_trace_point_from_rust = own_store

signal.signal(signal.SIGUSR1, on_usr1)
config = {{"trace_points": {{"on_return": ["target"]}}}}
if TIMEOUT is not None:
    config["sqlite_busy_timeout"] = TIMEOUT
monitor = monitoring.start(DB, config)
target(1)
monitor.save()
target(2)
monitoring.stop(monitor)
if WHERE.startswith("stand-in"):
    points = [msgpack.unpackb(p["frames"][-1], raw=False)["arg"] for p in tarn.db.trace_points(DB)]
else:
    with sqlite3.connect(DB) as conn:
        points = [arg for (arg,) in conn.execute("SELECT arg FROM points ORDER BY rowid")]
print(json.dumps({{"fired": fired, "points": points, "parts": len(tarn.db.trace_files(DB, monitor.trace_id))}}))
"""


@pytest.mark.parametrize("timeout", [1, None], ids=["short busy timeout", "default busy timeout"])
@pytest.mark.parametrize(
    "where, points, parts",
    [
        # Made once the save's store has ended, before the program goes on.
        ("point in a save's store", [2, 6, 3], 2),
        # The stand-in keeps it until its own use of the database ends.
        ("stand-in's point in a save's store", [2, 6, 3], 2),
        # A save a handler makes inside a trace point's store is written once that store ends.
        ("save in a point's store", [2, 3], 3),
    ],
)
def test_a_store_reached_inside_another_on_its_thread_waits_for_it_to_end(tmp_path, where, timeout, points, parts):
    script = tmp_path / "script.py"
    script.write_text(ON_ITS_OWN_THREAD.format(tmp=str(tmp_path), where=where, timeout=timeout))
    proc = run_file(script, timeout=30)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.splitlines()[-1]) == {"fired": [1], "points": points, "parts": parts}
    assert proc.stderr == ""


def test_the_stand_in_stores_every_point_that_waited_for_its_use_in_order(tmp_path):
    # A handler that makes a point on every signal can leave many waiting for one use of the
    # database: each is stored once that use ends, in the order they came.
    db_path = tmp_path / "db.sqlite3"
    with tarn.db._connection(db_path, 60):
        for i in range(600):
            tarn.db.save_trace_point("by hand", 1, f"f{i}", [msgpack.packb({"arg": i})], [], db_path=db_path,
                                     source="s", timeout=60)
    assert [p["co_name"] for p in tarn.db.trace_points(db_path)] == [f"f{i}" for i in range(600)]


def test_code_a_signal_handler_runs_while_a_point_is_handed_over_stays_recorded(db_path, monkeypatch):
    # A point reached while a save stores (as from a signal handler) is handed over once the store
    # has ended, outside any callback; a signal handler that runs during that hand-over calls
    # recorded code. Its events are the companion's time, not recorded, but its code must stay
    # recorded on every thread afterwards.
    handled = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: handled.append(inner(50)))
    store = tarn.db._save_trace_metadata

    def store_reaching_a_point(*args, **kwargs):
        if not handled:
            target(1)
        return store(*args, **kwargs)

    def hand_over(*args):
        signal.raise_signal(signal.SIGUSR1)

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", store_reaching_a_point)
    monkeypatch.setattr(tarn.monitoring, "_save_trace_point_from_rust", hand_over)
    try:
        with monitoring.recording(db_path, CONFIG) as monitor:
            monitor.save()
            assert handled == [100]
            workers = [threading.Thread(target=inner, args=(n,)) for n in (3, 4)]
            for worker in workers:
                worker.start()
                worker.join()
            inner(5)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    records = [r for frames in main_frames(db_path, monitor).values() for r in decoded(frames) if r["co_name"] == "inner"]
    # The point's own call of `inner` (in the save's store, so in the next part) and the three after.
    assert sorted(r["arg"] for r in records if r["event"] == "return") == [2, 6, 8, 10]
    assert [r["event"] for r in records].count("call") == 4
