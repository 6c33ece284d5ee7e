"""What a monitor keeps over a long run: one store per thread however the kernel numbers threads,
and nothing per thread, per code object or per frame that outlives its owner."""

import gc
import json
import os
import pathlib
import subprocess
import sys
import threading
import weakref

import msgpack
import pytest

import _tarn_testing as tt
from tarn import monitoring
from conftest import run_file, run_script
from tarn.container import read_container

DB = "/tmp/tarn-long-runs/db.sqlite"


def decode(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=lambda code, data: (code, data))


def work(n):
    return n


def calls_per_store(container):
    """The `work` arguments returned in each store, and each store's thread-record key text."""
    texts = {r.a: r.unpack()["thread_id"] for r in container.of_kind("thread")}
    out = {}
    for token, raws in container.thread_frames().items():
        returned = [rec["arg"] for rec in map(decode, raws) if rec["co_name"] == "work" and rec["event"] == "return"]
        if returned:
            out[token] = (texts.get(token), returned)
    return out


def run_threads(count, thread_class=threading.Thread):
    """Starts `count` threads one after another, each returning its number from one recorded call."""
    for n in range(count):
        t = thread_class(target=work, args=(n,))
        t.start()
        t.join()


class KernelIdReused(threading.Thread):
    """A thread whose kernel id is the one a finished thread had: the kernel hands ids on."""

    @property
    def native_id(self):
        return 4242


def test_threads_with_one_kernel_id_keep_stores_of_their_own():
    monitor = monitoring.start(DB, {})
    try:
        run_threads(30, thread_class=KernelIdReused)
    finally:
        monitoring.stop(monitor, save=False)
    stores = calls_per_store(read_container(monitor.build_trace()))
    assert sorted(calls for _, calls in stores.values()) == [[n] for n in range(30)]
    # Each thread record keeps the key text the thread was named by.
    assert {text for text, _ in stores.values()} == {"native_4242"}


def pid_max():
    try:
        return int(pathlib.Path("/proc/sys/kernel/pid_max").read_text())
    except (OSError, ValueError):
        return None


def in_own_pid_namespace():
    """The command that runs what follows it as the first process of a PID namespace of its own,
    where it may set the number the kernel gives the next thread. The sanitizers' preload is kept
    off `unshare` itself (its leak check fails once it has made the namespace), not off what it runs."""
    preload = os.environ.get("LD_PRELOAD")
    return ["env", "-u", "LD_PRELOAD", "unshare", "--pid", "--fork", "--mount-proc",
            *(["env", f"LD_PRELOAD={preload}"] if preload else [])]


def own_pid_namespace_allowed():
    try:
        return subprocess.run([*in_own_pid_namespace(), "true"], capture_output=True, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# Starts threads one after another, each returning its number from one recorded call; writes the
# trace to trace.tarn and prints the kernel id of each thread. With PINNED, each thread is given the
# kernel id of the one before it, once that one has ended (another thread of the process, a save's
# writer say, may take it first: then the next one gets another).
REUSED_IDS_SCRIPT = """
import json, os, threading, time
from tarn import monitoring

def work(n):
    return n

def gone(tid):
    deadline = time.monotonic() + 1
    while os.path.exists(f"/proc/self/task/{tid}") and time.monotonic() < deadline:
        time.sleep(0.001)

ids = []
monitor = monitoring.start(os.path.join(TMP, "db.sqlite"), {})
try:
    for n in range(COUNT):
        if PINNED and ids:
            gone(ids[-1])
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(ids[-1] - 1))
        thread = threading.Thread(target=work, args=(n,))
        thread.start()
        thread.join()
        ids.append(thread.native_id)
finally:
    monitoring.stop(monitor, save=False)
with open(os.path.join(TMP, "trace.tarn"), "wb") as f:
    f.write(monitor.build_trace())
print(json.dumps(ids))
"""


def test_threads_given_a_finished_threads_kernel_id_are_never_merged(tmp_path):
    # In a PID namespace of its own, each thread gets the kernel id of the one before it: 200
    # threads, a few seconds. Without one, ids come round again only past pid_max (32,768 by
    # default), so 40,000 threads are started one after another (10-20 s, minutes under the
    # sanitizers).
    pinned = own_pid_namespace_allowed()
    count = 200 if pinned else 40000
    limit = pid_max()
    if not pinned and (limit is None or limit + 4000 > count):
        pytest.skip("the kernel would reuse no thread id within the threads this test starts")
    script = tmp_path / "script.py"
    script.write_text(f"TMP, COUNT, PINNED = {str(tmp_path)!r}, {count}, {pinned}\n" + REUSED_IDS_SCRIPT)
    proc = run_file(script, timeout=900, prefix=in_own_pid_namespace() if pinned else ())
    assert proc.returncode == 0, proc.stderr
    ids = json.loads(proc.stdout.splitlines()[-1])
    stores = list(calls_per_store(read_container((tmp_path / "trace.tarn").read_bytes())).values())
    assert len(stores) == count
    assert all(len(calls) == 1 for _, calls in stores)
    assert sorted(calls[0] for _, calls in stores) == list(range(count))
    assert sorted(text for text, _ in stores) == sorted(f"native_{tid}" for tid in ids)
    reused = count - len(set(ids))
    assert reused >= (count // 2 if pinned else 1), "the kernel reused too few thread ids: the test proved little"


def test_ended_threads_leave_the_monitor_once_a_save_has_written_them():
    # The cost (2-10 s with the load) is starting 10,000 threads: ten rounds, each enough threads to
    # show what a save leaves behind.
    monitor = monitoring.start(DB, {})
    built, kept = [], []
    try:
        for _ in range(10):
            run_threads(1000)
            built.append(monitor.build_trace())
            state = tt.monitor_state(monitor)
            kept.append((state["threads"], max(state["slots"].values())))
    finally:
        monitoring.stop(monitor, save=False)
    # The main thread, and at most the last few threads whose OS threads were still ending.
    assert all(threads <= 5 and slots <= 5 for threads, slots in kept), kept
    # Every save still wrote the threads it had seen.
    assert [len(calls_per_store(read_container(data))) for data in built] == [1000] * 10


def generated(n):
    namespace = {}
    source = f"def generated_{n}(x):\n    return x + {n}\n"
    exec(compile(source, f"/srv/app/generated_{n}.py", "exec"), namespace)
    return namespace[f"generated_{n}"]


def test_code_of_generated_functions_is_let_go_when_the_functions_go():
    # Compiling 20,000 functions is the cost (2 s, 13 s under the sanitizers): a cache that kept
    # their code would hold 20,000 entries against fewer than 100.
    monitor = monitoring.start(DB, {})
    codes = []
    try:
        for n in range(20000):
            function = generated(n)
            assert function(1) == n + 1
            if n % 1000 == 0:
                codes.append(weakref.ref(function.__code__))
            del function
    finally:
        monitoring.stop(monitor, save=False)
    gc.collect()
    assert [ref() for ref in codes] == [None] * len(codes)
    # Each function's code and its module's were cached while they lived, and left with them.
    assert monitor.code_metadata_cache_size < 100
    state = tt.monitor_state(monitor)
    assert state["local_code_metadata"] < 100
    # What was recorded is intact.
    returns = [rec for raws in read_container(monitor.build_trace()).thread_frames().values()
               for rec in map(decode, raws) if rec["event"] == "return" and rec["co_name"].startswith("generated_")]
    assert len(returns) == 20000 and returns[-1]["arg"] == 20000


def test_a_new_code_object_at_a_dead_ones_address_is_resolved_afresh():
    monitor = monitoring.start(DB, {"filters": {"ignore_frames": ["/srv/ignored/"]}})
    try:
        for n in range(300):
            # Excluded and included code objects alternate, and freed ones' memory is reused.
            path = "/srv/ignored/x.py" if n % 2 else "/srv/app/x.py"
            namespace = {}
            exec(compile(f"def f():\n    return {n}\n", path, "exec"), namespace)
            assert namespace["f"]() == n
            del namespace
    finally:
        monitoring.stop(monitor, save=False)
    recorded = [rec["arg"] for raws in read_container(monitor.build_trace()).thread_frames().values()
                for rec in map(decode, raws) if rec["event"] == "return" and rec["co_name"] == "f"]
    assert recorded == list(range(0, 300, 2))


class Local:
    pass


def opens_and_stops(monitor, stop, refs):
    local = Local()
    refs.append(weakref.ref(local))
    stop(monitor)  # recording stops while this frame is open
    return "done"


def stop_recording(monitor):
    monitoring.stop(monitor, save=False)


def switch_events_off(monitor):
    # As the writer's circuit breaker does: events off, the monitor left active.
    sys.monitoring.set_events(monitoring.TOOL_ID, 0)


@pytest.mark.parametrize("stop, then", [
    (stop_recording, None),
    (switch_events_off, lambda monitor: monitor.build_trace()),  # the save lets it go
])
def test_frames_open_when_recording_stops_release_their_locals(stop, then):
    monitor = monitoring.start(DB, {})
    refs = []
    try:
        assert opens_and_stops(monitor, stop, refs) == "done"
        if then is not None:
            then(monitor)
        gc.collect()
        assert refs[0]() is None
        assert tt.monitor_state(monitor)["open_calls"] == 0
    finally:
        if sys.monitoring.get_tool(monitoring.TOOL_ID) is not None:
            monitoring.stop(monitor, save=False)


def test_a_frame_still_running_at_a_save_keeps_its_exit():
    monitor = monitoring.start(DB, {})

    def saves_midway():
        monitor.build_trace()
        return work(7)

    try:
        saves_midway()
    finally:
        monitoring.stop(monitor, save=False)
    recs = [rec for raws in read_container(monitor.build_trace()).thread_frames().values()
            for rec in map(decode, raws)]
    # After the cut: the rest of the still-running frame, its exit included.
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "work"), ("return", "work"), ("return", "saves_midway")]
    assert recs[0]["user_code_call_site"]["call_frame_id"] == recs[2]["frame_id"]


def test_a_forked_child_lets_go_of_the_threads_it_does_not_have(tmp_path):
    out = run_script(tmp_path, f"""
import json, os, threading
import _tarn_testing as tt
from tarn import monitoring

def work(n):
    return n

recorded, release = threading.Event(), threading.Event()

def waits():
    work(1)
    recorded.set()
    release.wait(30)

monitor = monitoring.start({str(tmp_path / "db.sqlite")!r})
work(0)
worker = threading.Thread(target=waits)
worker.start()
recorded.wait(30)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        monitor.build_trace()  # writes the worker's thread record, then lets it go: it is not here
        state = tt.monitor_state(monitor)
        code = 0 if (state["threads"], max(state["slots"].values())) == (1, 1) else 3
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
release.set()
worker.join()
monitoring.stop(monitor, save=False)
print(json.dumps({{"child": os.waitstatus_to_exitcode(status), "parent": tt.monitor_state(monitor)["threads"]}}))
""")
    # The parent still has both threads: the worker's record is not saved yet.
    assert out == {"child": 0, "parent": 2}
