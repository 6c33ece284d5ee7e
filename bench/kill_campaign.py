"""Kill campaign: recordings killed with SIGKILL at random moments, each followed by a later run in
the same directory whose first store clears up what the killed one left.

Each run has a directory of its own. The killed process records on one backend with three threads
calling recorded code, a thread that saves every few tens of milliseconds, and subtree flushing at a
small threshold; after each save returns it notes how many calls each thread had made before that
save began. It is killed at a random moment. A later process then records a few calls into the
same database and saves.

Afterwards the database is read back and checked:
- every stored container is readable (every check of the suite's independent reader passes);
- no placeholder in a stored container names a trace that is not stored;
- no call is stored twice (over all the stored containers of the killed recording);
- no file is left in raw/ that no row lists;
- the later run holds each of its own calls exactly once.
A run that breaks one of these fails. Counted besides: calls lost, those the killed process had made
before its last save that returned and that its stored trace (all its parts, with every
placeholder replaced by the trace it names) does not hold; and calls orphaned, stored in flushed
traces that no stored placeholder reaches (their placeholder was in what the kill lost).

    PYTHONPATH=python:build ~/.cache/tarn/sysroot-py315/usr/bin/python3.15 bench/kill_campaign.py \
        [--runs 50] [--backends monitor,profiler] [--max-delay 2] [--flush-mb 0.02] [--save-every 0.03] \
        [--seed N] [--json] [--keep]

Exit status 0 when every run passed.
"""

from __future__ import annotations

import argparse
import collections
import json
import logging
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREADS = 3
ROUNDS = 20  # branches of a trunk: a trunk that closes can flush runs that hold placeholders
CALLS_PER_BRANCH = 8
LATER_CALLS = 500
COUNTS = [0] * THREADS  # calls made by each recording thread of the killed process


# ---- The recorded programs (run in the worker processes) ---------------------------------------


def leaf(k, i):
    return i


def branch(k):
    for _ in range(CALLS_PER_BRANCH):
        leaf(k, COUNTS[k])
        COUNTS[k] += 1


def trunk(k):
    for _ in range(ROUNDS):
        branch(k)


def later_leaf(i):
    return i


def driver_of(backend: str):
    if backend == "monitor":
        from tarn import monitoring

        return monitoring
    from tarn import profiler

    return profiler


def killed_worker(backend: str, directory: str, settings: dict) -> None:
    """Records until it is killed; appends to `progress` the trace id, then after each save the
    calls each thread had made before it began."""
    driver = driver_of(backend)
    progress = os.open(os.path.join(directory, "progress"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    recorder = driver.start(os.path.join(directory, "db.sqlite3"),
                            {"flush_subtree_mb": settings["flush_mb"], "threading": True})
    os.write(progress, (json.dumps(recorder.trace_id) + "\n").encode())

    def record(k):
        while True:
            trunk(k)

    def saver():
        while True:
            time.sleep(settings["save_every"])
            before = list(COUNTS)
            recorder.save()
            os.write(progress, (json.dumps(before) + "\n").encode())

    for target, args in [(record, (k,)) for k in range(THREADS)] + [(saver, ())]:
        threading.Thread(target=target, args=args, daemon=True).start()
    print("started", flush=True)
    while True:
        time.sleep(60)


def later_worker(backend: str, directory: str, settings: dict) -> dict:
    warnings = []

    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())

    logging.getLogger("tarn").addHandler(Keep())
    driver = driver_of(backend)
    recorder = driver.start(os.path.join(directory, "db.sqlite3"), {"flush_subtree_mb": settings["flush_mb"]})
    for i in range(LATER_CALLS):
        later_leaf(i)
    driver.stop(recorder)
    return {"trace_id": recorder.trace_id, "warnings": warnings}


# ---- Reading the database back ------------------------------------------------------------------


def check(directory: Path, killed_id: str, before_last_save: list[int], later: dict) -> dict:
    sys.path.insert(0, str(HERE.parent / "tests"))
    from trace_closure import Closure, container_records, rows
    from v3reader import CorruptContainer

    db = directory / "db.sqlite3"
    problems = []
    stored = rows(db)
    paths = collections.defaultdict(list)
    for trace_id, _, _, path in stored:
        paths[trace_id].append(directory / path)
    records = {}
    for trace_id, _, root, path in stored:
        try:
            records[path] = container_records((directory / path).read_bytes())
        except (OSError, CorruptContainer) as error:
            problems.append(f"unreadable {path}: {error}")
            records[path] = []
    dangling = sorted({r["flushed_trace_id"] for rs in records.values() for r in rs
                       if r.get("type") == "subtree_flushed" and r["flushed_trace_id"] not in paths})
    if dangling:
        problems.append(f"{len(dangling)} placeholders name traces that are not stored")

    def calls(rs):
        return [(r["locals"]["k"], r["locals"]["i"]) for r in rs
                if r.get("type") == "frame" and r.get("co_name") == "leaf" and r.get("event") == "call"]

    everywhere = collections.Counter(c for _, _, root, path in stored if root == killed_id for c in calls(records[path]))
    twice = sum(1 for n in everywhere.values() if n > 1)
    if twice:
        problems.append(f"{twice} calls stored twice")
    reached = collections.Counter()
    seen = set()

    def expand(trace_id):
        if trace_id in seen:
            return
        seen.add(trace_id)
        for path in paths.get(trace_id, []):
            rs = records[str(path.relative_to(directory))]
            reached.update(calls(rs))
            for r in rs:
                if r.get("type") == "subtree_flushed":
                    expand(r["flushed_trace_id"])

    expand(killed_id)
    lost = sum(1 for k, made in enumerate(before_last_save) for i in range(made) if (k, i) not in reached)
    orphaned = len(set(everywhere) - set(reached))
    listed = {Path(path).name for _, _, _, path in stored}
    strays = sorted(set(os.listdir(directory / "raw")) - listed)
    if strays:
        problems.append(f"{len(strays)} files in raw/ no row lists: {strays[:3]}")
    own = Closure(db, later["trace_id"]).events("later_leaf")
    if len(own) != LATER_CALLS or any(events != ["call", "return"] for events in own.values()):
        problems.append(f"later run: {LATER_CALLS} calls made, {len(own)} stored or not each once")
    return {"made": sum(before_last_save), "stored": len(everywhere), "lost": lost, "orphaned": orphaned,
            "containers": len(stored), "warnings": len(later["warnings"]),
            "warning_texts": [w[:200] for w in later["warnings"]], "problems": problems}


# ---- The driver ------------------------------------------------------------------------------


def worker_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent / "tests"), env.get("PYTHONPATH", "")])
    return env


def one_run(backend: str, settings: dict, delay: float, keep: bool) -> dict:
    directory = Path(tempfile.mkdtemp(prefix=f"tarn-kill-{backend}-"))
    me = str(Path(__file__).resolve())
    started = time.monotonic()
    result = {"delay": round(delay, 3)}
    proc = subprocess.Popen([sys.executable, me, "--killed", backend, str(directory), json.dumps(settings)],
                            env=worker_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        line = proc.stdout.readline()
        if line == "started\n":
            time.sleep(delay)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        _, stderr = proc.communicate()
    progress = [json.loads(line) for line in (directory / "progress").read_text().splitlines()] \
        if (directory / "progress").exists() else []
    if line != "started\n" or not progress:
        result["problems"] = [f"the killed run did not start: {stderr[-2000:]}"]
    else:
        killed_id, saves = progress[0], progress[1:]
        later = subprocess.run([sys.executable, me, "--later", backend, str(directory), json.dumps(settings)],
                               env=worker_env(), capture_output=True, text=True, timeout=120)
        if later.returncode != 0:
            result["problems"] = [f"the later run failed: {later.stderr[-2000:]}"]
        else:
            result["saves"] = len(saves)
            result.update(check(directory, killed_id, saves[-1] if saves else [0] * THREADS,
                                json.loads(later.stdout.splitlines()[-1])))
    result["seconds"] = round(time.monotonic() - started, 2)
    if result["problems"] and keep:
        result["directory"] = str(directory)
    else:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50, help="killed runs per backend")
    parser.add_argument("--backends", default="monitor,profiler")
    parser.add_argument("--max-delay", type=float, default=2.0, help="the kill comes within so many seconds")
    parser.add_argument("--flush-mb", type=float, default=0.02, help="the subtree flush threshold")
    parser.add_argument("--save-every", type=float, default=0.03, help="seconds between saves of the killed run")
    parser.add_argument("--seed", type=int, help="of the kill moments")
    parser.add_argument("--json", action="store_true", help="one JSON line per run instead of text")
    parser.add_argument("--keep", action="store_true", help="keep the directory of a failed run")
    parser.add_argument("--killed", nargs=3, metavar=("BACKEND", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    parser.add_argument("--later", nargs=3, metavar=("BACKEND", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.killed:
        killed_worker(args.killed[0], args.killed[1], json.loads(args.killed[2]))
        return 1
    if args.later:
        print(json.dumps(later_worker(args.later[0], args.later[1], json.loads(args.later[2]))))
        return 0
    settings = {"flush_mb": args.flush_mb, "save_every": args.save_every}
    rng = random.Random(args.seed)
    failed = 0
    for backend in args.backends.split(","):
        totals = collections.Counter()
        passed = 0
        for run in range(args.runs):
            result = one_run(backend, settings, rng.uniform(0.05, args.max_delay), args.keep)
            result.update(backend=backend, run=run + 1, ok=not result["problems"])
            passed += result["ok"]
            totals.update({k: result.get(k, 0) for k in ("made", "stored", "lost", "orphaned", "warnings")})
            if args.json:
                print(json.dumps(result), flush=True)
            else:
                figures = ", ".join(f"{k} {result[k]}" for k in ("saves", "made", "stored", "lost", "orphaned",
                                                                 "containers", "warnings") if k in result)
                print(f"{backend} run {run + 1}: {'ok' if result['ok'] else 'FAIL'} (killed after"
                      f" {result['delay']} s; {result['seconds']} s) {figures}", flush=True)
                for problem in result["problems"]:
                    print(f"    {problem}")
                if result.get("directory"):
                    print(f"    kept in {result['directory']}")
        failed += args.runs - passed
        summary = {"backend": backend, "runs": args.runs, "passed": passed, **totals}
        print(json.dumps(summary) if args.json else
              f"{backend}: {passed} of {args.runs} runs passed; calls made before the last save {totals['made']},"
              f" lost {totals['lost']}, orphaned {totals['orphaned']}; {totals['warnings']} warnings", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
