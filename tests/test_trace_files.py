"""The stand-in database keeps every saved container as a file of its own and indexes it in SQLite
(path and metadata, never the container's bytes)."""

import logging
import sqlite3
from pathlib import Path

import msgpack
import pytest

import tarn.db
from tarn import monitoring
from tarn.container import read_container


def remember(marker):
    return marker


def rows(db_path):
    with sqlite3.connect(db_path) as conn:
        conn.row_factory = sqlite3.Row
        return [dict(r) for r in conn.execute("SELECT * FROM trace_files ORDER BY trace_id, part")]


def test_each_save_is_a_file_of_its_own_and_sqlite_holds_no_container(db_path):
    markers = [f"marker-{i}-" + "x" * 64 for i in range(3)]
    with monitoring.recording(db_path, source="files") as monitor:
        for marker in markers[:2]:
            remember(marker)
            monitor.save()
        remember(markers[2])
    files = tarn.db.trace_files(db_path, monitor.trace_id)
    assert [f.name for f in files] == [f"{monitor.trace_id}-{part}.tarn" for part in range(3)]
    assert not tarn.db.raw_path(db_path, monitor.trace_id).exists()  # the published name is free again
    for path, marker, row in zip(files, markers, rows(db_path)):
        data = path.read_bytes()
        c = read_container(data)
        args = [msgpack.unpackb(f)["arg"] for fs in c.thread_frames().values() for f in fs]
        assert marker in args and not set(markers[:markers.index(marker)]) & set(args)
        assert Path(db_path).parent / row["path"] == path and row["size"] == len(data)
        assert msgpack.unpackb(row["metadata"]) == c.metadata()
        assert (row["trace_name"], row["root_trace_id"], row["source"]) == (
            c.metadata()["trace_name"], c.metadata()["root_trace_id"], "files")
    # The frames live only in the files.
    database = Path(db_path).read_bytes()
    assert not any(marker.encode() in database for marker in markers)


def test_a_container_handed_over_as_bytes_becomes_a_file(db_path):
    with monitoring.recording(db_path) as monitor:
        remember("in memory")
        data = monitor.build_trace()
    tarn.db.save_v3_trace_chunks(monitor.trace_id, (data,), db_path=Path(db_path), ignore_errors=False, timeout=5)
    files = tarn.db.trace_files(db_path, monitor.trace_id)
    assert [f.read_bytes() for f in files][-1] == data
    assert [p.suffix for p in files[-1].parent.iterdir()] == [".tarn"] * len(files)  # no temporary left


@pytest.mark.parametrize("ignore_errors", [False, True])
def test_a_save_without_a_published_container(db_path, caplog, ignore_errors):
    trace_id = "trc_" + "0" * 26
    kwargs = dict(db_path=Path(db_path), ignore_errors=ignore_errors, created_at=None, timeout=5)
    if ignore_errors:
        with caplog.at_level(logging.WARNING, logger="tarn"):
            tarn.db._save_trace_metadata(trace_id, **kwargs)
        assert [r.getMessage() for r in caplog.records] == [f"could not store trace {trace_id}"]
    else:
        with pytest.raises(FileNotFoundError):
            tarn.db._save_trace_metadata(trace_id, **kwargs)
    assert tarn.db.trace_files(db_path, trace_id) == []
