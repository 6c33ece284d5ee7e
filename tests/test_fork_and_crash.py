"""A forked child records in memory without touching its parent's file; a killed process leaves
no final file and a temporary file whose records all check out."""

import json
import os
import signal
import subprocess
import sys
import time

import tarn.db
from conftest import run_python
from tarn.container import read_container, read_prefix

FORK_SCRIPT = """
import json, os, time, _tarn_testing as tt, tarn.db
from tarn.container import read_container
DB = os.path.join(TMP, "db.sqlite")
TID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV"
# An idle worker waits in the parent when the fork happens.
tt.capture_for_trace(DB, "trc_" + "1" * 26, 1.0).finish([], b"\\x80", [])
time.sleep(0.2)
cap = tt.capture_for_trace(DB, TID, 1.0)
store = tt.frame_store(cap, 1)
store.append(b"p" * 600_000)
while not all(s[3] for s in store.info()["spans"]):
    time.sleep(0.01)
temp = cap.info()["temp_path"]
size = os.path.getsize(temp)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    code = 1
    try:
        store.append(b"c" * 600_000)  # the commit notices the fork and keeps the chunk in memory
        info = cap.info()
        data = tt.build_container(TID, 1.0, [("t", store)], {"t": 1}, [], b"\\x80", [])
        tt.save_container_bytes(TID, data, DB, 5)
        # A capture made in the child streams on a worker of its own, never the parent's.
        own = tt.capture_for_trace(DB, "trc_" + "2" * 26, 1.0)
        own.finish([], b"\\x80", [])
        os.write(w, json.dumps({"in_memory": info["in_memory"], "spans": store.info()["spans"],
                                "own": os.path.exists(own.info()["final_path"])}).encode())
        code = 0
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
child = json.loads(os.read(r, 65536))
result = {"status": status, "child": child, "temp_untouched": os.path.getsize(temp) == size}
store.append(b"q" * 10)
cap.finish([], b"\\x80", [store])
parent_frames = read_container(open(cap.info()["final_path"], "rb").read()).thread_frames()[1]
child_frames = read_container(tarn.db.load_trace(DB, TID)).thread_frames()[1]
result["parent"] = [(f[:1].decode(), len(f)) for f in parent_frames]
result["child_frames"] = [(f[:1].decode(), len(f)) for f in child_frames]
print(json.dumps(result))
"""


def test_forked_child_keeps_its_frames_in_memory(tmp_path):
    out = json.loads(run_python(f"TMP = {str(tmp_path)!r}\n" + FORK_SCRIPT).stdout.splitlines()[-1])
    assert out["status"] == 0
    assert out["child"]["in_memory"] is True and out["child"]["own"] is True
    # The child's new chunk stays resident (not written); the inherited one was written by the parent.
    assert [s[3:] for s in out["child"]["spans"]] == [[True, False], [False, True]]
    assert out["child_frames"] == [["p", 600_000], ["c", 600_000]]
    assert out["temp_untouched"] is True
    assert out["parent"] == [["p", 600_000], ["q", 10]]


STREAM_SCRIPT = """
import os, sys, _tarn_testing as tt
DB = os.path.join(TMP, "db.sqlite")
cap = tt.capture_for_trace(DB, "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1.0)
store = tt.frame_store(cap, 1)
print(cap.info()["temp_path"], cap.info()["final_path"], flush=True)
i = 0
while True:
    store.append(bytes([i % 256]) * (1000 + i % 5000))
    i += 1
    if i == 3000:
        print("go", flush=True)
"""


def test_kill_during_streaming_leaves_a_checkable_prefix(tmp_path):
    # The cost (2-3 s) is a fresh process streaming chunks until it is killed.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    proc = subprocess.Popen(
        [sys.executable, "-c", f"TMP = {str(tmp_path)!r}\n" + STREAM_SCRIPT],
        env=env,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        temp, final = proc.stdout.readline().split()
        assert proc.stdout.readline().strip() == "go"
        time.sleep(0.2)
        os.kill(proc.pid, signal.SIGKILL)
    finally:
        proc.wait(timeout=30)
    assert proc.returncode == -signal.SIGKILL
    assert not os.path.exists(final)
    prefix = read_prefix(open(temp, "rb").read())
    chunks = prefix.of_kind("chunk")
    assert len(chunks) >= 5
    frames = [f for c in chunks for f in c.frames]
    assert frames == [bytes([i % 256]) * (1000 + i % 5000) for i in range(len(frames))]
    assert [c.b for c in chunks] == list(range(len(chunks)))


FORK_DURING_STORE_SCRIPT = """
import json, os, threading, time, warnings
import _tarn_testing as tt
import tarn.db as db
from tarn import monitoring
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
DB = os.path.join(TMP, "db.sqlite3")
PARENT = "trc_" + "1" * 26
inside = threading.Event()
sync = db._sync_directory

def slow_sync(path):  # within the store's transaction, once the container has its part name
    sync(path)
    if threading.current_thread().name == "saver":
        inside.set()
        time.sleep(1.0)

db._sync_directory = slow_sync

def work(n):
    return n

def saver():
    capture = tt.capture_for_trace(DB, PARENT, 1.0)
    capture.finish([], b"\\x80", [])
    tt.save_trace_metadata(PARENT, DB, 5, False)

thread = threading.Thread(target=saver, name="saver")
thread.start()
inside.wait()
pid = os.fork()
if pid == 0:
    code = 1
    try:
        with monitoring.recording(DB, {"sqlite_busy_timeout": 3}) as monitor:
            work(1)
        code = 0 if db.trace_files(DB, monitor.trace_id) else 2
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
thread.join()
print(json.dumps({"child": os.waitstatus_to_exitcode(status), "parent": len(db.trace_files(DB, PARENT))}))
"""


def test_a_child_forked_during_a_database_store_stores_its_own_trace(tmp_path):
    # The fork waits for the parent's store to end; the child then stores through its own connection.
    out = json.loads(run_python(f"TMP = {str(tmp_path)!r}\n" + FORK_DURING_STORE_SCRIPT, timeout=60).stdout)
    assert out == {"child": 0, "parent": 1}


# A recording made by a script of its own (`DB`, `MODE` from the command line), left behind as `MODE` says.
LEFTOVER_SCRIPT = """
import os, signal, sys, time
import _tarn_testing as tt
import tarn.db as db
from tarn import monitoring

DB, MODE = sys.argv[1], sys.argv[2]

def work(n):
    return [n] * 20

def die(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

config = {}
if MODE == "killed once published":  # before its store began
    db._save_trace_metadata = die
elif MODE == "killed in the store":  # the container has its part's name, its row is not committed
    db._sync_directory = die
elif MODE == "killed in a flush's store":
    config = {"flush_subtree_mb": 0.04}
    db._sync_directory = die
elif MODE == "waiting to store":
    store = db._save_trace_metadata
    def later(*args, **kwargs):
        print("published", flush=True)
        sys.stdin.readline()
        store(*args, **kwargs)
    db._save_trace_metadata = later
with monitoring.recording(DB, config) as monitor:
    print(monitor.trace_id, flush=True)
    for i in range(3000):
        work(i)
    if MODE == "streaming":  # its temporary file holds chunks by now
        print("streaming", flush=True)
        time.sleep(600)
"""


def start_leftover(tmp_path, mode, **kwargs):
    script = tmp_path / "record.py"
    script.write_text(LEFTOVER_SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    return subprocess.Popen([sys.executable, str(script), str(tmp_path / "db.sqlite3"), mode], env=env, text=True,
                            stdout=subprocess.PIPE, **kwargs)


def leave(tmp_path, mode):
    """Runs a recording to its end as `mode` says; answers its trace id."""
    proc = start_leftover(tmp_path, mode)
    out, _ = proc.communicate(timeout=60)
    assert proc.returncode == (-signal.SIGKILL if mode.startswith("killed") else 0), out
    return out.split()[0]


def raw_files(tmp_path):
    return sorted(os.listdir(tmp_path / "raw"))


def listed(tmp_path):
    import sqlite3

    with sqlite3.connect(tmp_path / "db.sqlite3") as conn:
        return {path.removeprefix("raw/"): (trace_id, root) for trace_id, root, path in
                conn.execute("SELECT trace_id, root_trace_id, path FROM trace_files")}


def test_the_next_save_stores_what_killed_runs_left(tmp_path):
    killed = [leave(tmp_path, mode) for mode in ("killed once published", "killed in the store",
                                                 "killed in a flush's store")]
    streaming = start_leftover(tmp_path, "streaming")
    try:
        assert streaming.stdout.readline().strip() and streaming.stdout.readline() == "streaming\n"
    finally:
        streaming.kill()
        streaming.wait(timeout=30)
    # Each killed run's first store listed what the runs before it had left, and died before committing.
    assert listed(tmp_path) == {}
    left = {name: read_container((tmp_path / "raw" / name).read_bytes()).metadata()
            for name in raw_files(tmp_path) if name.endswith(".tarn")}
    assert sorted(meta["trace_id"] for meta in left.values() if meta["root_trace_id"] == meta["trace_id"]) == sorted(
        killed[:2])
    flushed = {meta["trace_id"] for meta in left.values() if meta["root_trace_id"] == killed[2]}
    assert flushed and killed[2] not in flushed
    unfinished = [name for name in raw_files(tmp_path) if name.endswith(".tmp")]  # the runs' own temporary files
    assert unfinished

    later = leave(tmp_path, "saved")
    rows = listed(tmp_path)
    # Whole traces of their own are stored, and so are the flushed traces no placeholder names (the
    # run that would have named them ended with its process); the unfinished files are kept.
    assert sorted(set(raw_files(tmp_path)) - set(rows)) == unfinished
    assert sorted(trace_id for trace_id, _ in rows.values()) == sorted([*killed[:2], *flushed, later])
    for name, (trace_id, _) in rows.items():
        assert read_container((tmp_path / "raw" / name).read_bytes()).metadata()["trace_id"] == trace_id


def test_the_next_save_leaves_what_live_processes_hold(tmp_path):
    streaming = start_leftover(tmp_path, "streaming")
    waiting = start_leftover(tmp_path, "waiting to store", stdin=subprocess.PIPE)
    try:
        assert streaming.stdout.readline().strip() and streaming.stdout.readline() == "streaming\n"
        waiting_id = waiting.stdout.readline().strip()
        assert waiting.stdout.readline() == "published\n"
        before = set(raw_files(tmp_path))
        assert f"{waiting_id}.tarn" in before and sum(name.endswith(".tmp") for name in before) == 1
        later = leave(tmp_path, "saved")
        assert set(raw_files(tmp_path)) - before == {f"{later}-0.tarn"}
        assert [trace_id for trace_id, _ in listed(tmp_path).values()] == [later]
        waiting.stdin.write("\n")
        waiting.stdin.close()
        assert waiting.wait(timeout=60) == 0
        assert tarn.db.trace_files(tmp_path / "db.sqlite3", waiting_id) == [tmp_path / "raw" / f"{waiting_id}-0.tarn"]
    finally:
        for proc in (streaming, waiting):
            proc.kill()
            proc.wait(timeout=30)
