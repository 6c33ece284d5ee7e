"""Stores that race: a store keeps its database's write lock until it commits, whatever its clean-up
looked at; a COMMIT that fails is taken for what it is (outcome unknown) before any file moves; and
recorders storing at once into the databases of one directory, or a pre-fork pool, keep every call
once, with one of them killed or none (a run of bench/kill_campaign.py each)."""

import fcntl
import json
import os
import sqlite3
import subprocess
import sys

import msgpack
import pytest

import tarn.db
from conftest import new_trace_id

HERE = os.path.dirname(__file__)


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))


def container(tt, trace_id, records=(b"\x80",)):
    capture = tt.capture_for_trace("/nonexistent/db", trace_id, 1.0)
    capture.keep_in_memory()
    store = tt.frame_store(capture, 1)
    for record in records:
        store.append(record)
    metadata = msgpack.packb({"trace_id": trace_id, "trace_name": None, "root_trace_id": None,
                              "meta": {"source": "tests"}})
    return tt.build_container(trace_id, 1.0, [("t", store)], {"t": 1}, [], metadata, [])


# Stores one container into DB; at the step `PAUSE` (a function of tarn.db or tarn.leftovers) it
# says so and waits for a line on standard input.
PAUSED_STORE = """
import importlib, sys
from pathlib import Path
import tarn.db
db, trace_id, (module, name) = Path(sys.argv[1]), sys.argv[2], sys.argv[3].split(".")
module = importlib.import_module("tarn." + module)
real = getattr(module, name)
def paused(*args):
    print("paused", flush=True)
    sys.stdin.readline()
    return real(*args)
setattr(module, name, paused)
tarn.db._save_trace_metadata(trace_id, db_path=db, ignore_errors=False, created_at=None, timeout=5)
print("stored", flush=True)
"""


def paused_store(tt, tmp_path, pause, while_paused):
    """A store into a database that holds a container already, with the clean-up of raw/ to do (a
    leftover is there); `while_paused()` runs while the store waits at `pause`. Answers the stored
    trace's id."""
    db = tmp_path / "db.sqlite3"
    raw = tmp_path / "raw"
    raw.mkdir(exist_ok=True)
    first, trace_id = new_trace_id(), new_trace_id()
    (raw / f"{first}.tarn").write_bytes(container(tt, first))
    tarn.db._save_trace_metadata(first, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    (raw / f"{new_trace_id()}.tarn").write_bytes(b"left by a killed writer")
    (raw / f"{trace_id}.tarn").write_bytes(container(tt, trace_id))
    proc = subprocess.Popen([sys.executable, "-c", PAUSED_STORE, str(db), trace_id, pause], env=env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "paused\n", proc.stderr.read()
        while_paused()
        out, err = proc.communicate("\n", timeout=60)
        assert out == "stored\n", err
    finally:
        proc.kill()
        proc.wait()
    return trace_id


def test_a_store_keeps_its_write_lock_until_it_commits(tt, tmp_path):
    # Another database beside: the clean-up reads it too.
    with sqlite3.connect(tmp_path / "beside.sqlite3") as conn:
        conn.execute("CREATE TABLE trace_files (trace_id, root_trace_id, path)")

    def nobody_else_writes():
        other = sqlite3.connect(tmp_path / "db.sqlite3", timeout=0, isolation_level=None)
        try:
            with pytest.raises(sqlite3.OperationalError, match="database is locked"):
                other.execute("BEGIN IMMEDIATE")
        finally:
            other.close()

    trace_id = paused_store(tt, tmp_path, "db._sync_directory", nobody_else_writes)
    assert [p.name for p in tarn.db.trace_files(tmp_path / "db.sqlite3", trace_id)] == [f"{trace_id}-0.tarn"]


def test_a_writer_making_its_file_never_waits_for_a_clean_up(tt, tmp_path):
    # A writer creates its temporary file, then locks it (and waits for the lock): a clean-up
    # that took the lock in between would stall the writer, holding its interpreter, for as long
    # as the clean-up's store.
    (tmp_path / "raw").mkdir()
    making = tmp_path / "raw" / f".{new_trace_id()}.tarn.{os.getpid()}.0.tmp"
    making.touch()

    def the_writer_locks_it_at_once():
        fd = os.open(making, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        finally:
            os.close(fd)

    paused_store(tt, tmp_path, "leftovers.other_listings", the_writer_locks_it_at_once)
    assert making.exists()


class CommitFails(sqlite3.Connection):
    """A connection whose next COMMIT fails: after it took effect (`after`), or instead of it."""

    armed = None

    def execute(self, sql, *args):
        if sql == "COMMIT" and CommitFails.armed is not None:
            after, CommitFails.armed = CommitFails.armed, None
            if after:
                super().execute(sql, *args)
            raise sqlite3.OperationalError("disk I/O error")
        return super().execute(sql, *args)


@pytest.fixture
def failing_commit(monkeypatch):
    connect = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: connect(*a, **k, factory=CommitFails))
    yield CommitFails
    CommitFails.armed = None


@pytest.mark.parametrize("after", [True, False], ids=["after its rows are in", "before anything is stored"])
def test_a_failed_commit_moves_files_only_by_what_is_stored(tt, tmp_path, failing_commit, after):
    db = tmp_path / "db.sqlite3"
    raw = tmp_path / "raw"
    raw.mkdir()
    earlier, trace_id = new_trace_id(), new_trace_id()
    (raw / f"{earlier}.tarn").write_bytes(container(tt, earlier))
    tarn.db._save_trace_metadata(earlier, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    published = raw / f"{trace_id}.tarn"
    published.write_bytes(container(tt, trace_id))
    failing_commit.armed = after
    if after:
        tarn.db._save_trace_metadata(trace_id, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    else:
        with pytest.raises(sqlite3.OperationalError, match="disk I/O error"):
            tarn.db._save_trace_metadata(trace_id, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    files = tarn.db.trace_files(db, trace_id)
    assert all(path.exists() for path in files)
    assert files == ([raw / f"{trace_id}-0.tarn"] if after else [])
    assert published.exists() is not after


def campaign(*options):
    proc = subprocess.run([sys.executable, os.path.join(HERE, "..", "bench", "kill_campaign.py"), "--json", "--runs",
                           "1", *options], capture_output=True, text=True, timeout=300)
    lines = proc.stdout.splitlines()
    assert len(lines) == 2, proc.stderr[-3000:]
    return json.loads(lines[0])


# Each run takes a few seconds: the recorders record for about a second (with a kill, until shortly
# after it), then the databases are read back.
@pytest.mark.parametrize("scenario, kill, front_end", [
    ("shared", False, "monitor"),
    ("shared", True, "profiler"),
    ("two-databases", False, "profiler"),
    ("two-databases", True, "monitor"),
    ("pool", False, "profiler"),
    ("pool", True, "monitor"),
])
def test_recorders_storing_at_once_keep_every_call_once(scenario, kill, front_end):
    run = campaign("--scenario", scenario, "--kill" if kill else "--no-kill", "--front-ends", front_end,
                   "--seconds", "1", "--max-delay", "0.5", "--after-first-save", "--after-kill", "0.6")
    assert run["problems"] == []
    assert run["survivor_calls"] > 0
    if kill:
        assert run["warnings"] is not None
