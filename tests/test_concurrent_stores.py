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


# Stores one container into DB, with the clean-up of raw/ to do (a leftover is there, and another
# database beside); inside its write transaction it says so and waits for a line on standard input.
HOLDING_STORE = """
import os, sys
from pathlib import Path
import tarn.db
db, trace_id = Path(sys.argv[1]), sys.argv[2]
real = tarn.db._sync_directory
def sync(path):
    print("in its transaction", flush=True)
    sys.stdin.readline()
    return real(path)
tarn.db._sync_directory = sync
tarn.db._save_trace_metadata(trace_id, db_path=db, ignore_errors=False, created_at=None, timeout=5)
print("stored", flush=True)
"""


def test_a_store_keeps_its_write_lock_until_it_commits(tt, tmp_path):
    db = tmp_path / "db.sqlite3"
    raw = tmp_path / "raw"
    raw.mkdir()
    first, leftover, beside = new_trace_id(), new_trace_id(), tmp_path / "beside.sqlite3"
    (raw / f"{first}.tarn").write_bytes(container(tt, first))
    tarn.db._save_trace_metadata(first, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    with sqlite3.connect(beside) as conn:
        conn.execute("CREATE TABLE trace_files (trace_id, root_trace_id, path)")
    (raw / f"{leftover}.tarn").write_bytes(b"left by a killed writer")
    trace_id = new_trace_id()
    (raw / f"{trace_id}.tarn").write_bytes(container(tt, trace_id))
    proc = subprocess.Popen([sys.executable, "-c", HOLDING_STORE, str(db), trace_id], env=env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "in its transaction\n", proc.stderr.read()
        other = sqlite3.connect(db, timeout=0, isolation_level=None)
        try:
            with pytest.raises(sqlite3.OperationalError, match="database is locked"):
                other.execute("BEGIN IMMEDIATE")
        finally:
            other.close()
        out, err = proc.communicate("\n", timeout=60)
        assert out == "stored\n", err
    finally:
        proc.kill()
        proc.wait()
    assert [p.name for p in tarn.db.trace_files(db, trace_id)] == [f"{trace_id}-0.tarn"]


# Stores one container into DB with the clean-up of raw/ to do; while the clean-up looks through
# the directory it says so and waits for a line on standard input.
LOOKING_STORE = """
import sys
from pathlib import Path
import tarn.db, tarn.leftovers
db, trace_id = Path(sys.argv[1]), sys.argv[2]
real = tarn.leftovers.other_listings
def listings(*args):
    print("looking", flush=True)
    sys.stdin.readline()
    return real(*args)
tarn.leftovers.other_listings = listings
tarn.db._save_trace_metadata(trace_id, db_path=db, ignore_errors=False, created_at=None, timeout=5)
print("stored", flush=True)
"""


def test_a_writer_making_its_file_never_waits_for_a_clean_up(tt, tmp_path):
    # A writer creates its temporary file, then locks it (and waits for the lock): a clean-up
    # that took the lock in between would stall the writer, holding its interpreter, for as long
    # as the clean-up's store.
    db = tmp_path / "db.sqlite3"
    raw = tmp_path / "raw"
    raw.mkdir()
    first, trace_id = new_trace_id(), new_trace_id()
    (raw / f"{first}.tarn").write_bytes(container(tt, first))
    tarn.db._save_trace_metadata(first, db_path=db, ignore_errors=False, created_at=None, timeout=5)
    (raw / f"{new_trace_id()}.tarn").write_bytes(b"left by a killed writer")  # something to look at
    making = raw / f".{new_trace_id()}.tarn.{os.getpid()}.0.tmp"
    making.touch()
    (raw / f"{trace_id}.tarn").write_bytes(container(tt, trace_id))
    proc = subprocess.Popen([sys.executable, "-c", LOOKING_STORE, str(db), trace_id], env=env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == "looking\n", proc.stderr.read()
        fd = os.open(making, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as the writer takes it, at once
        finally:
            os.close(fd)
        out, err = proc.communicate("\n", timeout=60)
        assert out == "stored\n", err
    finally:
        proc.kill()
        proc.wait()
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
