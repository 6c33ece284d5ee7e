"""Subtree flushing on the recording path: past `flush_subtree_mb`, closed runs of calls are saved as
traces of their own and replaced in the main trace by "subtree_flushed" placeholders."""

import logging
import pathlib
import sqlite3

import msgpack
import pytest

import tarn._platform_info
import tarn.db
from tarn import monitoring
from tarn.container import read_container

PLACEHOLDER_KEYS = ["type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count",
                    "timestamp"]
WORKLOAD = {"trunk", "branch", "leaf"}


def leaf(i):
    return i + 1


def branch(n):
    total = 0
    for i in range(n):
        total += leaf(i)
    return total


def trunk(rounds, n):
    for _ in range(rounds):
        branch(n)


def frames_of(db_path, trace_id):
    """The records of a stored trace (its only thread), raw and decoded; the reader validates it."""
    container = read_container(tarn.db.load_trace(db_path, trace_id))
    (frames,) = container.thread_frames().values()
    return container, [(raw, msgpack.unpackb(raw, raw=False, strict_map_key=False)) for raw in frames]


def workload_events(records):
    return [(r["co_name"], r["event"]) for _, r in records if r.get("type") == "frame" and r["co_name"] in WORKLOAD]


def whole_pairs(records):
    """Every call in the records has its return, in order: {frame id: [call, return]}."""
    events = {}
    for _, r in records:
        events.setdefault(r["frame_id"], []).append(r["event"])
    return all(e == ["call", "return"] for e in events.values()), events


def record(db_path, config, rounds=60, n=8):
    with monitoring.recording(db_path, config) as monitor:
        trunk(rounds, n)
    return monitor


def test_flushed_runs_are_traces_of_their_own_linked_by_placeholders(db_path):
    monitor = record(db_path, {"flush_subtree_mb": 0.04})
    main, records = frames_of(db_path, monitor.trace_id)
    placeholders = [(raw, r) for raw, r in records if r.get("type") == "subtree_flushed"]
    assert len(placeholders) >= 3
    branch_calls = workload_events(records).count(("branch", "call"))
    for raw, placeholder in placeholders:
        assert raw[0] == 0x87 and raw[-9] == 0xCB
        assert list(msgpack.unpackb(raw, object_pairs_hook=lambda pairs: [k for k, _ in pairs])) == PLACEHOLDER_KEYS
        assert placeholder["type"] == "subtree_flushed" and placeholder["co_name"] == "branch"
        assert placeholder["frame_id"].startswith("frm_") and len(placeholder["frame_id"]) == 30
        assert isinstance(placeholder["timestamp"], float)
        flushed_id = placeholder["flushed_trace_id"]
        assert flushed_id.startswith("trc_") and len(flushed_id) == 30
        flushed, flushed_records = frames_of(db_path, flushed_id)
        meta = flushed.metadata()
        assert (flushed.trace_id, meta["trace_id"], meta["root_trace_id"]) == (flushed_id, flushed_id, monitor.trace_id)
        assert sum(len(raw) for raw, _ in flushed_records) == placeholder["flushed_bytes"]
        paired, events = whole_pairs(flushed_records)
        assert paired
        # One segment per flushed call of `branch`, each with all its `leaf` calls.
        calls = workload_events(flushed_records)
        assert calls.count(("branch", "call")) == placeholder["flushed_segment_count"]
        assert calls.count(("leaf", "call")) == 8 * placeholder["flushed_segment_count"]
        branch_calls += placeholder["flushed_segment_count"]
        # Values the flushed records refer to travel with them.
        referenced = set()
        for raw, _ in flushed_records:
            msgpack.unpackb(raw, ext_hook=lambda code, data: referenced.add(int.from_bytes(data, "big")) if code == 9 else None)
        assert referenced <= set(flushed.values())
    assert any(p["flushed_segment_count"] > 1 for _, p in placeholders)  # adjacent siblings merged
    assert branch_calls == 60  # nothing lost, nothing twice
    # The main trace keeps what was not flushed, around the placeholders.
    assert workload_events(records)[0] == ("trunk", "call") and workload_events(records)[-1] == ("trunk", "return")
    assert main.metadata()["root_trace_id"] == monitor.trace_id


def test_without_flushing_nothing_is_cut(db_path):
    monitor = record(db_path, {"flush_subtree_mb": False})
    _, records = frames_of(db_path, monitor.trace_id)
    assert not [r for _, r in records if r.get("type") == "subtree_flushed"]
    assert workload_events(records).count(("branch", "call")) == 60


@pytest.fixture
def failing_once(monkeypatch):
    """Makes one step of a flush's save fail: "metadata" (the companion's database call, after the
    container was published) or "prepare" (the platform facts, before anything was written)."""
    failures = []

    def install(step, main_trace_id):
        if step == "metadata":
            real = tarn.db._save_trace_metadata

            def save_metadata(trace_id, **kwargs):
                if trace_id != main_trace_id():
                    failures.append(trace_id)
                    raise sqlite3.OperationalError("database is locked")
                return real(trace_id, **kwargs)

            monkeypatch.setattr(tarn.db, "_save_trace_metadata", save_metadata)
        else:
            real = tarn._platform_info.environment

            def environment():
                if not failures:
                    failures.append("prepare")
                    raise ValueError("no platform facts")
                return real()

            monkeypatch.setattr(tarn._platform_info, "environment", environment)
        return failures

    return install


@pytest.mark.parametrize("step", ["metadata", "prepare"])
def test_a_failed_flush_leaves_the_main_trace_whole_and_is_not_tried_again(db_path, failing_once, caplog, step):
    expected = workload_events(frames_of(db_path, record(db_path, {"flush_subtree_mb": False}).trace_id)[1])
    ids = {}
    failures = failing_once(step, lambda: ids["main"])
    with caplog.at_level(logging.WARNING, logger="tarn"):
        monitor = monitoring.start(db_path, {"flush_subtree_mb": 0.04})
        ids["main"] = monitor.trace_id
        trunk(60, 8)
        monitoring.stop(monitor)
    assert len(failures) == 1  # past the threshold on every later event, yet tried once
    _, records = frames_of(db_path, monitor.trace_id)
    assert not [r for _, r in records if r.get("type") == "subtree_flushed"]
    assert workload_events(records) == expected
    assert whole_pairs([(raw, r) for raw, r in records if r.get("co_name") in {"branch", "leaf"}])[0]
    # One warning, naming the flushed trace, its container and the cause; no container is left
    # behind for records that stayed in the main trace.
    (warning,) = [r for r in caplog.records if r.name == "tarn"]
    message = warning.getMessage()
    cause = "OperationalError: database is locked" if step == "metadata" else "ValueError: no platform facts"
    assert message.startswith("Tarn could not flush subtree trace trc_") and cause in message
    flushed_id = message.split()[6]
    kept = pathlib.Path(db_path).parent / "raw" / f"{flushed_id}.tarn"
    assert str(kept) in message and not list(kept.parent.glob(f"{flushed_id}*"))


def switch_in_flush(monkeypatch, monitor_of, step):
    """Makes the first flush build the recording's trace while its own save runs: while its
    container is written ("publish", the companion's platform facts) or while its row is stored
    ("row"). Answers {flushed trace id or "publish": the trace built}."""
    built = {}
    if step == "row":
        real = tarn.db._save_trace_metadata

        def save_metadata(trace_id, **kwargs):
            if trace_id != monitor_of().trace_id and not built:
                built[trace_id] = read_container(monitor_of().build_trace())
            return real(trace_id, **kwargs)

        monkeypatch.setattr(tarn.db, "_save_trace_metadata", save_metadata)
    else:
        real = tarn._platform_info.environment

        def environment():
            if not built and monitor_of() is not None and monitor_of().active:
                built["publish"] = None  # the build's own platform facts come through here too
                built["publish"] = read_container(monitor_of().build_trace())
            return real()

        monkeypatch.setattr(tarn._platform_info, "environment", environment)
    return built


@pytest.mark.parametrize("step", ["publish", "row"])
def test_a_capture_switch_during_a_flush_keeps_every_record_exactly_once(db_path, monkeypatch, caplog, step):
    holder = {"monitor": None}
    built = switch_in_flush(monkeypatch, lambda: holder["monitor"], step)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        holder["monitor"] = monitor = monitoring.start(db_path, {"flush_subtree_mb": 0.04})
        trunk(60, 8)
        monitoring.stop(monitor)
    assert not [r for r in caplog.records if r.name == "tarn"]
    ((key, first),) = built.items()
    (frames,) = first.thread_frames().values()
    first_records = [(raw, msgpack.unpackb(raw, raw=False, strict_map_key=False)) for raw in frames]
    _, later_records = frames_of(db_path, monitor.trace_id)
    # Every call of `branch` is in one of the two main traces, or in a flushed trace a placeholder
    # there names; never twice, never missing.
    stored = {row[0] for row in sqlite3.connect(db_path).execute("SELECT trace_id FROM trace_files")}
    calls = 0
    named = set()
    for records in (first_records, later_records):
        calls += workload_events(records).count(("branch", "call"))
        for _, r in records:
            if r.get("type") == "subtree_flushed":
                named.add(r["flushed_trace_id"])
                assert r["flushed_trace_id"] in stored
                calls += workload_events(frames_of(db_path, r["flushed_trace_id"])[1]).count(("branch", "call"))
    assert calls == 60
    # No flushed trace is stored that no placeholder names.
    assert stored - named == {monitor.trace_id}
    # The switch came while the run was written or its row stored, before its placeholder could take
    # its place: the trace it cut holds the run whole, and the flushed trace is gone again, row and
    # container.
    assert not [r for _, r in first_records if r.get("type") == "subtree_flushed"]
    assert [p.name for p in (pathlib.Path(db_path).parent / "raw").iterdir() if "-" not in p.name] == []
    if step == "row":
        assert key not in stored and not list((pathlib.Path(db_path).parent / "raw").glob(f"{key}*"))
    # The next capture goes on flushing runs of its own.
    assert [r for _, r in later_records if r.get("type") == "subtree_flushed"]


def test_a_save_starts_subtree_tracking_over(db_path, tt):
    with monitoring.recording(db_path, {"flush_subtree_mb": 0.04}) as monitor:
        trunk(30, 8)
        epoch = tt.monitor_state(monitor)["subtree_epoch"]
        first = read_container(monitor.build_trace())
        assert tt.monitor_state(monitor)["subtree_epoch"] == epoch + 1
        trunk(30, 8)
    (frames,) = first.thread_frames().values()
    assert [msgpack.unpackb(f)["type"] for f in frames].count("subtree_flushed") >= 1
    _, records = frames_of(db_path, monitor.trace_id)
    # The second capture flushed its own runs, none of the first's.
    placeholders = [r for _, r in records if r.get("type") == "subtree_flushed"]
    assert placeholders and sum(p["flushed_segment_count"] for p in placeholders) < 30


def deep(k, n):
    if k:
        return deep(k - 1, n)
    return branch(n)


def all_records(db_path, trace_id):
    """The records of a trace with every placeholder's trace read in too: (records, placeholders)."""
    _, records = frames_of(db_path, trace_id)
    placeholders = [r for _, r in records if r.get("type") == "subtree_flushed"]
    for placeholder in list(placeholders):
        nested, more = all_records(db_path, placeholder["flushed_trace_id"])
        records += nested
        placeholders += more
    return records, placeholders


def test_no_run_too_small_to_pay_for_its_publication_is_flushed(db_path):
    # Past the threshold on open calls alone: each return closes a run of a few records, each too
    # small (below a 64th of the threshold) to be worth a trace of its own. The cost (0.3-5 s, with the
    # disk's load) is the runs that are flushed, some 200, each a trace stored with a database row.
    mb = 0.05
    with monitoring.recording(db_path, {"flush_subtree_mb": mb}) as monitor:
        deep(500, 0)
    records, placeholders = all_records(db_path, monitor.trace_id)
    assert placeholders
    smallest = int(mb * 1024 * 1024) // 64
    assert min(p["flushed_bytes"] for p in placeholders) >= smallest
    calls = [r["co_name"] for _, r in records if r.get("type") == "frame" and r["event"] == "call"]
    assert (calls.count("deep"), calls.count("branch")) == (501, 1)  # each call exactly once


def test_the_recording_file_gives_back_the_room_of_flushed_chunks(db_path):
    monitor = record(db_path, {"flush_subtree_mb": 2}, rounds=2000)
    records, placeholders = all_records(db_path, monitor.trace_id)
    assert workload_events(records).count(("branch", "call")) == 2000
    flushed = sum(p["flushed_bytes"] for p in placeholders)
    (main,) = tarn.db.trace_files(db_path, monitor.trace_id)
    stat = main.stat()
    # Much of what was flushed lay in whole chunks of the recording's file: those are holes now (how
    # much shares a chunk with records kept depends on when the writer took the chunks).
    assert flushed > stat.st_size / 2
    assert stat.st_blocks * 512 < stat.st_size - flushed / 4


# What differs between two recordings of the same program: ids and clocks (each of a fixed size).
VARYING = {"frame_id", "timestamp", "flushed_trace_id", "user_code_call_site"}


def masked(frame):
    try:
        record = msgpack.unpackb(frame, raw=False, strict_map_key=False)
    except ValueError:
        return frame  # not a record: the zeros where a flushed chunk's frames were
    if not isinstance(record, dict):
        return frame
    return {k: v for k, v in record.items() if k not in VARYING}


def shapes(db_path, trace_id):
    """The recording's containers, main first, then each flushed one where its placeholder is: each
    as its records' kinds, places and sizes, its threads' spans and their frames (ids and clocks left
    out). (Not the frames of chunks no span reads: a flushed chunk's are zeros or not as its writer
    had let go of it or not at the flush.)"""
    out = []
    container = read_container(tarn.db.load_trace(db_path, trace_id))
    threads = container.thread_frames()
    out.append(([(r.kind, r.offset, r.a, r.b, r.c, len(r.payload)) for r in container.records], container.index["threads"],
                {token: [masked(f) for f in frames] for token, frames in threads.items()}))
    for frames in threads.values():
        for frame in frames:
            record = masked(frame)
            if isinstance(record, dict) and record.get("type") == "subtree_flushed":
                out.extend(shapes(db_path, msgpack.unpackb(frame)["flushed_trace_id"]))
    return out


@pytest.mark.parametrize("rounds, flushed", [(1500, True), (300, False)], ids=["flushed", "stopped before a flush"])
def test_runs_written_ahead_leave_the_containers_a_copy_at_each_flush_leaves(tmp_path, tt, rounds, flushed):
    # The same program recorded twice: each flushed run copied at its flush, and each written ahead.
    # Past the threshold the flushes come alike, and each container (main and flushed ones) has the
    # same records at the same places; so does the main one when the run written ahead is never
    # flushed, its holes filled at the save.
    recorded = {}
    try:
        for ahead in (False, True):
            tt.write_runs_ahead(ahead)
            counters = (tt.chunks_written_ahead(), tt.run_files_kept(), tt.holes_filled())
            db_path = tmp_path / ("ahead" if ahead else "copied") / "db.sqlite"
            db_path.parent.mkdir()
            monitor = record(db_path, {"flush_subtree_mb": 2}, rounds=rounds, n=10)
            recorded[ahead] = shapes(db_path, monitor.trace_id), [after - before for before, after in
                                                                 zip(counters, (tt.chunks_written_ahead(), tt.run_files_kept(),
                                                                                tt.holes_filled()))]
            assert not [p for p in (db_path.parent / "raw").iterdir() if p.name.endswith(".tmp")]
    finally:
        tt.write_runs_ahead(True)
    (copied, none), (ahead, (written, kept, filled)) = recorded[False], recorded[True]
    assert none == [0, 0, 0]
    assert len(ahead) == len(copied) and ahead == copied
    assert written > 0
    if flushed:
        assert len(ahead) > 3 and kept == len(ahead) - 1  # every flushed run's file kept
    else:
        assert len(ahead) == 1 and kept == 0 and filled == written
