"""Ending a profiler's recording: save() publishes the container and stores its metadata through the
companion package, build_trace() hands it over as bytes; both cut the running capture, so recording
goes on in a fresh one. Threads, one trace per test and a forked child's first save."""

import logging
import os
import pathlib
import sys
import threading

import pytest

import tarn.db
import tarn.plugins
from conftest import run_script
from profiler_support import Companion, decode, frames_by_thread, named
from tarn import _tarn
from tarn.container import read_container


@pytest.fixture(autouse=True)
def no_profile_function_left():
    yield
    sys.setprofile(None)
    threading.setprofile(None)


@pytest.fixture
def calls(monkeypatch):
    """Stands in for the database module's two entries; lists their calls, keeps the files."""
    seen = {"metadata": [], "chunks": []}
    monkeypatch.setattr(tarn.db, "_save_trace_metadata", lambda *a, **k: seen["metadata"].append((a, k)))
    monkeypatch.setattr(tarn.db, "save_v3_trace_chunks", lambda *a, **k: seen["chunks"].append((a, k)))
    return seen


def published(db_path, trace_id):
    return read_container((pathlib.Path(db_path).parent / "raw" / f"{trace_id}.tarn").read_bytes())


def square(x):
    return x * x


def start(db_path, config=None, **attributes):
    companion = Companion(db_path, config, **attributes)
    _tarn.register_profiler(companion)
    return companion, companion.rust_profiler


def test_save_publishes_the_container_and_stores_its_metadata(db_path, calls):
    companion, profiler = start(db_path, {"sqlite_busy_timeout": 7, "keep": "me"})
    square(3)
    sys.setprofile(None)
    assert profiler.save() is None
    container = published(db_path, companion.trace_id)
    assert container.trace_id == companion.trace_id
    key = f"native_{threading.get_native_id()}"
    (raws,) = frames_by_thread(container).values()
    assert [r["event"] for r in named(raws, "square")] == ["call", "return"]
    meta = container.metadata()
    assert (meta["trace_id"], meta["root_trace_id"]) == (companion.trace_id, companion.trace_id)
    assert meta["meta"]["source"] == "tests" and meta["current_thread_id"] == key
    assert meta["meta"]["config"] == {"sqlite_busy_timeout": 7, "keep": "me", "use_monitoring": False,
                                      "use_rust": True}
    assert calls["metadata"] == [
        ((companion.trace_id,), {"db_path": pathlib.Path(db_path), "ignore_errors": True, "created_at": None,
                                 "timeout": 7})]
    assert calls["chunks"] == []
    assert profiler.trace_id == companion.trace_id  # kept for the next save


def test_two_saves_keep_the_trace_id_and_each_holds_what_came_between(db_path):
    companion, profiler = start(db_path)
    square(1)
    profiler.save()
    square(2)
    profiler.save()
    sys.setprofile(None)
    first, second = (read_container(p.read_bytes()) for p in tarn.db.trace_files(db_path, companion.trace_id))
    args = [[r["locals"]["x"] for raws in frames_by_thread(c).values() for r in named(raws, "square")]
            for c in (first, second)]
    assert args == [[1, 1], [2, 2]]
    tokens = [r.a for c in (first, second) for r in c.of_kind("thread")]
    assert tokens[1] > tokens[0]  # a new store, hence a new token, after each cut


def test_build_trace_hands_over_the_container_and_stores_nothing(db_path, calls):
    companion, profiler = start(db_path)
    square(4)
    data = profiler.build_trace()
    square(5)
    again = profiler.build_trace()
    sys.setprofile(None)
    assert isinstance(data, bytes)

    def squared(container):
        return [r["locals"]["x"] for raws in frames_by_thread(container).values() for r in named(raws, "square")]

    assert (squared(read_container(data)), squared(read_container(again))) == ([4, 4], [5, 5])
    assert read_container(data).metadata()["meta"]["config"]["use_monitoring"] is False
    assert calls == {"metadata": [], "chunks": []}
    raw = pathlib.Path(db_path).parent / "raw"
    assert not raw.exists() or list(raw.iterdir()) == []


def test_an_os_error_from_the_database_module_is_logged_and_anything_else_raised(db_path, monkeypatch, caplog):
    companion, profiler = start(db_path)
    square(1)
    sys.setprofile(None)

    def refuse(*args, **kwargs):
        raise PermissionError(13, "database is read-only")

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", refuse)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        assert profiler.save() is None
    (warning,) = [r for r in caplog.records if r.name == "tarn"]
    assert warning.getMessage() == (f"Failed to save trace {companion.trace_id} to file: "
                                    "PermissionError: [Errno 13] database is read-only")
    assert warning.exc_info is None

    def broken(*args, **kwargs):
        raise KeyError("schema")

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", broken)
    with pytest.raises(KeyError, match="schema"):
        profiler.save()


def test_two_threads_land_in_their_own_stores_with_their_thread_records(db_path, calls):
    companion, profiler = start(db_path, {"threading": True})
    worker = threading.Thread(target=lambda: [square(i) for i in range(3)], name="worker")
    worker.start()
    worker.join()
    square(10)
    sys.setprofile(None)
    container = read_container(profiler.build_trace())
    threads = {r.unpack()["thread_id"]: r.unpack() for r in container.of_kind("thread")}
    by_thread = frames_by_thread(container)
    main_key = f"native_{threading.get_native_id()}"
    worker_key = f"native_{worker.native_id}"
    assert set(threads) == {main_key, worker_key}
    assert threads[worker_key]["name"] == "worker"
    assert [r["locals"]["x"] for r in named(by_thread[worker_key], "square")] == [0, 0, 1, 1, 2, 2]
    assert [r["locals"]["x"] for r in named(by_thread[main_key], "square")] == [10, 10]


def test_a_thread_seen_after_a_cut_gets_a_fresh_token(db_path, tt):
    companion, profiler = start(db_path)
    square(1)
    first = profiler.build_trace()
    square(2)
    second = profiler.build_trace()
    sys.setprofile(None)
    (old,) = read_container(first).of_kind("thread")
    (new,) = read_container(second).of_kind("thread")
    assert old.unpack()["thread_id"] == new.unpack()["thread_id"] and new.a > old.a


def test_register_noop_profiler_stops_recording_on_its_own_thread_only(db_path):
    companion, profiler = start(db_path, {"threading": True})
    stop_main = threading.Event()
    keep_going = threading.Event()

    def worker():
        square(1)
        stop_main.set()
        keep_going.wait()
        square(2)

    thread = threading.Thread(target=worker)
    thread.start()
    stop_main.wait()
    _tarn.register_noop_profiler()
    square(100)  # not recorded: this thread's profile function records nothing now
    keep_going.set()
    thread.join()
    sys.setprofile(None)
    by_thread = frames_by_thread(read_container(profiler.build_trace()))
    recorded = {key: [r["locals"]["x"] for r in named(raws, "square")] for key, raws in by_thread.items()}
    assert {key: xs for key, xs in recorded.items() if xs} == {f"native_{thread.native_id}": [1, 1, 2, 2]}


def test_a_forked_childs_first_save_is_a_trace_of_its_own_built_in_memory(tmp_path):
    out = run_script(
        tmp_path,
        f"""
        import json, os, sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import tarn.db
        from profiler_support import Companion
        from tarn import _tarn

        DB = os.path.join({str(tmp_path)!r}, "db.sqlite")
        calls = []
        tarn.db.save_v3_trace_chunks = lambda trace_id, chunks, **kw: calls.append(
            (trace_id, sorted(kw), sum(len(c) for c in chunks)))

        def square(x):
            return x * x

        companion = Companion(DB)
        _tarn.register_profiler(companion)
        profiler = companion.rust_profiler
        square(1)
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            square(2)
            profiler.save()
            os.write(write_fd, json.dumps({{"ids": [profiler.trace_id, profiler.root_trace_id], "calls": calls}}).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        child = json.loads(os.read(read_fd, 65536))
        sys.setprofile(None)
        profiler.save()
        print(json.dumps({{"child": child, "parent": companion.trace_id, "parent_after": profiler.trace_id,
                          "parent_files": len(tarn.db.trace_files(DB, companion.trace_id))}}))
        """,
    )
    child_id, child_root = out["child"]["ids"]
    assert child_id == child_root != out["parent"]
    ((trace_id, keywords, size),) = out["child"]["calls"]
    assert trace_id == child_id and keywords == ["db_path", "ignore_errors", "timeout"] and size > 0
    assert out["parent_after"] == out["parent"] and out["parent_files"] == 1


def test_stores_another_thread_held_at_the_fork_are_left_alone_in_the_child(tmp_path):
    out = run_script(
        tmp_path,
        f"""
        import json, os, sys, threading
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import _tarn_testing as tt
        from profiler_support import Companion, frames_by_thread, named
        from tarn import _tarn
        from tarn.container import read_container

        def square(x):
            return x * x

        def squares(profiler):
            found = frames_by_thread(read_container(profiler.build_trace()))
            return sorted(r["locals"]["x"] for raws in found.values() for r in named(raws, "square"))

        # Under 1 MiB, open calls are tracked from the first record.
        companion = Companion(os.path.join({str(tmp_path)!r}, "db.sqlite"), {{"threading": True, "flush_subtree_mb": 0.5}})
        _tarn.register_profiler(companion)
        profiler = companion.rust_profiler
        square(1)
        worker = threading.Thread(target=square, args=(2,))
        worker.start()
        worker.join()

        def forked():
            hold = tt.profiler_hold_frames_registry(profiler)  # a store is being changed at the fork
            read_fd, write_fd = os.pipe()
            pid = os.fork()
            if pid == 0:
                square(3)
                found = {{"open": list(tt.profiler_open_subtrees(profiler).values()), "squares": squares(profiler)}}
                os.write(write_fd, json.dumps(found).encode())
                os._exit(0)
            os.waitpid(pid, 0)
            del hold
            return json.loads(os.read(read_fd, 65536))

        child = forked()
        square(4)
        sys.setprofile(None)
        threading.setprofile(None)
        print(json.dumps({{"child": child, "parent": squares(profiler)}}))
        """,
    )
    # Nothing the parent's threads recorded is read in the child; its own records are, and the
    # calls it tracks as open are its own (`forked`, open in the parent, is not among them).
    assert out["child"]["squares"] == [3, 3] and out["parent"] == [1, 1, 2, 2, 4, 4]
    (stack,) = out["child"]["open"]
    assert [entry[0] for entry in stack] == ["<root>"]


def boundary_plugin(monkeypatch):
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [
        tarn.plugins.test_boundary_plugin(co_names=("run_test",), path_fragment="test_profiler_save.py")])


class Item:
    def __init__(self, name):
        self.name = name
        self.cls = None


def run_test(item):
    return square(len(item.name))


def test_one_trace_per_test_cuts_a_trace_at_each_test(db_path, monkeypatch):
    boundary_plugin(monkeypatch)
    companion, profiler = start(db_path, one_trace_per_test=True, trace_name="configured")
    square(0)  # before any test: dropped when the first test starts
    ids = []
    for name in ("first", "second"):
        run_test(Item(name))
        ids.append(profiler.trace_id)
    sys.setprofile(None)
    assert len(set(ids)) == 2 and companion.trace_id not in ids
    assert profiler.root_trace_id == ids[-1]
    for trace_id, name in zip(ids, ("first", "second")):
        (path,) = tarn.db.trace_files(db_path, trace_id)
        container = read_container(path.read_bytes())
        (raws,) = frames_by_thread(container).values()
        recs = [decode(r) for r in raws]
        assert [(r["type"], r.get("co_name")) for r in recs] == [
            ("start_test", None), ("frame", "run_test"), ("frame", "square"), ("frame", "square"),
            ("frame", "run_test"), ("end_test", None)]
        assert recs[0]["test_name"] == name
        meta = container.metadata()
        assert (meta["trace_id"], meta["root_trace_id"], meta["trace_name"]) == (trace_id, trace_id, "configured")


class SavesWhenShown:
    """A value whose repr saves: the save takes the store the record showing it is meant for."""

    profiler = None

    def __repr__(self):
        type(self).profiler.save()
        return "saved"


def returns_a_value_that_saves():
    return SavesWhenShown()


def test_a_record_whose_value_saves_lands_whole_in_the_next_trace(db_path):
    companion, profiler = start(db_path)
    SavesWhenShown.profiler = profiler
    square(1)
    returns_a_value_that_saves()
    square(2)
    profiler.save()
    sys.setprofile(None)
    first, second = (read_container(p.read_bytes()) for p in tarn.db.trace_files(db_path, companion.trace_id))
    events = [[(r["event"], r["co_name"], r["arg"]) for raws in frames_by_thread(c).values()
               for r in map(decode, raws) if r["co_name"] in ("square", "returns_a_value_that_saves")]
              for c in (first, second)]
    name = "returns_a_value_that_saves"
    assert events == [[("call", "square", None), ("return", "square", 1), ("call", name, None)],
                      [("return", name, (0, b"saved")), ("call", "square", None), ("return", "square", 4)]]
