"""Subtree flushing through the profile hook: once a thread's recorded bytes reach the threshold,
closed runs of calls are cut out of its store, saved as traces of their own and replaced by a
"subtree_flushed" placeholder, until the bytes are at most half the threshold or no run is left."""

import logging
import sys
import time

import msgpack
import pytest

import tarn.db
from profiler_support import Companion, decode, frames_by_thread
from tarn import _tarn
from tarn.container import read_container

PLACEHOLDER_KEYS = ["type", "frame_id", "co_name", "flushed_trace_id", "flushed_bytes", "flushed_segment_count",
                    "timestamp"]


@pytest.fixture(autouse=True)
def no_profile_function_left():
    yield
    sys.setprofile(None)


def leaf(i):
    return i


def parent(n):
    for i in range(n):
        leaf(i)
    return n


def recorded(db_path, threshold_bytes, body, *args):
    companion = Companion(db_path, {"flush_subtree_mb": threshold_bytes / 2**20})
    _tarn.register_profiler(companion)
    try:
        body(*args)
    finally:
        sys.setprofile(None)
    (raws,) = frames_by_thread(read_container(companion.rust_profiler.build_trace())).values()
    return companion, raws


def stored(db_path, trace_id):
    """The frames of a flushed trace (saved once), and its metadata."""
    (path,) = tarn.db.trace_files(db_path, trace_id)
    container = read_container(path.read_bytes())
    (raws,) = frames_by_thread(container).values()
    return raws, container.metadata()


def expand(db_path, raws):
    """(event or "flushed", co_name) of each record, with every placeholder replaced by the records
    of the trace it names, recursively; also checks each placeholder against its trace."""
    out = []
    for raw in raws:
        rec = decode(raw)
        if rec["type"] != "subtree_flushed":
            out.append((rec["event"], rec["co_name"]))
            continue
        assert raw[0] == 0x87 and list(rec) == PLACEHOLDER_KEYS and msgpack.packb(rec) == raw
        assert raw[-9] == 0xcb  # the timestamp as a 64-bit float
        inner, meta = stored(db_path, rec["flushed_trace_id"])
        assert rec["flushed_bytes"] == sum(len(r) for r in inner)
        assert rec["co_name"] == decode(inner[0])["co_name"] if decode(inner[0])["type"] == "frame" else True
        out.extend(expand(db_path, inner))
    return out


def test_a_tiny_threshold_flushes_every_run_until_none_is_left(db_path):
    companion, raws = recorded(db_path, 100, parent, 5)
    # The placeholder alone is larger than the target: flushing goes on until no entry has a run,
    # so the whole closed call of `parent` ends up as one placeholder.
    (placeholder,) = [decode(r) for r in raws]
    assert (placeholder["type"], placeholder["co_name"], placeholder["flushed_segment_count"]) == (
        "subtree_flushed", "parent", 1)
    inner, meta = stored(db_path, placeholder["flushed_trace_id"])
    assert meta["root_trace_id"] == companion.trace_id and meta["trace_id"] == placeholder["flushed_trace_id"]
    assert meta["meta"]["config"]["use_monitoring"] is False
    kinds = [decode(r)["type"] for r in inner]
    assert kinds == ["frame"] + ["subtree_flushed"] * 5 + ["frame"]
    assert [decode(r)["co_name"] for r in inner[1:-1]] == ["leaf"] * 5
    assert expand(db_path, raws) == [("call", "parent")] + [("call", "leaf"), ("return", "leaf")] * 5 + [
        ("return", "parent")]


def test_flushing_stops_at_half_the_threshold(db_path):
    companion, raws = recorded(db_path, 6000, parent, 60)
    recs = [decode(r) for r in raws]
    placeholders = [r for r in recs if r["type"] == "subtree_flushed"]
    # Adjacent closed calls of `leaf` form one run: each flush cut a run of several of them.
    assert placeholders and all(p["co_name"] == "leaf" and p["flushed_segment_count"] > 1 for p in placeholders)
    assert (recs[0]["event"], recs[0]["co_name"]) == ("call", "parent")
    assert (recs[-1]["event"], recs[-1]["co_name"]) == ("return", "parent")
    # Whatever was flushed, the calls are all there, in order.
    assert expand(db_path, raws) == [("call", "parent")] + [("call", "leaf"), ("return", "leaf")] * 60 + [
        ("return", "parent")]
    # What stayed in the main trace is less than the threshold.
    assert sum(len(r) for r in raws) < 6000


def test_a_failed_flush_leaves_the_store_whole_and_is_not_retried_until_the_next_cut(db_path, monkeypatch, caplog):
    attempts = []

    def refuse(trace_id, **kwargs):
        attempts.append(trace_id)
        raise OSError("database is locked")

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", refuse)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        companion, raws = recorded(db_path, 100, parent, 5)
    # The first complete run failed to save: nothing was tried again in this capture.
    assert len(attempts) == 1
    assert [decode(r)["type"] for r in raws] == ["frame"] * 12
    assert expand(db_path, raws) == [("call", "parent")] + [("call", "leaf"), ("return", "leaf")] * 5 + [
        ("return", "parent")]
    warnings = [r for r in caplog.records if r.name == "tarn"]
    assert len(warnings) == 1 and "database is locked" in str(warnings[0].exc_info[1])


def test_open_subtrees_and_runs_are_tracked_once_exact(db_path, tt):
    companion = Companion(db_path, {"flush_subtree_mb": 1})  # below 1 MiB: exact from the first batch
    _tarn.register_profiler(companion)
    parent(3)
    stacks = tt.profiler_open_subtrees(companion.rust_profiler)
    sys.setprofile(None)
    (stack,) = stacks.values()
    assert stack[0][0] == "<root>"
    # The closed call of parent holds its three leaf calls as one run on the root sentinel.
    root_run = stack[0][3]
    assert root_run[0] == "parent" and root_run[1:3] == (0, 8) and root_run[4] == 1


def test_bytes_are_counted_with_every_record_and_subtrees_tracked_only_near_the_threshold(db_path, tt):
    companion = Companion(db_path)  # the default 500 MiB threshold
    _tarn.register_profiler(companion)
    parent(510)
    before = tt.profiler_thread_state(companion.rust_profiler)
    parent(1)
    after = tt.profiler_thread_state(companion.rust_profiler)
    sys.setprofile(None)
    assert 0 < before["bytes"] < after["bytes"]
    assert (before["tracking_subtrees"], after["tracking_subtrees"]) == (False, False)
    assert tt.profiler_open_subtrees(companion.rust_profiler) == {}

def test_saves_on_another_thread_while_a_thread_flushes_lose_nothing(db_path):
    # The cost (about 5 s, more on a loaded disk) is the saves, as many as fit while the worker
    # records and flushes: each stores a trace part (its file synced, a database row).
    import threading

    companion = Companion(db_path, {"flush_subtree_mb": 400 / 2**20, "threading": True})
    _tarn.register_profiler(companion)
    profiler = companion.rust_profiler
    done = threading.Event()
    outcome = {}

    def record():
        try:
            for _ in range(40):
                parent(4)
        except BaseException as error:  # noqa: BLE001 - the test reports whatever escaped
            outcome["error"] = error
        finally:
            done.set()

    worker = threading.Thread(target=record)
    worker.start()
    saves = 0
    while not done.is_set():
        profiler.save()  # takes the frames registry between the worker's appends and flushes
        saves += 1
        # Hands the interpreter to the worker, which would otherwise run only while a save waits
        # for the disk: the saves then fall all through its work, not on a starved worker.
        time.sleep(0)
    worker.join()
    sys.setprofile(None)
    threading.setprofile(None)
    profiler.save()
    assert "error" not in outcome and profiler.panicked is False and saves > 0
    # Every leaf call the worker made is in some saved trace, whole or inside a flushed subtree.
    leaves = 0
    for path in tarn.db.trace_files(db_path, companion.trace_id):
        container = read_container(path.read_bytes())
        # A thread whose next store was registered while a save was cutting is listed in the save
        # that takes that store: no part holds frames without their thread's record.
        assert set(container.thread_frames()) <= {r.a for r in container.of_kind("thread")}, path
        for raws in frames_by_thread(container).values():
            leaves += sum(1 for event, name in expand(db_path, raws) if (event, name) == ("call", "leaf"))
    assert leaves == 40 * 4
