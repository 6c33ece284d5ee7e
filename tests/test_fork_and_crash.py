"""A forked child records in memory without touching its parent's file; a killed process leaves
no final file and a temporary file whose records all check out."""

import json
import os
import signal
import subprocess
import sys
import time

from conftest import run_python
from v3reader import read_container, read_prefix

FORK_SCRIPT = """
import json, os, time, _tarn_testing as tt, tarn.db
from v3reader import read_container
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
