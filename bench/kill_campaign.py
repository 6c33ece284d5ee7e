"""Kill campaign: recordings killed with SIGKILL at random moments, each followed by a later run in
the same directory whose first store clears up what the killed one left.

Each run has a directory of its own. The killed process records on one front end with three threads
calling recorded code, a thread that saves every few tens of milliseconds, and subtree flushing at a
small threshold; after each save returns it notes how many calls each thread had made before that
save began. It is killed at a random moment. A later process then records a few calls into the
same database and saves. With `--two-databases`, a third process records the same way into a
second database of the directory, from before the killed run starts until three seconds after the
kill (so the later run clears up while it records), and then saves.

Afterwards the database is read back and checked:
- every stored container is readable (every check of the suite's independent reader passes);
- no placeholder in a stored container names a trace that is not stored;
- no call is stored twice (over all the stored containers of the killed recording);
- no file is left in raw/ that no row lists;
- the later run holds each of its own calls exactly once, and so does the recording into the
  second database (every call it made, call and return).
A run that breaks one of these fails. Counted besides: calls lost, those the killed process had made
before its last save that returned and that its stored trace (all its parts, with every
placeholder replaced by the trace it names) does not hold; and calls orphaned, stored in flushed
traces that no stored placeholder reaches (their placeholder was in what the kill lost).

    PYTHONPATH=python:build ~/.cache/tarn/sysroot-py315/usr/bin/python3.15 bench/kill_campaign.py \
        [--runs 50] [--front-ends monitor,profiler] [--max-delay 2] [--flush-mb 0.02] [--save-every 0.03] \
        [--two-databases] [--after-first-save] [--seed N] [--json] [--keep]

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


def driver_of(front_end: str):
    if front_end == "monitor":
        from tarn import monitoring

        return monitoring
    from tarn import profiler

    return profiler


def record(front_end: str, db: str, settings: dict, stop: threading.Event, saved) -> tuple:
    """Starts recording into `db`, with the recording threads and the saving thread (which calls
    `saved` with the calls made before each save that returned); answers the recorder and the
    threads (daemons: a worker whose main thread fails ends)."""
    driver = driver_of(front_end)
    recorder = driver.start(db, {"flush_subtree_mb": settings["flush_mb"], "threading": True})

    def calls(k):
        while not stop.is_set():
            trunk(k)

    def saver():
        while not stop.wait(settings["save_every"]):
            before = list(COUNTS)
            recorder.save()
            saved(before)

    threads = [threading.Thread(target=calls, args=(k,), daemon=True) for k in range(THREADS)]
    threads.append(threading.Thread(target=saver, daemon=True))
    for thread in threads:
        thread.start()
    return recorder, threads


def killed_worker(front_end: str, directory: str, settings: dict) -> None:
    """Records until it is killed; appends to `progress` the trace id, then after each save the
    calls each thread had made before it began."""
    progress = os.open(os.path.join(directory, "progress"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    first = threading.Event()

    def saved(before):
        os.write(progress, (json.dumps(before) + "\n").encode())
        if not first.is_set():
            first.set()
            print("saved", flush=True)

    recorder, _ = record(front_end, os.path.join(directory, "db.sqlite3"), settings, threading.Event(), saved)
    os.write(progress, (json.dumps(recorder.trace_id) + "\n").encode())
    print("started", flush=True)
    while True:
        time.sleep(60)


def companion_worker(front_end: str, directory: str, settings: dict) -> dict:
    """Records into a second database of the directory for `seconds`, while the killed run records
    and the later run clears up; answers its trace id and the calls each thread made."""
    stop = threading.Event()
    recorder, threads = record(front_end, os.path.join(directory, "other.sqlite3"), settings, stop, lambda before: None)
    print("started", flush=True)
    time.sleep(settings["seconds"])
    stop.set()
    for thread in threads:
        thread.join()
    driver_of(front_end).stop(recorder)
    return {"trace_id": recorder.trace_id, "counts": COUNTS}


def later_worker(front_end: str, directory: str, settings: dict) -> dict:
    warnings = []

    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())

    logging.getLogger("tarn").addHandler(Keep())
    driver = driver_of(front_end)
    recorder = driver.start(os.path.join(directory, "db.sqlite3"), {"flush_subtree_mb": settings["flush_mb"]})
    for i in range(LATER_CALLS):
        later_leaf(i)
    driver.stop(recorder)
    return {"trace_id": recorder.trace_id, "warnings": warnings}


# ---- Reading the database back ------------------------------------------------------------------


class Stored:
    """What one database of the run's directory holds: its rows and the decoded records of each
    container they list (none for a container that cannot be read, which is a problem)."""

    def __init__(self, db: Path):
        sys.path.insert(0, str(HERE.parent / "tests"))
        from trace_closure import container_records, rows
        from v3reader import CorruptContainer

        self.problems = []
        self.rows = rows(db)
        self.paths = collections.defaultdict(list)
        self.records = {}
        unreadable = []
        for trace_id, _, _, path in self.rows:
            self.paths[trace_id].append(path)
            try:
                self.records[path] = container_records((db.parent / path).read_bytes())
            except (OSError, CorruptContainer) as error:
                unreadable.append(f"{path}: {error}")
                self.records[path] = []
        if unreadable:
            self.problems.append(f"{db.name}: {len(unreadable)} stored containers unreadable, first {unreadable[0]}")
        dangling = {r["flushed_trace_id"] for rs in self.records.values() for r in rs
                    if r.get("type") == "subtree_flushed" and r["flushed_trace_id"] not in self.paths}
        if dangling:
            self.problems.append(f"{db.name}: {len(dangling)} placeholders name traces that are not stored")

    def everywhere(self, root: str, co_name: str, event: str) -> collections.Counter:
        """The records of `co_name` and `event`, by their locals, in all the stored containers of
        recording `root`."""
        return collections.Counter(key for _, _, row_root, path in self.rows if row_root == root
                                   for key in keys(self.records[path], co_name, event))

    def reached(self, trace_id: str, co_name: str, event: str) -> collections.Counter:
        """The same, in the trace's parts with every placeholder replaced by the trace it names."""
        out = collections.Counter()
        seen = set()

        def expand(trace_id):
            if trace_id not in seen:
                seen.add(trace_id)
                for path in self.paths.get(trace_id, []):
                    out.update(keys(self.records[path], co_name, event))
                    for r in self.records[path]:
                        if r.get("type") == "subtree_flushed":
                            expand(r["flushed_trace_id"])

        expand(trace_id)
        return out


def keys(records, co_name, event):
    return [tuple(r["locals"].values()) for r in records
            if r.get("type") == "frame" and r.get("co_name") == co_name and r.get("event") == event]


def check(directory: Path, killed_id: str, before_last_save: list[int], later: dict, other: dict | None) -> dict:
    stored = Stored(directory / "db.sqlite3")
    problems = list(stored.problems)
    everywhere = stored.everywhere(killed_id, "leaf", "call")
    twice = sum(1 for n in everywhere.values() if n > 1)
    if twice:
        problems.append(f"{twice} calls stored twice")
    reached = stored.reached(killed_id, "leaf", "call")
    lost = sum(1 for k, made in enumerate(before_last_save) for i in range(made) if (k, i) not in reached)
    orphaned = len(set(everywhere) - set(reached))
    listed = {Path(path).name for _, _, _, path in stored.rows}
    own = [stored.reached(later["trace_id"], "later_leaf", event) for event in ("call", "return")]
    if any(set(events.values()) != {1} or len(events) != LATER_CALLS for events in own):
        problems.append(f"later run: {LATER_CALLS} calls made, {len(own[0])} stored or not each once")
    if other is not None:
        # Every call it made, each once: nothing of it was touched.
        beside = Stored(directory / "other.sqlite3")
        problems += beside.problems
        listed |= {Path(path).name for _, _, _, path in beside.rows}
        made = {(k, i) for k, n in enumerate(other["counts"]) for i in range(n)}
        for event in ("call", "return"):
            got = beside.reached(other["trace_id"], "leaf", event)
            if set(got) != made or set(got.values()) != {1}:
                problems.append(f"other database: {len(made)} calls made, {len(got)} {event}s stored or not each once")
    strays = sorted(set(os.listdir(directory / "raw")) - listed)
    if strays:
        problems.append(f"{len(strays)} files in raw/ no row lists: {strays[:3]}")
    return {"made": sum(before_last_save), "stored": len(everywhere), "lost": lost, "orphaned": orphaned,
            "containers": len(stored.rows), "warnings": len(later["warnings"]),
            "warning_texts": [w[:200] for w in later["warnings"]], "problems": problems}


# ---- The driver ------------------------------------------------------------------------------


def worker_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent / "tests"), env.get("PYTHONPATH", "")])
    return env


def one_run(front_end: str, settings: dict, delay: float, keep: bool) -> dict:
    directory = Path(tempfile.mkdtemp(prefix=f"tarn-kill-{front_end}-"))
    me = str(Path(__file__).resolve())
    started = time.monotonic()
    result = {"delay": round(delay, 3)}
    companion = None
    if settings["two_databases"]:
        companion = subprocess.Popen(
            [sys.executable, me, "--companion", front_end, str(directory), json.dumps(dict(settings, seconds=delay + 3))],
            env=worker_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        companion.stdout.readline()
    proc = subprocess.Popen([sys.executable, me, "--killed", front_end, str(directory), json.dumps(settings)],
                            env=worker_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        line = proc.stdout.readline()
        # On a busy machine a kill that comes early can find nothing stored yet: where the run must
        # have stored something, the delay counts from its first save.
        if line == "started\n" and (not settings["after_first_save"] or proc.stdout.readline() == "saved\n"):
            time.sleep(delay)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        _, stderr = proc.communicate()
        if companion is not None and line != "started\n":
            os.killpg(companion.pid, signal.SIGKILL)
    progress = [json.loads(line) for line in (directory / "progress").read_text().splitlines()] \
        if (directory / "progress").exists() else []
    if line != "started\n" or not progress:
        result["problems"] = [f"the killed run did not start: {stderr[-2000:]}"]
    else:
        killed_id, saves = progress[0], progress[1:]
        later = subprocess.run([sys.executable, me, "--later", front_end, str(directory), json.dumps(settings)],
                               env=worker_env(), capture_output=True, text=True, timeout=120)
        other = None
        if companion is not None:
            out, err = companion.communicate(timeout=120)
            other = json.loads(out.splitlines()[-1]) if companion.returncode == 0 else err[-2000:]
        if later.returncode != 0 or isinstance(other, str):
            result["problems"] = [f"the later run failed: {later.stderr[-2000:]}" if later.returncode else
                                  f"the recording into the other database failed: {other}"]
        else:
            result["saves"] = len(saves)
            result.update(check(directory, killed_id, saves[-1] if saves else [0] * THREADS,
                                json.loads(later.stdout.splitlines()[-1]), other))
    result["seconds"] = round(time.monotonic() - started, 2)
    if result["problems"] and keep:
        result["directory"] = str(directory)
    else:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50, help="killed runs per front end")
    parser.add_argument("--front-ends", default="monitor,profiler")
    parser.add_argument("--max-delay", type=float, default=2.0, help="the kill comes within so many seconds")
    parser.add_argument("--flush-mb", type=float, default=0.02, help="the subtree flush threshold")
    parser.add_argument("--save-every", type=float, default=0.03, help="seconds between saves of the killed run")
    parser.add_argument("--seed", type=int, help="of the kill moments")
    parser.add_argument("--two-databases", action="store_true",
                        help="another recording into a second database of the directory meanwhile")
    parser.add_argument("--after-first-save", action="store_true",
                        help="the kill comes after the killed run's first save has returned")
    parser.add_argument("--json", action="store_true", help="one JSON line per run instead of text")
    parser.add_argument("--keep", action="store_true", help="keep the directory of a failed run")
    parser.add_argument("--killed", nargs=3, metavar=("FRONT_END", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    parser.add_argument("--later", nargs=3, metavar=("FRONT_END", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    parser.add_argument("--companion", nargs=3, metavar=("FRONT_END", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.killed:
        killed_worker(args.killed[0], args.killed[1], json.loads(args.killed[2]))
        return 1
    if args.companion:
        print(json.dumps(companion_worker(args.companion[0], args.companion[1], json.loads(args.companion[2]))))
        return 0
    if args.later:
        print(json.dumps(later_worker(args.later[0], args.later[1], json.loads(args.later[2]))))
        return 0
    settings = {"flush_mb": args.flush_mb, "save_every": args.save_every, "two_databases": args.two_databases,
                "after_first_save": args.after_first_save}
    rng = random.Random(args.seed)
    failed = 0
    for front_end in args.front_ends.split(","):
        totals = collections.Counter()
        passed = 0
        for run in range(args.runs):
            result = one_run(front_end, settings, rng.uniform(0.05, args.max_delay), args.keep)
            result.update(front_end=front_end, run=run + 1, ok=not result["problems"])
            passed += result["ok"]
            totals.update({k: result.get(k, 0) for k in ("made", "stored", "lost", "orphaned", "warnings")})
            if args.json:
                print(json.dumps(result), flush=True)
            else:
                figures = ", ".join(f"{k} {result[k]}" for k in ("saves", "made", "stored", "lost", "orphaned",
                                                                 "containers", "warnings") if k in result)
                print(f"{front_end} run {run + 1}: {'ok' if result['ok'] else 'FAIL'} (killed after"
                      f" {result['delay']} s; {result['seconds']} s) {figures}", flush=True)
                for problem in result["problems"]:
                    print(f"    {problem}")
                if result.get("directory"):
                    print(f"    kept in {result['directory']}")
        failed += args.runs - passed
        summary = {"front_end": front_end, "runs": args.runs, "passed": passed, **totals}
        print(json.dumps(summary) if args.json else
              f"{front_end}: {passed} of {args.runs} runs passed; calls made before the last save {totals['made']},"
              f" lost {totals['lost']}, orphaned {totals['orphaned']}; {totals['warnings']} warnings", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
