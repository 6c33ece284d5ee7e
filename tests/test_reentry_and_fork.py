"""Re-entry and fork: a signal handler that saves while the same thread is encoding a value or
saving, and a forked child that records, builds or saves while its parent's threads held locks,
were importing or had resident bytes outstanding. Each case runs in its own process with a
timeout, so a hang fails the test instead of stopping the suite."""

import json
import os
import textwrap

import msgpack
import pytest

import tarn._tarn as native
from conftest import run_script
from tarn.container import read_container

PRELUDE = """
import json, logging, os, signal, sys, threading, time, warnings
import msgpack
import tarn.db
from tarn import monitoring
from tarn.container import read_container
DB = os.path.join(TMP, "db.sqlite")

def text_of_ext(code, data):
    return data.decode() if code == 0 else [code, data.hex()]  # 0: a repr

def recorded(data, co_name):
    '''(event, locals) of every record of `co_name` in a container, per thread in token order.'''
    out = []
    for token, frames in sorted(read_container(data).thread_frames().items()):
        for f in frames:
            r = msgpack.unpackb(f, raw=False, strict_map_key=False, ext_hook=text_of_ext)
            if r.get("co_name") == co_name:
                out.append([r["event"], r["locals"]])
    return out

def stored(trace_id, co_name):
    '''The records of `co_name` in each stored part of a trace, oldest part first.'''
    return [recorded(part, co_name) for part in tarn.db.load_trace_parts(DB, trace_id)]

def wait_child(pid, seconds):
    '''The child's exit code, or "hung" (the child is killed) when it does not end in time; with
    a debugger at hand, "hung" carries the child's stacks, so a rare hang says where it was.'''
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    stacks = ""
    try:
        import subprocess
        stacks = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                                capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        pass
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung" + ("\\n" + stacks if stacks else "")

def work(value):
    return 7
"""


def run(tmp_path, body, timeout=30):
    return run_script(tmp_path, f"TMP = {str(tmp_path)!r}\n" + PRELUDE + textwrap.dedent(body), timeout)


def test_a_signal_handler_saves_while_its_thread_encodes_a_repr(tmp_path):
    out = run(
        tmp_path,
        """
handled = []

class Slow:
    fired = False
    def __repr__(self):
        if not Slow.fired:
            Slow.fired = True
            signal.raise_signal(signal.SIGALRM)  # the handler runs inside this repr
        time.sleep(0.05)
        return "<slow>"

def on_alarm(signum, frame):
    monitor.save()
    handled.append("saved")

signal.signal(signal.SIGALRM, on_alarm)
monitor = monitoring.start(DB)
work(1)
work(Slow())
monitoring.stop(monitor)
print(json.dumps({"handled": handled, "parts": stored(monitor.trace_id, "work")}))
""",
        timeout=20,
    )
    assert out["handled"] == ["saved"]
    # The handler's save holds what was recorded before it; the record being encoded when it ran
    # lands in the next capture, whole.
    first, second = out["parts"]
    assert first == [["call", {"value": 1}], ["return", {"value": 1}]]
    assert [event for event, _ in second] == ["call", "return"]
    assert all("<slow>" in json.dumps(local) for _, local in second)


@pytest.mark.parametrize("hook", ["environment", "store"])
def test_a_signal_handler_saves_while_its_thread_saves(tmp_path, hook):
    # The signal arrives inside the companion's calls of a save: while the metadata is gathered
    # (environment) and while the published file is taken into the database (store).
    out = run(
        tmp_path,
        f"""
import tarn._platform_info
HOOK = {hook!r}
handled = []
fired = []

def on_alarm(signum, frame):
    monitor.save()
    handled.append("saved")

def raising(original):
    def call(*args, **kwargs):
        if not fired:
            fired.append(1)
            signal.raise_signal(signal.SIGALRM)
        return original(*args, **kwargs)
    return call

if HOOK == "environment":
    tarn._platform_info.environment = raising(tarn._platform_info.environment)
else:
    tarn.db._save_trace_metadata = raising(tarn.db._save_trace_metadata)
signal.signal(signal.SIGALRM, on_alarm)
monitor = monitoring.start(DB)
work(1)
monitor.save()
work(2)
monitoring.stop(monitor)
print(json.dumps({{"handled": handled, "parts": stored(monitor.trace_id, "work")}}))
""",
        timeout=20,
    )
    assert out["handled"] == ["saved"]
    # Outer save, the handler's save (nothing of `work`), the final save: in this order.
    assert out["parts"] == [
        [["call", {"value": 1}], ["return", {"value": 1}]],
        [],
        [["call", {"value": 2}], ["return", {"value": 2}]],
    ]


@pytest.mark.parametrize(
    "before_cut, during_write, written",
    [
        ([], [], ["outer"]),
        # Cut before the save that stores them (another thread passed its cut to the holder while this
        # save waited to cut): stored first, since a trace's parts are numbered as stored.
        (["a", "b"], [], ["a", "b", "outer"]),
        # Cut while the save writes: stored after it.
        ([], ["c"], ["outer", "c"]),
        (["a"], ["c", "d"], ["a", "outer", "c", "d"]),
    ],
)
def test_saves_handed_over_are_stored_in_the_order_they_cut(before_cut, during_write, written):
    import _tarn_testing as tt

    def saving(labels):
        return (lambda nested: [nested(label) for label in labels]) if labels else None

    assert tt.save_order(saving(before_cut), saving(during_write)) == written


def test_a_child_forked_while_a_thread_encodes_builds_its_trace(tmp_path):
    out = run(
        tmp_path,
        """
entered = threading.Event()

class Sleepy:
    def __repr__(self):
        entered.set()
        time.sleep(0.5)
        return "<sleepy>"

monitor = monitoring.start(DB)
work(0)
worker = threading.Thread(target=lambda: work(Sleepy()))
worker.start()
entered.wait(10)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        data = monitor.build_trace()
        code = 0 if recorded(data, "work")[:2] == [["call", {"value": 0}], ["return", {"value": 0}]] else 3
    finally:
        os._exit(code)
child = wait_child(pid, 10)
worker.join()
monitoring.stop(monitor)
print(json.dumps({"child": child, "parent": stored(monitor.trace_id, "work")}))
""",
    )
    assert out["child"] == 0
    # The parent's own trace is whole: both threads' calls.
    assert len(out["parent"]) == 1 and len(out["parent"][0]) == 4


@pytest.mark.skipif(
    os.environ.get("TARN_SANITIZE") == "1",
    reason="the sanitizer runtime's allocator lock is not made fresh in a forked child, and this test forks "
    "while another thread allocates",
)
def test_children_forked_during_saves_never_hang(tmp_path):
    out = run(
        tmp_path,
        """
import importlib.abc

class SlowImport(importlib.abc.MetaPathFinder):
    '''Makes the first import of what a save needs slow, so that forks land inside it.'''
    def find_spec(self, name, path, target=None):
        if name in ("tarn.git", "tarn._platform_info"):
            time.sleep(0.3)
        return None

sys.meta_path.insert(0, SlowImport())
monitor = monitoring.start(DB)
done = threading.Event()

def saver():
    while not done.is_set():
        work(1)
        monitor.save()

thread = threading.Thread(target=saver)
thread.start()
pids = []
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            monitor.build_trace()
            code = 0
        finally:
            os._exit(code)
    pids.append(pid)
    time.sleep(0.01)
deadline = time.monotonic() + 10
results = [wait_child(pid, max(0.1, deadline - time.monotonic())) for pid in pids]
done.set()
thread.join()
monitoring.stop(monitor, save=False)
print(json.dumps({"results": results}))
""",
    )
    assert out["results"] == [0] * 40


def test_a_forked_child_records_and_saves_with_a_budget_of_its_own(tmp_path):
    out = run(
        tmp_path,
        """
import _tarn_testing as tt
parent = monitoring.start(DB)
# The parent's writers are behind by a whole budget when it forks.
held = tt.hold_budget(16 * 2**20 - 256)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        monitoring.stop(parent, save=False)
        child_db = os.path.join(TMP, "child.sqlite")
        monitor = monitoring.start(child_db)
        for i in range(60):  # about 1.2 MB: chunks are sealed and reserved
            work(str(i) + "x" * 20000)
        monitoring.stop(monitor)
        parts = tarn.db.load_trace_parts(child_db, monitor.trace_id)
        code = 0 if len(parts) == 1 and len(recorded(parts[0], "work")) == 120 else 3
    finally:
        os._exit(code)
child = wait_child(pid, 10)
del held
monitoring.stop(parent, save=False)
print(json.dumps({"child": child}))
""",
    )
    assert out["child"] == 0


def test_a_store_another_thread_held_at_the_fork_is_left_alone_in_the_child(tmp_path):
    out = run(
        tmp_path,
        """
import _tarn_testing as tt
monitor = monitoring.start(DB)
work(0)
worker = threading.Thread(target=work, args=(1,))
worker.start()
worker.join()
hold = tt.monitor_hold_store_lock(monitor, worker)  # the worker's store is being changed at the fork
pid = os.fork()
if pid == 0:
    code = 1
    try:
        work(2)
        data = monitor.build_trace()
        code = 0 if recorded(data, "work") == [[e, {"value": v}] for v in (0, 2) for e in ("call", "return")] else 3
    finally:
        os._exit(code)
child = wait_child(pid, 10)
del hold
monitoring.stop(monitor)
print(json.dumps({"child": child, "parent": stored(monitor.trace_id, "work")}))
""",
    )
    assert out["child"] == 0
    assert out["parent"] == [[[e, {"value": v}] for v in (0, 1) for e in ("call", "return")]]


def test_a_forked_child_wakes_its_own_waiters_whatever_parent_threads_waited_for(tmp_path):
    # At the fork a parent thread waits for its paused writer and the writer for the pause to
    # end; in the child, threads wait for the same things again and must be woken.
    out = run(
        tmp_path,
        """
import _tarn_testing as tt

def save_while_paused(monitor):
    tt.set_writers_paused(True)
    saver = threading.Thread(target=monitor.save)
    saver.start()
    time.sleep(0.2)  # the save waits for its writer, the writer for the pause to end
    return saver

monitor = monitoring.start(DB)
work(0)
parent_saver = save_while_paused(monitor)
pid = os.fork()
if pid == 0:
    code = 1
    try:
        tt.set_writers_paused(False)
        monitoring.stop(monitor, save=False)
        child_db = os.path.join(TMP, "child.sqlite")
        child = monitoring.start(child_db)
        for i in range(3):
            work(i)
            saver = save_while_paused(child)
            tt.set_writers_paused(False)
            saver.join()
        monitoring.stop(child, save=False)
        parts = tarn.db.load_trace_parts(child_db, child.trace_id)
        code = 0 if [recorded(p, "work") for p in parts] == [[["call", {"value": i}], ["return", {"value": i}]] for i in range(3)] else 3
    finally:
        os._exit(code)
child = wait_child(pid, 10)
tt.set_writers_paused(False)
parent_saver.join()
monitoring.stop(monitor, save=False)
print(json.dumps({"child": child, "parent": stored(monitor.trace_id, "work")}))
""",
    )
    assert out["child"] == 0
    assert out["parent"] == [[["call", {"value": 0}], ["return", {"value": 0}]]]


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_forked_child_flushes_under_its_own_trace(tmp_path, front_end):
    out = run(
        tmp_path,
        f"""
from tarn import profiler
from trace_closure import Closure, rows
driver = monitoring if {front_end!r} == "monitor" else profiler

def leaf(i):
    return i

def branch(n):
    for i in range(n):
        leaf(i)

recorder = driver.start(DB, {{"flush_subtree_mb": 20000 / 2**20}})
branch(3)  # the parent has recorded when it forks
pid = os.fork()
if pid == 0:
    code = 1
    try:
        for _ in range(60):
            branch(10)
        recorder.save()
        code = 0
    finally:
        os._exit(code)
child = wait_child(pid, 30)
driver.stop(recorder)
parent = Closure(DB, recorder.trace_id)
(child_id,) = [t for t, _, root, _ in rows(DB) if t == root and t != recorder.trace_id]
own = Closure(DB, child_id)
print(json.dumps({{
    "child": child,
    "parent_flushed": parent.flushed_rows(),
    "child_flushed": len(own.flushed_rows()),
    "child_leaves": sorted(set(map(tuple, own.events("leaf").values()))),
    "child_leaf_calls": len(own.events("leaf")),
    "child_unreferenced": own.unreferenced(),
}}))
""",
    )
    assert out["child"] == 0
    # The child's flushed traces name the child's trace as their root, none the parent's.
    assert out["parent_flushed"] == []
    assert out["child_flushed"] > 0
    # The parent's three calls went with the child's capture; each call once, whole.
    assert (out["child_leaves"], out["child_leaf_calls"]) == ([["call", "return"]], 3 + 600)
    assert out["child_unreferenced"] == {}


def test_a_save_made_while_its_thread_holds_the_database_for_a_fork_does_not_wait_for_another_save(tmp_path):
    # Between the companion's own fork handlers (which hold its database lock) a handler registered
    # earlier saves, while another thread's save waits for that lock to store its row: the inner
    # save is passed to the one under way instead of waiting for it, and both are stored.
    out = run_script(tmp_path, f"""
import os
hooked = {{"armed": False, "monitor": None}}

def save_in_the_fork_window():
    if hooked["armed"]:
        hooked["armed"] = False
        tt.set_writers_paused(False)  # the other save now goes on to its row, and waits for the lock
        time.sleep(0.2)
        hooked["monitor"].save()

# Registered before the companion's database module: its parent half runs while the companion
# still holds its lock for the fork.
os.register_at_fork(after_in_parent=save_in_the_fork_window)
TMP = {str(tmp_path)!r}
""" + PRELUDE + textwrap.dedent("""
import _tarn_testing as tt

monitor = monitoring.start(DB)
hooked["monitor"] = monitor
work(1)
tt.set_writers_paused(True)
saver = threading.Thread(target=monitor.save)
saver.start()
time.sleep(0.2)  # the save waits for its writer, holding the sequence of saves
hooked["armed"] = True
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
saver.join()
work(2)
monitoring.stop(monitor)
print(json.dumps(stored(monitor.trace_id, "work")))
"""), timeout=30)
    # The paused save, the one made in the fork window, and the final one: all stored, in order.
    assert [len(part) for part in out] == [2, 0, 2]


def test_a_forked_child_leaves_the_saves_passed_before_the_fork_to_its_parent(tmp_path):
    # A save cut while another thread's save waits for the companion's lock, which this thread
    # holds, is passed to that save; a child forked meanwhile inherits it. The parent writes it:
    # the child, saving its own trace, neither stores it as a part of its parent's trace nor fails
    # to.
    out = run(tmp_path, """
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a threaded process
    monitor = monitoring.start(DB, {"threading": True})
    work(1)
    monitor.save()
    real = tarn.db._save_trace_metadata
    storing = threading.Event()

    def save_metadata(trace_id, **kwargs):
        storing.set()
        return real(trace_id, **kwargs)

    tarn.db._save_trace_metadata = save_metadata
    work(2)
    tarn.db._in_use.acquire()
    saver = threading.Thread(target=monitor.save)
    saver.start()
    storing.wait()  # the save holds the sequence and waits for the lock this thread holds
    work(3)
    monitor.save()  # cut now and passed to it
    pid = os.fork()
    if pid == 0:
        failed = []
        handler = logging.Handler()
        handler.emit = failed.append
        logging.getLogger("tarn").addHandler(handler)
        code = 1
        try:
            work(4)
            monitor.save()
            code = 0 if not failed else 3
        finally:
            os._exit(code)
    tarn.db._in_use.release()
    child = wait_child(pid, 20)
    saver.join()
    tarn.db._save_trace_metadata = real
    work(5)
    monitoring.stop(monitor)
    print(json.dumps({"child": child, "parts": stored(monitor.trace_id, "work")}))
    """)
    assert out["child"] == 0
    # The first save, the one that waited, the one passed to it, the last one: each once, in order.
    assert [[event for event, _ in part] for part in out["parts"]] == [
        ["call", "return"], ["call", "return"], ["call", "return"], ["call", "return"]]


# ---- records made while another record is written ----

# Functions that report their own events to the monitor's callbacks, from their own frames, as the
# interpreter would: `Reporting` objects report calls from their repr, which runs while the record
# that holds them is being written.
NESTED_PROGRAM = """
def leaf():
    MONITOR.monitor_pystart(leaf.__code__, 0)
    MONITOR.monitor_pyreturn(leaf.__code__, 0, 5)

def outer(value):
    MONITOR.monitor_pystart(outer.__code__, 0)
    MONITOR.monitor_pyreturn(outer.__code__, 0, None)

def returning(value):
    MONITOR.monitor_pystart(returning.__code__, 0)
    MONITOR.monitor_pyreturn(returning.__code__, 0, value)

def middle(value):
    MONITOR.monitor_pystart(middle.__code__, 0)
    leaf()
    MONITOR.monitor_pyreturn(middle.__code__, 0, value)

class Reporting:
    def __repr__(self):
        leaf()
        return "<reporting>"

class Deeper:
    def __repr__(self):
        middle(Reporting())
        return "<deeper>"
"""


def nesting_faults(records):
    """What goes against store order in one thread's records: a timestamp earlier than the one
    before, or a call site that does not name the frame open at the record's place (the innermost
    open call for a call, the frame below the returning one for a return)."""
    faults, last, stack = [], 0.0, []
    for r in records:
        name = f"{r['co_name']} {r['event']}"
        if r["timestamp"] < last:
            faults.append(f"{name}: timestamp goes back")
        last = max(last, r["timestamp"])
        site = r["user_code_call_site"]
        caller = site and site["call_frame_id"]
        if r["event"] == "call":
            if caller != (stack[-1] if stack else None):
                faults.append(f"{name}: call site is not the open frame")
            stack.append(r["frame_id"])
            continue
        if not stack or stack[-1] != r["frame_id"]:
            faults.append(f"{name}: not the innermost open frame")
            continue
        stack.pop()
        if caller != (stack[-1] if stack else None):
            faults.append(f"{name}: call site is not the frame below")
    return faults + [f"{len(stack)} frames left open"] * bool(stack)


@pytest.mark.parametrize("path", ["in place", "frame writer"])
@pytest.mark.parametrize(
    "program, leaves",
    [
        ("outer(Reporting())", 2),  # from the call's locals and the return's
        ("returning(Reporting())", 2),  # from the call's locals and the returned value
        ("outer(Deeper())", 6),  # buffered records make buffered records in turn
    ],
)
def test_records_made_while_another_is_written_keep_store_order(tmp_path, path, program, leaves):
    monitor = native.register_monitor(str(tmp_path / "db.sqlite"), {}, "test", False)
    names = {"MONITOR": monitor}
    exec(compile(NESTED_PROGRAM, __file__ if path == "in place" else "", "exec"), names)
    if path == "frame writer":
        names["leaf"].__code__ = compile(NESTED_PROGRAM, __file__, "exec").co_consts[0]  # stays in place
    monitor.set_active(True)
    try:
        eval(program, names)
    finally:
        monitor.set_active(False)
    (frames,) = read_container(monitor.build_trace()).thread_frames().values()
    records = [msgpack.unpackb(f, raw=False, strict_map_key=False, ext_hook=lambda c, d: d) for f in frames]
    assert [(r["co_name"], r["event"]) for r in records].count(("leaf", "call")) == leaves
    assert nesting_faults(records) == []


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_repr_that_runs_traced_code_keeps_store_order(tmp_path, front_end):
    # The interpreter reports no events while a callback runs: the repr's calls go unrecorded, and
    # what is recorded keeps store order.
    out = run(
        tmp_path,
        f"""
from tarn import profiler
driver = monitoring if {front_end!r} == "monitor" else profiler

def leaf():
    return 5

class Runs:
    def __repr__(self):
        leaf()
        return "<runs>"

def outer(value):
    leaf()
    return Runs()

recorder = driver.start(DB)
outer(Runs())
driver.stop(recorder)
threads = []
for part in tarn.db.load_trace_parts(DB, recorder.trace_id):
    for _, frames in sorted(read_container(part).thread_frames().items()):
        records = [msgpack.unpackb(f, raw=False, strict_map_key=False, ext_hook=lambda c, d: None) for f in frames]
        threads.append([r for r in records if r.get("co_name") in ("outer", "leaf", "__repr__")])
print(json.dumps(threads))
""",
    )
    (records,) = out
    assert [(r["co_name"], r["event"]) for r in records] == [
        ("outer", "call"), ("leaf", "call"), ("leaf", "return"), ("outer", "return")]
    assert nesting_faults(records) == []


# Not recorded (a file name in angle brackets): a repr that sleeps, and one that calls back.
STAMP_HELPERS = """
import time

class Slow:
    def __repr__(self):
        time.sleep(0.002)
        return "<slow>"

class CallsBack:
    def __init__(self, call):
        self.call = call

    def __repr__(self):
        self.call()
        return "<calls back>"
"""

STAMP_PROGRAM = """
def nested(value):
    return 1

def outer(value):
    return 0
"""


@pytest.mark.parametrize("path", ["template", "frame writer"])
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_record_that_events_nest_in_keeps_its_own_clock_reading_taken_before_theirs(db_path, tt, front_end, path):
    import functools

    from tarn import monitoring, profiler
    import tarn.db

    helpers, names = {}, {}
    exec(compile(STAMP_HELPERS, "<stamp helpers>", "exec"), helpers)
    # Code without a file name has no record template: the frame writer writes its records.
    exec(compile(STAMP_PROGRAM, __file__ if path == "template" else "", "exec"), names)
    # The repr of `outer`'s argument calls `nested` with events delivered, as if the interpreter
    # reported events inside a callback; `nested`'s own record takes 2 ms to make.
    value = helpers["CallsBack"](functools.partial(tt.with_events, names["nested"], helpers["Slow"]()))
    driver = profiler if front_end == "profiler" else monitoring
    with driver.recording(db_path) as recorder:
        names["outer"](value)
    (frames,) = read_container(tarn.db.load_trace(db_path, recorder.trace_id)).thread_frames().values()
    records = [r for r in (msgpack.unpackb(f, raw=False, strict_map_key=False, ext_hook=lambda c, d: d)
                           for f in frames) if r.get("co_name") in ("outer", "nested")]
    # Each of `outer`'s records (its call's argument, its return's locals) holds the repr: stored
    # first, then the records of the events nested in its writing.
    assert [(r["co_name"], r["event"]) for r in records] == [
        ("outer", "call"), ("nested", "call"), ("nested", "return"),
        ("outer", "return"), ("nested", "call"), ("nested", "return")]
    assert nesting_faults(records) == []
    for at in (0, 3):
        # Its own reading, taken when the first nested event came: before `nested`'s record took 2 ms.
        assert records[at + 1]["timestamp"] - records[at]["timestamp"] > 0.0015
