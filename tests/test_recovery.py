"""What a later process's first store does with the files a process left in raw/ when it ended
inside a recording or a save, carried out end to end: it stores what no row lists and belongs to a
recording of its own database, removes only copies of what is stored, leaves what does not check
out with a warning naming it, and leaves alone what another database or a live process could own.
The decision itself is tested by a table of directory states in test_leftovers.py."""

import contextlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest

import tarn.db
from conftest import new_trace_id
from trace_closure import Closure
from tarn.container import read_container

HERE = os.path.dirname(__file__)


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))


def frame(i):
    return msgpack.packb({"path": "app.py:1", "co_name": "leaf", "event": "call", "frame_id": f"frm_{i}",
                          "type": "frame"})


def placeholder(flushed_id):
    return msgpack.packb({"type": "subtree_flushed", "frame_id": "frm_" + "P" * 26, "co_name": "branch",
                          "flushed_trace_id": flushed_id, "flushed_bytes": 100, "flushed_segment_count": 1,
                          "timestamp": 2.0})


def container(tt, trace_id, root, records, timestamp=1.0):
    """A whole container of `trace_id` (a flushed trace of `root`, or a main trace when `root` is
    itself) holding `records` on one thread, after a published value."""
    capture = tt.capture_for_trace("/nonexistent/db", trace_id, timestamp)
    capture.keep_in_memory()
    store = tt.frame_store(capture, 1)
    for record in records:
        store.append(record)
    metadata = msgpack.packb({"trace_id": trace_id, "trace_name": None, "current_thread_id": "t",
                              "timestamp": timestamp, "root_trace_id": root, "meta": {"source": "tests"}})
    return tt.build_container(trace_id, timestamp, [("t", store)], {"t": 1}, [], metadata, [(1, b"\xa1x")])


def store(db, trace_id, data):
    """Stores a container as the native writer does: published under its final name, held until its
    row is committed."""
    raw = Path(db).parent / "raw"
    raw.mkdir(parents=True, exist_ok=True)
    published = raw / f"{trace_id}.tarn"
    published.write_bytes(data)
    fd = os.open(published, os.O_RDONLY)
    try:
        import fcntl

        fcntl.flock(fd, fcntl.LOCK_EX)
        tarn.db._save_trace_metadata(trace_id, db_path=Path(db), ignore_errors=False, created_at=None, timeout=5)
    finally:
        os.close(fd)


def leave(db, name, data):
    """A file a killed process left in raw/."""
    raw = Path(db).parent / "raw"
    raw.mkdir(parents=True, exist_ok=True)
    (raw / name).write_bytes(data)


LATER_STORE = """
import json, logging, sys
import _tarn_testing as tt
import tarn.db
from conftest import new_trace_id
warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())
logging.getLogger("tarn").addHandler(Keep())
db, timeout = sys.argv[1], int(sys.argv[2])
trace_id = new_trace_id()
capture = tt.capture_for_trace(db, trace_id, 1.0)
capture.finish([], b"\\x80", [])
tt.save_trace_metadata(trace_id, db, timeout, False)
print(json.dumps({"trace_id": trace_id, "warnings": warnings}))
"""


def later_store(db, timeout=5):
    """A later process's first store into `db` (busy timeout `timeout`); answers its trace id and
    the warnings it logged."""
    proc = subprocess.run([sys.executable, "-c", LATER_STORE, str(db), str(timeout)], env=env(), capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    return out["trace_id"], out["warnings"]


def rows(db):
    with sqlite3.connect(db) as conn:
        return {path.removeprefix("raw/"): trace_id for trace_id, path in
                conn.execute("SELECT trace_id, path FROM trace_files")}


def damage(data, kind, record):
    """`data` damaged before its thread record, metadata, index and footer: the first chunk
    record's field A changed (its header CRC no longer checks out), the first byte of the frame
    `record` made one that no MessagePack value starts with, or a string in it made bytes that are
    not UTF-8 (frame chunks carry no CRC)."""
    if kind == "string":
        at = data.index(record) + record.index(b"\xa4leaf") + 3
        damaged = data[:at] + b"\xff" + data[at + 1 :]
    else:
        at = data.index(b"TR3\0\x01") + 8 if kind == "record header" else data.index(record)
        damaged = data[:at] + bytes([data[at] ^ 0x55 if kind == "record header" else 0xC1]) + data[at + 1 :]
    assert at < min(r.offset for r in read_container(data).records if r.kind_name != "chunk" and r.kind_name != "value")
    return damaged


def said(warnings, *words):
    """The warnings that hold every one of `words`."""
    return [w for w in warnings if all(word in w for word in words)]


# Each case leaves files in `tmp/raw` (beside `tmp/db.sqlite3`, and maybe other databases), and
# answers the database the later store goes to and a check of what it did: check(rows of each
# database by name, files in raw/, warnings).
def named_by_a_stored_root(tt, tmp):
    db = tmp / "db.sqlite3"
    root, flushed, nested = new_trace_id(), new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0), placeholder(flushed), frame(1)]))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(2), placeholder(nested)]))
    leave(db, f"{nested}-0.tarn", container(tt, nested, root, [frame(3)]))  # its store cut short

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([root, flushed, nested, listed["later"]])
        assert set(files) == set(listed["db"])
        # One line for the recording, not one a file: what made the store take long.
        assert len(warnings) == 1 and said(warnings, "Tarn stored what an earlier process left", root, "0 saved parts and 2 flushed traces"), warnings

    return "db.sqlite3", check


def named_by_an_adopted_root(tt, tmp):
    db = tmp / "db.sqlite3"
    root, flushed = new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0)]))
    # The next save's container, published but not stored, names a flushed trace whose row its
    # recording did not live to store.
    leave(db, f"{root}.tarn", container(tt, root, root, [placeholder(flushed)], timestamp=2.0))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(1)]))

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([root, root, flushed, listed["later"]])
        assert set(files) == set(listed["db"])
        assert tarn.db.load_trace(db, root) == container(tt, root, root, [placeholder(flushed)], timestamp=2.0)
        assert len(warnings) == 1 and said(warnings, "Tarn stored what an earlier process left", root, "1 saved part and 1 flushed trace,"), warnings

    return "db.sqlite3", check


def named_by_nothing(tt, tmp):
    # Killed before the row of its flushed trace was stored, so before its placeholder took the
    # run's place: the flushed container alone holds the run's records.
    db = tmp / "db.sqlite3"
    root, flushed = new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0)]))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(1)]))

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([root, flushed, listed["later"]])
        assert set(files) == set(listed["db"])
        assert list(tarn.db.flushed_trace_files(db, root)) == [flushed]  # how a reader finds it
        assert said(warnings, "0 saved parts and 1 flushed trace,", root), warnings

    return "db.sqlite3", check


def cut_whole_before_its_placeholder(tt, tmp):
    # A save cut the run whole into the main trace while its flush was being stored, and the
    # process was killed before the flushed trace was withdrawn: every record of it is stored.
    db = tmp / "db.sqlite3"
    root, flushed = new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0), frame(1), frame(2)]))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(1), frame(2)]))

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([root, listed["later"]])
        assert set(files) == set(listed["db"])
        assert said(warnings, f"{flushed}.tarn", f"{root}-0.tarn"), warnings

    return "db.sqlite3", check


def stored_and_cut_whole(tt, tmp):
    # The flushed trace's row was stored, then a save cut its run whole, and the process was killed
    # before it took the flushed trace back: the saved part left unstored holds every record of it.
    db = tmp / "db.sqlite3"
    root, flushed = new_trace_id(), new_trace_id()
    store(db, flushed, container(tt, flushed, root, [frame(1), frame(2)]))
    leave(db, f"{root}.tarn", container(tt, root, root, [frame(0), frame(1), frame(2), frame(3)]))

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([root, listed["later"]])
        assert set(files) == set(listed["db"])
        assert said(warnings, f"{flushed}-0.tarn", "every record is in", root), warnings

    return "db.sqlite3", check


def second_name(how):
    def case(tt, tmp):
        db = tmp / "db.sqlite3"
        root = new_trace_id()
        first, second = (container(tt, root, root, [frame(i)], timestamp=float(i)) for i in (0, 1))
        store(db, root, first)
        raw = tmp / "raw"
        if how == "a kill between a move's link and unlink":
            leave(db, f"{root}.tarn", second)
            os.link(raw / f"{root}.tarn", raw / f"{root}-1.tarn")
        elif how == "a hard link of a stored part":
            os.link(raw / f"{root}-0.tarn", raw / f"{root}-4.tarn")
        else:
            shutil.copy(raw / f"{root}-0.tarn", raw / f"{root}-4.tarn")

        def check(listed, files, warnings):
            parts = [first] if how != "a kill between a move's link and unlink" else [first, second]
            assert tarn.db.load_trace_parts(db, root) == parts
            assert set(files) == set(listed["db"])
            assert said(warnings, "removed copies", root), warnings

        return "db.sqlite3", check

    return case


def a_fifo_named_like_a_container(tt, tmp):
    (tmp / "raw").mkdir()
    fifo = f"{new_trace_id()}.tarn"
    os.mkfifo(tmp / "raw" / fifo)

    def check(listed, files, warnings):
        assert list(listed["db"].values()) == [listed["later"]]
        assert fifo in files

    return "db.sqlite3", check


def damaged(kind):
    def case(tt, tmp):
        db = tmp / "db.sqlite3"
        trace_id = new_trace_id()
        records = [frame(i) for i in range(3)]
        data = container(tt, trace_id, trace_id, records)
        leave(db, f"{trace_id}.tarn", damage(data, kind, records[1]))

        def check(listed, files, warnings):
            assert list(listed["db"].values()) == [listed["later"]]
            assert f"{trace_id}.tarn" in files
            assert said(warnings, f"{trace_id}.tarn", "not a whole trace container"), warnings

        return "db.sqlite3", check

    return case


def unfinished(tt, tmp):
    # A writer killed before it finished: its temporary file holds a prefix of records stored
    # nowhere else.
    db = tmp / "db.sqlite3"
    trace_id = new_trace_id()
    data = container(tt, trace_id, trace_id, [frame(i) for i in range(3)])
    name = f".{trace_id}.tarn.99.0.tmp"
    leave(db, name, data[: len(data) - 100])

    def check(listed, files, warnings):
        assert list(listed["db"].values()) == [listed["later"]]
        assert name in files
        assert said(warnings, name, "unfinished trace container, kept"), warnings

    return "db.sqlite3", check


def finished_under_a_temporary_name(tt, tmp):
    # Killed after its writer finished the container and before it was renamed.
    db = tmp / "db.sqlite3"
    trace_id = new_trace_id()
    data = container(tt, trace_id, trace_id, [frame(0)])
    leave(db, f".{trace_id}.tarn.99.0.tmp", data)

    def check(listed, files, warnings):
        assert sorted(listed["db"].values()) == sorted([trace_id, listed["later"]])
        assert tarn.db.load_trace(db, trace_id) == data

    return "db.sqlite3", check


def under_another_name(kind):
    def case(tt, tmp):
        db = tmp / "db.sqlite3"
        trace_id, name = new_trace_id(), new_trace_id()
        root = trace_id if kind == "main" else new_trace_id()
        leave(db, f"{name}.tarn", container(tt, trace_id, root, [frame(0)]))

        def check(listed, files, warnings):
            assert list(listed["db"].values()) == [listed["later"]]
            assert f"{name}.tarn" in files
            assert said(warnings, f"{name}.tarn", trace_id), warnings

        return "db.sqlite3", check

    return case


def another_databases_stored_traces(tt, tmp):
    a = tmp / "a.sqlite3"
    root, flushed, left = new_trace_id(), new_trace_id(), new_trace_id()
    store(a, flushed, container(tt, flushed, root, [frame(1)]))
    store(a, root, container(tt, root, root, [placeholder(flushed)]))
    # Its own leftover (killed in a store), tied to it by its rows: for its own clean-up.
    leave(a, f"{left}-0.tarn", container(tt, left, root, [frame(2)]))
    before = {path.name: path.read_bytes() for path in (tmp / "raw").iterdir()}

    def check(listed, files, warnings):
        assert sorted(listed["a"].values()) == sorted([root, flushed])
        assert list(listed["b"].values()) == [listed["later"]]
        assert {name: (tmp / "raw" / name).read_bytes() for name in before} == before
        assert warnings == []

    return "b.sqlite3", check


def a_recording_no_database_has_rows_of(tt, tmp):
    a = tmp / "a.sqlite3"
    store(a, (other := new_trace_id()), container(tt, other, other, [frame(0)]))
    # Killed in its first save into one of the two: which one, nothing tells.
    root, flushed, nested = new_trace_id(), new_trace_id(), new_trace_id()
    leave(a, f"{root}.tarn", container(tt, root, root, [placeholder(flushed)]))
    leave(a, f"{flushed}.tarn", container(tt, flushed, root, [placeholder(nested)]))
    leave(a, f"{nested}.tarn", container(tt, nested, root, [frame(1)]))

    def check(listed, files, warnings):
        assert list(listed["a"].values()) == [other] and list(listed["b"].values()) == [listed["later"]]
        assert {f"{trace_id}.tarn" for trace_id in (root, flushed, nested)} <= set(files)
        assert said(warnings, f"{root}.tarn", "no database beside it"), warnings

    return "b.sqlite3", check


CASES = {
    "a flushed trace a stored root's placeholder names is stored": named_by_a_stored_root,
    "a flushed trace an adopted root container names is stored": named_by_an_adopted_root,
    "a flushed trace nothing names is stored as a trace of its recording": named_by_nothing,
    "a flushed trace whose records a stored part holds is removed": cut_whole_before_its_placeholder,
    "a stored flushed trace whose records an adopted part holds is taken back": stored_and_cut_whole,
    "a kill between a move's link and unlink: the part is stored once": second_name(
        "a kill between a move's link and unlink"),
    "a hard link of a stored part is removed, not stored again": second_name("a hard link of a stored part"),
    "a copy of a stored part is removed, not stored again": second_name("a copy of a stored part"),
    "a fifo named like a container is left alone without a hang": a_fifo_named_like_a_container,
    "a container with a damaged record header is left with a warning": damaged("record header"),
    "a container with an undecodable frame is left with a warning": damaged("frame"),
    "a container with a frame whose string is not UTF-8 is left with a warning": damaged("string"),
    "an unfinished container is kept with a warning": unfinished,
    "a container finished under its temporary name is stored": finished_under_a_temporary_name,
    "a main trace under another trace's name is left with a warning": under_another_name("main"),
    "a flushed trace under another trace's name is left with a warning": under_another_name("flushed"),
    "another database's stored traces are left alone": another_databases_stored_traces,
    "a recording no database has rows of, among several, is left whole with a warning":
        a_recording_no_database_has_rows_of,
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_later_store_gives_each_leftover_its_fate(tt, tmp_path, case):
    target, check = CASES[case](tt, tmp_path)
    later, warnings = later_store(tmp_path / target)
    listed = {db.stem: rows(db) for db in tmp_path.glob("*.sqlite3")}
    listed["later"] = later
    check(listed, sorted(os.listdir(tmp_path / "raw")), warnings)


def test_a_leftover_that_cannot_be_moved_is_left_and_everything_else_stored(tt, tmp_path):
    # Immutable: it can be read, not renamed (as a file of another user in a shared raw/).
    db = tmp_path / "db.sqlite3"
    root, flushed = new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0)]))
    stuck = tmp_path / "raw" / f"{root}.tarn"
    leave(db, stuck.name, container(tt, root, root, [frame(1)], timestamp=2.0))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(2)]))
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("no immutable files here")
    try:
        later, warnings = later_store(db)
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], check=True)
    assert sorted(rows(db).values()) == sorted([root, flushed, later])
    assert stuck.exists()
    (warning,) = said(warnings, str(stuck))
    assert "cannot be moved" in warning and "Operation not permitted" in warning, warnings


def test_a_database_beside_that_is_locked_stalls_no_store(tt, tmp_path):
    # Another program's database, locked for writing the whole time (nobody can read it), beside
    # leftovers of our own recording and of one it could own. The later store waits for its own
    # database only (its busy timeout is long: a wait would outlast the subprocess's time-out).
    db = tmp_path / "db.sqlite3"
    root, flushed, foreign = new_trace_id(), new_trace_id(), new_trace_id()
    store(db, root, container(tt, root, root, [frame(0)]))
    leave(db, f"{flushed}.tarn", container(tt, flushed, root, [frame(1)]))
    leave(db, f"{foreign}.tarn", container(tt, foreign, foreign, [frame(2)]))
    with contextlib.closing(sqlite3.connect(tmp_path / "other.sqlite3", isolation_level=None)) as other:
        other.execute("CREATE TABLE t (x)")
        other.execute("BEGIN EXCLUSIVE")
        other.execute("INSERT INTO t VALUES (1)")
        later, warnings = later_store(db, timeout=600)
        other.execute("ROLLBACK")
    assert sorted(rows(db).values()) == sorted([root, flushed, later])
    assert (tmp_path / "raw" / f"{foreign}.tarn").exists()  # for a later store, once the other can be read
    assert not said(warnings, foreign), warnings


# A recording made by a script of its own (`DB`, `FRONT_END` and `MODE` from the command line): it
# records calls of `leaf` with flushing, then, as `MODE` says, waits (after its first flushed
# traces are stored) for a line on standard input and records as many again, or is killed inside a
# flush's store.
RECORDING = """
import json, os, signal, sys
import tarn.db as db
from tarn import monitoring, profiler

DB, FRONT_END, MODE = sys.argv[1:4]
driver = monitoring if FRONT_END == "monitor" else profiler

def leaf(i):
    return i

def branch(n):
    for i in range(n):
        leaf(i)

def trunk(rounds):
    for _ in range(rounds):
        branch(8)

if MODE == "killed":
    stores = []
    real = db._sync_directory
    def sync(path):  # the third flushed trace's store dies before its commit
        stores.append(1)
        if len(stores) == 3:
            os.kill(os.getpid(), signal.SIGKILL)
        return real(path)
    db._sync_directory = sync
recorder = driver.start(DB, {"flush_subtree_mb": 0.02, "sqlite_busy_timeout": 30})
trunk(100)
assert db.flushed_trace_files(DB, recorder.trace_id)
print(recorder.trace_id, flush=True)
sys.stdin.readline()
trunk(100)
driver.stop(recorder)
print("saved", flush=True)
"""


def start(tmp_path, db, front_end, mode):
    script = tmp_path / "record.py"
    script.write_text(RECORDING)
    return subprocess.Popen([sys.executable, str(script), str(tmp_path / db), front_end, mode], env=env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def test_recordings_into_two_databases_of_a_directory_keep_every_call_once(tmp_path):
    # A killed recording's leftovers, a live recording into a.sqlite3 whose flushed traces are
    # stored, and a live recording into b.sqlite3 whose first store clears the directory up.
    procs = []
    try:
        killed = start(tmp_path, "a.sqlite3", "monitor", "killed")
        procs.append(killed)
        killed.wait(timeout=60)
        assert killed.returncode == -signal.SIGKILL
        assert set(os.listdir(tmp_path / "raw")) - set(rows(tmp_path / "a.sqlite3"))  # what it left
        ids = []
        # One after the other: the second's first store meets the first's stored flushed traces.
        for db, front_end in (("a.sqlite3", "monitor"), ("b.sqlite3", "profiler")):
            procs.append(start(tmp_path, db, front_end, "live"))
            ids.append(procs[-1].stdout.readline().strip())
            assert ids[-1]
        for proc in procs[1:]:
            out, _ = proc.communicate("\n", timeout=60)
            assert proc.returncode == 0 and out == "saved\n"
    finally:
        for proc in procs:
            proc.kill()
            proc.wait(timeout=30)
    databases = {"a": tmp_path / "a.sqlite3", "b": tmp_path / "b.sqlite3"}
    for (name, db), trace_id in zip(databases.items(), ids):
        closure = Closure(db, trace_id)
        calls = closure.events("leaf")
        assert sorted(map(tuple, calls.values())) == [("call", "return")] * 1600, name
        assert {k: v for k, v in closure.unreferenced().items() if k != "stray_files"} == {}, name
    # Every container file in raw/ is one database's, and every row names a file; the killed
    # writer's unfinished file is kept.
    listed = [path for db in databases.values() for path in rows(db)]
    files = os.listdir(tmp_path / "raw")
    assert sorted(listed) == sorted(name for name in files if not name.endswith(".tmp"))
    assert [name for name in files if name.endswith(".tmp")]


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_recording_killed_at_a_random_moment_leaves_a_sound_database(front_end):
    # One run of bench/kill_campaign.py: a flushing, saving, three-thread recording killed, then a
    # later run in its directory. The benchmark makes fifty a front end. Killed once it has saved, so
    # that there is something stored to check however busy the machine.
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "..", "bench", "kill_campaign.py"), "--json", "--runs", "1",
         "--max-delay", "1", "--after-first-save", "--front-ends", front_end],
        capture_output=True, text=True, timeout=120)
    run, summary = map(json.loads, proc.stdout.splitlines())
    assert run["problems"] == [], proc.stderr
    assert summary["passed"] == 1 and run["stored"] > 0
