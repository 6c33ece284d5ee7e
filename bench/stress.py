"""Stress run: recording while everything that ends or cuts a capture races with it.

Each run is a fresh process (`--worker`) that records on one front end for a few seconds with
- 8 threads calling recorded code in a loop,
- another thread saving every few milliseconds,
- subtree flushing at a small threshold,
- a fork every few hundred milliseconds (each child makes calls of its own and saves its trace),
- a SIGUSR1 handler that saves, signalled every few tens of milliseconds on the main thread, which
  records too.

Afterwards the run's database is read back. The recording's own trace (all its parts, with every
"subtree_flushed" placeholder replaced by the trace it names) must hold each call the process
made exactly once, with its call and its return; no flushed trace under its id may be left that
no placeholder names, and no container file in `raw/` that no row lists. Each child's trace is
checked the same way for the calls the child made (the parent's records it inherited at the fork
may be there too, but no record twice). A run that crashes fails, and so does one that hangs: one
whose program goes for `--stall` seconds without progress (no call made by its threads, no step of
its own: a thread joined, a child ended, the recording stopped, a trace checked), stores or not, or
that outlasts the generous `--timeout`. A loaded machine (a saturated disk, say) makes a run slow,
not stalled, so it passes; a run that stalls has its threads' Python stacks on standard error first.

    PYTHONPATH=python:build:build/testing ~/.cache/tarn/sysroot-py315/usr/bin/python3.15 bench/stress.py \
        [--runs 20] [--seconds 3] [--front-ends monitor,profiler] [--json] [--keep]

The intervals and the flush threshold have options of their own (`--help`); an interval of 0
leaves that race out, to tell which one a failure needs.

`--hold-db SECONDS` keeps the database busy from outside the recorded process: a thread of this
driver takes a read lock (`--hold-lock write`: a write lock) for that long, lets go for `--hold-gap`
seconds, and again, until the recording's last save. With a short `--busy-timeout` (0 or 1), stores
and flushes then fail with "database is locked": the recording must still hold each call once, its
call before its return across the parts (a leaf whose return comes first is reported with the
parts of both). A child's trace or flushed trace that found the database busy may be missing.

Exit status 0 when every run of every front end passed.
"""

from __future__ import annotations

import argparse
import faulthandler
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREADS = 8
CALLS_PER_BRANCH = 8
CHILD_CALLS = 400  # past the flush threshold: a child flushes too
# A container stored as a part of its trace: never removed while the run goes on.
STORED = re.compile(r"trc_[0-9A-HJKMNP-TV-Z]{26}-\d+\.tarn")
# Asks a worker for its threads' Python stacks (on standard error).
STACKS_SIGNAL = signal.SIGUSR2


STEPS = THREADS + 1  # the slot of the progress file that counts the worker's own steps


def progress(directory: str) -> tuple[bytes, int]:
    """What a run has done so far: the program's own progress (the calls each thread made and the
    worker's steps, as the worker keeps them) and, apart, the containers stored."""
    try:
        with open(os.path.join(directory, "progress"), "rb") as f:
            program = f.read()
    except OSError:
        program = b""
    try:
        stored = sum(1 for entry in os.scandir(os.path.join(directory, "raw")) if STORED.fullmatch(entry.name))
    except OSError:
        stored = 0
    return program, stored


def progress_counters(directory: str) -> memoryview:
    """The worker's counters, shared with whoever reads the progress file: a slot per recording
    thread (the last one the main thread's) for the calls it made, then one for the steps."""
    import mmap

    path = os.path.join(directory, "progress")
    with open(path, "wb") as f:
        f.truncate(8 * (STEPS + 1))
    with open(path, "r+b") as f:
        return memoryview(mmap.mmap(f.fileno(), 0)).cast("Q")


# ---- The recorded program (run in the worker process) ------------------------------------------


def leaf(i):
    return i


def branch(n):
    for i in range(n):
        leaf(i)


def child_leaf(i):
    return i


def worker(front_end: str, directory: str, settings: dict) -> dict:
    if front_end == "monitor":
        from tarn import monitoring as driver
    else:
        from tarn import profiler as driver

    db = os.path.join(directory, "db.sqlite")
    counts = progress_counters(directory)
    seconds, save_every, signal_every, fork_every = (
        settings[k] for k in ("seconds", "save_every", "signal_every", "fork_every"))
    config = {"flush_subtree_mb": settings["flush_mb"], "threading": True}
    if settings["busy_timeout"] is not None:
        config["sqlite_busy_timeout"] = settings["busy_timeout"]
    recorder = driver.start(db, config)
    stop = threading.Event()
    errors = []

    deadline = time.monotonic() + seconds

    def record(k):
        # Each thread stops at the deadline on its own too: a main thread that hangs must not leave
        # the others recording without end.
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                branch(CALLS_PER_BRANCH)
                counts[k] += CALLS_PER_BRANCH
        except BaseException as error:  # noqa: BLE001 - reported
            errors.append(f"thread {k}: {error!r}")

    def saver():
        try:
            while save_every and not stop.wait(save_every):
                recorder.save()
        except BaseException as error:  # noqa: BLE001 - reported
            errors.append(f"saver: {error!r}")

    main_ident = threading.get_ident()

    def signaller():
        while signal_every and not stop.wait(signal_every):
            signal.pthread_kill(main_ident, signal.SIGUSR1)

    def on_usr1(signum, frame):
        try:
            recorder.save()
        except BaseException as error:  # noqa: BLE001 - reported
            errors.append(f"signal handler: {error!r}")

    signal.signal(signal.SIGUSR1, on_usr1)
    threads = [threading.Thread(target=record, args=(k,)) for k in range(THREADS)]
    threads += [threading.Thread(target=saver), threading.Thread(target=signaller)]
    for t in threads:
        t.start()
    children = []
    # The first fork comes early, so that even a short run has a child.
    next_fork = time.monotonic() + min(fork_every, 0.05) if fork_every else float("inf")
    try:
        while time.monotonic() < deadline:
            branch(CALLS_PER_BRANCH)
            counts[THREADS] += CALLS_PER_BRANCH
            if time.monotonic() >= next_fork:
                next_fork += fork_every
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        for i in range(CHILD_CALLS):
                            child_leaf(i)
                        recorder.save()
                        code = 0
                    finally:
                        os._exit(code)
                children.append(pid)
    except BaseException as error:  # noqa: BLE001 - reported
        errors.append(f"main thread: {error!r}")
    stop.set()
    for t in threads:
        t.join()
        counts[STEPS] += 1
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    child_status = wait_children(children, directory, settings["child_timeout"], counts)
    # The driver keeps the database busy (`--hold-db`) until the recording's last save, which then
    # stores what the busy database could not take before.
    Path(directory, "stopping").touch()
    driver.stop(recorder)
    counts[STEPS] += 1
    return check(db, recorder.trace_id, sum(counts[:STEPS]), child_status, errors, counts,
                 bool(settings.get("hold_db")))


def wait_children(pids: list, directory: str, patience: float, counts: memoryview) -> list:
    """Each child's exit code, or "hung" for those still running (they are killed) once `patience`
    seconds pass with no child ending and nothing stored."""
    status = {}
    seen, since = None, time.monotonic()
    while len(status) < len(pids):
        for pid in pids:
            if pid not in status:
                done, code = os.waitpid(pid, os.WNOHANG)
                if done:
                    status[pid] = os.waitstatus_to_exitcode(code)
                    counts[STEPS] += 1
        # A child's progress is what it stores.
        now, current = time.monotonic(), (len(status), progress(directory)[1])
        if current != seen:
            seen, since = current, now
        elif now - since >= patience:
            for pid in pids:
                if pid not in status:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    status[pid] = "hung"
        time.sleep(0.01)
    return [status[pid] for pid in pids]


def check(db: str, main_id: str, calls: int, child_status: list, errors: list, counts: memoryview,
          held: bool = False) -> dict:
    """What is wrong with a run's database. With the database held busy from outside (`held`), a
    child's last save (kept in memory, stored once) or its flushes may have found it busy: those
    fail with a warning, so a child's trace or flushed trace may be missing, not wrong."""
    from trace_closure import Closure, rows

    problems = list(errors)
    main = Closure(db, main_id)
    counts[STEPS] += 1
    leaves = main.events("leaf")
    twice = sum(1 for events in leaves.values() if events != ["call", "return"])
    reversed_ = main.out_of_order("leaf")
    if len(leaves) != calls or twice:
        problems.append(f"recording: {calls} calls made, {len(leaves)} recorded, {twice} not exactly once")
    for frame_id, returned_in, called_in, gap in reversed_[:5]:
        after = "" if gap is None else f", {gap:.3f} s after it"
        problems.append(f"recording: leaf {frame_id} returns in part {returned_in} before its call in part "
                        f"{called_in}{after}")
    if len(reversed_) > 5:
        problems.append(f"recording: {len(reversed_) - 5} more leaves return before their call")
    for kind, names in main.unreferenced().items():
        problems.append(f"recording: {len(names)} {kind.replace('_', ' ')}")
    bad_children = [s for s in child_status if s != 0]
    if bad_children:
        problems.append(f"children: {len(bad_children)} of {len(child_status)} failed, exit statuses {bad_children}")
    child_ids = sorted({t for t, _, root, _ in rows(db) if t == root and t != main_id})
    if len(child_ids) != len(child_status) - len(bad_children) and not held:
        problems.append(f"children: {len(child_status) - len(bad_children)} saved, {len(child_ids)} traces stored")
    for child_id in child_ids:
        child = Closure(db, child_id)
        counts[STEPS] += 1
        own = child.events("child_leaf")
        if len(own) != CHILD_CALLS or any(e != ["call", "return"] for e in own.values()):
            problems.append(f"child {child_id}: {CHILD_CALLS} calls made, {len(own)} recorded or not exactly once")
        repeated = [f for f, e in child.events("leaf", "branch").items() if e.count("call") > 1 or e.count("return") > 1]
        if repeated:
            problems.append(f"child {child_id}: {len(repeated)} records stored twice")
        for kind, names in child.unreferenced().items():
            if kind != "stray_files":  # the directory is shared: the recording's check has them
                problems.append(f"child {child_id}: {len(names)} {kind.replace('_', ' ')}")
        if not child.flushed_rows() and not held:
            problems.append(f"child {child_id}: no flushed trace names the child's trace as its root")
    flushed = len(main.flushed_rows())
    return {"calls": calls, "flushed": flushed, "children": len(child_status), "problems": problems}


# ---- The driver ------------------------------------------------------------------------------


def hold_database(directory: str, hold: float, gap: float, lock: str, stop: threading.Event) -> None:
    """Keeps the run's database busy from outside the recorded process: takes a read lock (a
    reader's transaction: stores cannot commit) or a write lock, holds it `hold` seconds, lets go
    for `gap` seconds, and again, until the recording has ended (or `stop`)."""
    import sqlite3

    db = Path(directory, "db.sqlite")
    ended = Path(directory, "stopping")
    while not stop.is_set() and not ended.exists():
        try:
            # Never created here: the recorder's first store does that.
            conn = sqlite3.connect(f"{db.as_uri()}?mode=rw", uri=True, timeout=hold, isolation_level=None)
        except sqlite3.OperationalError:
            stop.wait(0.005)
            continue
        try:
            if lock == "write":
                conn.execute("BEGIN IMMEDIATE")
            else:
                conn.execute("BEGIN")
                conn.execute("SELECT COUNT(*) FROM trace_files").fetchone()
            let_go = time.monotonic() + hold
            while time.monotonic() < let_go and not stop.wait(0.01) and not ended.exists():
                pass
            conn.execute("ROLLBACK")
        except sqlite3.OperationalError:
            pass  # not there yet, or busy itself: tried again
        finally:
            conn.close()
        stop.wait(gap)


def one_run(front_end: str, settings: dict, stall: float, timeout: float, keep: bool, hold_db=None) -> dict:
    directory = tempfile.mkdtemp(prefix=f"tarn-stress-{front_end}-")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent / "tests"), env.get("PYTHONPATH", "")])
    started = time.monotonic()
    # A session of its own, so that a run that hangs goes with every child it forked.
    proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--worker", front_end, directory,
                             json.dumps(settings)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    holding = threading.Event()
    holder = None
    if hold_db:
        holder = threading.Thread(target=hold_database, args=(directory, *hold_db, holding), daemon=True)
        holder.start()
    hung = None
    seen, since, stored_then = None, started, 0
    while True:
        try:
            stdout, stderr = proc.communicate(timeout=1)  # a retry loses no output
            break
        except subprocess.TimeoutExpired:
            pass
        # Stores alone are no progress: a thread that stores for ever while the program waits is hung.
        now, (program, stored) = time.monotonic(), progress(directory)
        if program != seen:
            seen, since, stored_then = program, now, stored
        if now - since >= stall:
            hung = (f"hung: the program made no progress within {stall:.0f} s "
                    f"({stored - stored_then} containers stored meanwhile)")
        elif now - started >= timeout:
            hung = f"hung: no end within {timeout:.0f} s ({stored} containers stored)"
        if hung:
            try:
                os.kill(proc.pid, STACKS_SIGNAL)  # its stacks, written while the output is read
                proc.communicate(timeout=1)
            except (OSError, subprocess.TimeoutExpired):
                pass
            os.killpg(proc.pid, signal.SIGKILL)
            stdout, stderr = proc.communicate()
            break
    holding.set()
    if holder:
        holder.join()
    if hung:
        result = {"problems": [hung], "stderr": tail(stderr, 400)}
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # children the run left behind
        except ProcessLookupError:
            pass
        lines = stdout.strip().splitlines()
        if proc.returncode != 0 or not lines:
            how = f"killed by {signal.Signals(-proc.returncode).name}" if proc.returncode < 0 else \
                f"exit status {proc.returncode}"
            result = {"problems": [f"crashed: {how}"], "stderr": tail(stderr)}
        else:
            result = json.loads(lines[-1])
    result["seconds"] = round(time.monotonic() - started, 2)
    if result["problems"] and keep:
        result["directory"] = directory
    else:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def tail(text, lines: int = 30) -> str:
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    return "\n".join((text or "").splitlines()[-lines:])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seconds", type=float, default=3.0, help="recording time of each run")
    parser.add_argument("--save-every", type=float, default=0.004, help="seconds between saves of the saving thread")
    parser.add_argument("--signal-every", type=float, default=0.03, help="seconds between signals that save")
    parser.add_argument("--fork-every", type=float, default=0.25, help="seconds between forks")
    parser.add_argument("--flush-mb", type=float, default=0.02, help="the subtree flush threshold")
    parser.add_argument("--child-timeout", type=float, default=30.0,
                        help="seconds the children may go without one of them ending or anything stored")
    parser.add_argument("--busy-timeout", type=int, help="the database's busy timeout in seconds (default: the recorder's)")
    parser.add_argument("--hold-db", type=float, metavar="SECONDS",
                        help="keep the database busy from outside: hold a lock this long, again and again")
    parser.add_argument("--hold-gap", type=float, default=0.05, help="seconds between two holds of --hold-db")
    parser.add_argument("--hold-lock", choices=("read", "write"), default="read", help="the lock --hold-db takes")
    parser.add_argument("--stall", type=float, default=60.0,
                        help="seconds a run's program may go without progress (a call made or a step of its own)")
    parser.add_argument("--timeout", type=float, help="seconds a run may take in all (default: 900 more than --seconds)")
    parser.add_argument("--front-ends", default="monitor,profiler")
    parser.add_argument("--json", action="store_true", help="one JSON line per run instead of text")
    parser.add_argument("--keep", action="store_true", help="keep the directory of a failed run")
    parser.add_argument("--worker", nargs=3, metavar=("FRONT_END", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        front_end, directory, settings = args.worker
        faulthandler.register(STACKS_SIGNAL, all_threads=True)
        print(json.dumps(worker(front_end, directory, json.loads(settings))))
        return 0
    settings = {"seconds": args.seconds, "save_every": args.save_every, "signal_every": args.signal_every,
                "fork_every": args.fork_every, "flush_mb": args.flush_mb, "busy_timeout": args.busy_timeout,
                "child_timeout": args.child_timeout, "hold_db": args.hold_db}
    timeout = args.timeout if args.timeout is not None else args.seconds + 900
    failed = 0
    for front_end in args.front_ends.split(","):
        passed = 0
        for run in range(args.runs):
            hold_db = (args.hold_db, args.hold_gap, args.hold_lock) if args.hold_db else None
            result = one_run(front_end, settings, args.stall, timeout, args.keep, hold_db)
            result.update(front_end=front_end, run=run + 1, ok=not result["problems"])
            passed += result["ok"]
            if args.json:
                print(json.dumps(result), flush=True)
            else:
                status = "ok" if result["ok"] else "FAIL"
                counts = (f"{result['calls']} calls, {result['flushed']} flushed traces, {result['children']} children"
                          if "calls" in result else "")
                print(f"{front_end} run {run + 1}: {status} ({result['seconds']} s) {counts}", flush=True)
                for problem in result["problems"]:
                    print(f"    {problem}")
                if result.get("stderr"):
                    print("    " + result["stderr"].replace("\n", "\n    "))
                if result.get("directory"):
                    print(f"    kept in {result['directory']}")
        failed += args.runs - passed
        if not args.json:
            print(f"{front_end}: {passed} of {args.runs} runs passed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
