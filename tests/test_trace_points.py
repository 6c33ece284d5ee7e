"""Trace points: the records of each normal return of a configured function, handed to the companion
package's `_save_trace_point_from_rust` while recording goes on."""

import logging
import threading

import msgpack
import pytest

import tarn._tarn as native
import tarn.db
import tarn.monitoring
from tarn import monitoring
from v3reader import read_container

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


def test_a_return_hands_over_exactly_the_calls_records_with_the_ten_arguments(db_path, handed):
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
    # the target's return waits until its records were handed over.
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
