"""Handing traces to tarn.db, and saving loose parts as a trace of their own."""

import errno
import fcntl
import logging
import os
import sys
import threading
from pathlib import Path

import msgpack
import pytest

import tarn.db
from conftest import new_trace_id
from tarn.container import read_container


class Recorder:
    def __init__(self, raises=None):
        self.calls = []
        self.raises = raises

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises:
            raise self.raises


def test_save_trace_metadata_call(tt, monkeypatch, db_path):
    rec = Recorder()
    monkeypatch.setattr(tarn.db, "_save_trace_metadata", rec)
    for ignore in (True, False):
        tt.save_trace_metadata("trc_x", db_path, 7, ignore)
    for (args, kwargs), ignore in zip(rec.calls, (True, False)):
        assert args == ("trc_x",)
        assert list(kwargs) == ["db_path", "ignore_errors", "created_at", "timeout"]
        assert kwargs["db_path"] == Path(db_path) and isinstance(kwargs["db_path"], Path)
        assert kwargs["ignore_errors"] is ignore and kwargs["created_at"] is None
        assert kwargs["timeout"] == 7 and type(kwargs["timeout"]) is int


@pytest.mark.parametrize("container", [b"", b"\x01\x02"])
def test_save_container_bytes_call(tt, monkeypatch, db_path, container):
    rec = Recorder()
    monkeypatch.setattr(tarn.db, "save_v3_trace_chunks", rec)
    tt.save_container_bytes("trc_y", container, db_path, 60)
    ((args, kwargs),) = rec.calls
    assert args == ("trc_y", (container,)) and type(args[1]) is tuple and type(args[1][0]) is bytes
    assert list(kwargs) == ["db_path", "ignore_errors", "timeout"]
    assert kwargs["ignore_errors"] is True and kwargs["timeout"] == 60


def test_companion_errors_come_back_unchanged(tt, monkeypatch, db_path):
    monkeypatch.delattr(tarn.db, "save_v3_trace_chunks")
    with pytest.raises(AttributeError):
        tt.save_container_bytes("trc_y", b"", db_path, 60)
    monkeypatch.setattr(tarn.db, "_save_trace_metadata", Recorder(raises=KeyError("boom")))
    with pytest.raises(KeyError, match="boom"):
        tt.save_trace_metadata("trc_x", db_path, 7, False)
    monkeypatch.setitem(sys.modules, "tarn.db", None)
    with pytest.raises(ImportError):
        tt.save_trace_metadata("trc_x", db_path, 7, True)


def test_stored_trace_frees_its_final_name(tt, db_path):
    trace_id = new_trace_id()
    for round_ in range(2):
        capture = tt.capture_for_trace(db_path, trace_id, 1.0)
        store = tt.frame_store(capture, 1)
        store.append(b"round %d" % round_)
        capture.finish([], b"\x80", [store])
        tt.save_trace_metadata(trace_id, db_path, 5, False)
        assert not os.path.exists(capture.info()["final_path"])
        stored = read_container(tarn.db.load_trace(db_path, trace_id))
        assert stored.thread_frames() == {1: [b"round %d" % round_]}


class Thread:
    def __init__(self, name):
        self.name, self.ident, self.native_id, self.daemon = name, 11, 12, False

    def is_alive(self):
        return True


def source_store(tt, db_path, records):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    capture.keep_in_memory()
    store = tt.frame_store(capture, 99)
    for r in records:
        store.append(r)
    return capture, store


def save(tt, db_path, stores, threads, trace_id, values=()):
    tt.save_from_parts(
        stores, threads, trace_id, "sub", "pytest", 2.5, "a", {"k": 1}, True, "trc_" + "R" * 26, list(values),
        db_path, 5,
    )


def test_save_from_parts(tt, db_path):
    records_a = [b"A" * 200] * 3000  # read in two batches of at most 512 KiB
    records_b = [b"B" * 700_000, b"b"]
    _, store_a = source_store(tt, db_path, records_a)
    _, store_b = source_store(tt, db_path, records_b)
    trace_id = new_trace_id()
    threads = [("b", Thread("tb")), ("c", Thread("tc"))]
    save(tt, db_path, [("a", store_a), ("b", store_b)], threads, trace_id, [(3, b"\xa1x"), (1, b"\xc3")])
    container = read_container(tarn.db.load_trace(db_path, trace_id))
    assert container.thread_frames() == {1: records_a, 2: records_b}  # stores first, in order
    assert [(r.a, msgpack.unpackb(r.payload)["thread_id"]) for r in container.of_kind("thread")] == [(2, "b"), (3, "c")]
    kinds = [r.kind_name for r in container.records]
    assert kinds[:2] == ["value", "value"] and kinds.index("chunk") == 2
    meta = container.metadata()
    assert (meta["trace_id"], meta["trace_name"], meta["root_trace_id"]) == (trace_id, "sub", "trc_" + "R" * 26)
    assert meta["meta"]["config"] == {"k": 1, "use_monitoring": True, "use_rust": True}
    # The sources are only read.
    assert store_a.info()["frame_count"] == 3000 and store_b.frame(1) == b"b"


def test_save_from_nothing_still_stores_metadata(tt, db_path):
    trace_id = new_trace_id()
    save(tt, db_path, [], [], trace_id, [(0, b"\xc0")])
    container = read_container(tarn.db.load_trace(db_path, trace_id))
    assert [r.kind_name for r in container.records] == ["value", "metadata", "index"]


def test_storage_errors_are_plain_os_errors(tt, db_path):
    _, store = source_store(tt, db_path, [b"x"])
    tt.fail_next_sync(errno.EIO)
    with pytest.raises(OSError) as err:
        save(tt, db_path, [("a", store)], [], new_trace_id())
    assert type(err.value) is OSError and err.value.args == ("Input/output error (EIO)",)
    assert os.listdir(os.path.join(os.path.dirname(db_path), "raw")) == []


def test_metadata_failure_leaves_the_published_file(tt, db_path, monkeypatch):
    monkeypatch.setattr(tarn.db, "_save_trace_metadata", Recorder(raises=RuntimeError("db down")))
    trace_id = new_trace_id()
    with pytest.raises(RuntimeError, match="db down"):
        save(tt, db_path, [], [], trace_id)
    assert os.listdir(os.path.join(os.path.dirname(db_path), "raw")) == [f"{trace_id}.tarn"]


def test_missing_companion_module_fails_before_any_file(tt, db_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarn.git", None)
    with pytest.raises(ImportError):
        save(tt, db_path, [], [("t", threading.current_thread())], new_trace_id())
    assert not os.path.exists(os.path.join(os.path.dirname(db_path), "raw"))


def test_invalid_trace_id_is_refused_before_anything(tt, db_path):
    with pytest.raises(ValueError, match="invalid trace id"):
        save(tt, db_path, [], [], "trc_../../../../tmp/evil00000")


def test_the_first_store_keeps_the_unfinished_files_no_process_holds(tt, db_path, caplog):
    # A writer that ended before finishing its file leaves records stored nowhere else: kept, and
    # named in a warning; a live writer's is not even looked at.
    raw = Path(db_path).parent / "raw"
    raw.mkdir()
    old = new_trace_id()
    stale = [f".{old}.tarn.99.0.tmp", f"{old}.99.1.incoming"]
    kept = [f".{old}.tarn.98.0.tmp", f"{old}.98.1.incoming", "notes.txt", f"{old}.tmp"]
    for name in stale + kept:
        (raw / name).write_bytes(b"partial")
    held = [os.open(raw / name, os.O_RDONLY) for name in kept[:2]]
    try:
        for fd in held:  # as a live writer holds its file
            fcntl.flock(fd, fcntl.LOCK_EX)
        trace_id = new_trace_id()
        with caplog.at_level(logging.WARNING, logger="tarn"):
            save(tt, db_path, [], [], trace_id)
        assert sorted(os.listdir(raw)) == sorted(stale + kept + [f"{trace_id}-0.tarn"])
    finally:
        for fd in held:
            os.close(fd)
    warned = [r.getMessage() for r in caplog.records]
    assert len(warned) == len(stale), warned
    for name, warning in zip(sorted(stale), sorted(warned, key=lambda w: w.split(" as it is")[0])):
        assert warning.startswith(f"left {raw / name} as it is: it is an unfinished trace container"), warning
