"""Kill campaign: processes recording at once into the databases of one directory, one of them killed
with SIGKILL at a random moment (or none), then a later run whose first store clears up what the
killed one left.

Each run has a directory of its own. A recorder records on one front end with three threads calling
recorded code, a thread that saves every few tens of milliseconds and subtree flushing at a small
threshold; after each save returns it notes how many calls each thread had made before that save
began. The scenarios (`--scenario`):

- `one` (the default): one recorder, killed; with `--two-databases`, a second recorder records into a
  second database of the directory from before the kill until three seconds after it (so the later
  run clears up while it records).
- `shared`: `--recorders` (3) recorders record into one database.
- `two-databases`: `--recorders` (3) recorders record into two databases of the directory, in turn.
- `pool`: a recording process forks `--workers` (4) workers, as a pre-fork server does; each worker
  records calls of its own, saving now and then, ends its recording (a save) and looks its trace up;
  the parent records meanwhile and saves once its workers have ended.

With `--kill` (the default) the first recorder (a worker, in a pool) is killed within `--max-delay`
seconds of its start (of its first save with `--after-first-save`) and waited for until it has ended
(its files are in use until then); the others record until a second after the kill and then end
their recordings. With `--no-kill` every one records for `--seconds` and ends its recording
itself; there is no later run.

Afterwards every database is read back and checked:
- `PRAGMA integrity_check` answers ok, and every row names a file that is there;
- every stored container is readable (every check of the container reader passes, every frame
  decodes strictly);
- no placeholder in a stored container names a trace that is not stored;
- every call a recorder that was not killed made is stored exactly once (its call and its return,
  reached from its trace through the placeholders, and nowhere else among its recording's
  containers); the same for the later run's calls and for each worker of a pool that was not killed;
- no call of the killed recording is stored twice, and every record of every whole container it left
  in raw/ is stored after the later run;
- no whole container is left in raw/ that no row lists (a file its writer never finished is kept,
  and counted; so is, among several databases, the container of a recording none has rows of);
- no recorder printed a traceback, and no worker of a pool found its trace missing.
Counted besides: calls lost, those the killed process had made before its last save that returned
and that its stored trace does not reach; calls orphaned, stored in flushed traces that no stored
placeholder reaches (their placeholder was in what the kill lost).

    PYTHONPATH=python:build ~/.cache/tarn/sysroot-py315/usr/bin/python3.15 bench/kill_campaign.py \
        [--runs 50] [--front-ends monitor,profiler] [--scenario one|shared|two-databases|pool] \
        [--kill|--no-kill] [--recorders 3] [--workers 4] [--seconds 2] [--max-delay 2] [--flush-mb 0.02] \
        [--save-every 0.03] [--two-databases] [--after-first-save] [--seed N] [--json] [--keep]

Exit status 0 when every run passed.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import json
import logging
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import msgpack

HERE = Path(__file__).resolve().parent
THREADS = 3
ROUNDS = 20  # branches of a trunk: a trunk that closes can flush runs that hold placeholders
CALLS_PER_BRANCH = 8
LATER_CALLS = 500
COUNTS = [0] * THREADS  # calls made by each recording thread of this process
# A thread stops recording after so many calls: saves that stall for long would otherwise fill the
# disk with one recording. One that stops so is a problem of its run when no save began after it
# and returned (at a large flush threshold a thread can reach it while saves go on).
CALLS_CAP = 400_000
SAVES_AFTER_CAP = [0]  # saves of this process that began once a thread had reached the cap, and returned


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


def trace_id_of(recorder) -> str:
    """The recorder's trace id now (a forked child's is its own from its first save on)."""
    native = getattr(recorder, "rust_profiler", None)
    return (native or recorder).trace_id


def keep_warnings() -> list:
    warnings = []

    class Keep(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())

    logging.getLogger("tarn").addHandler(Keep())
    return warnings


def record(front_end: str, db: str, settings: dict, stop: threading.Event, saved, threading_=True) -> tuple:
    """Starts recording into `db`, with the recording threads and the saving thread (which calls
    `saved` with the calls made before each save that returned); answers the recorder and the
    threads (daemons: a worker whose main thread fails ends)."""
    driver = driver_of(front_end)
    recorder = driver.start(db, {"flush_subtree_mb": settings["flush_mb"], "threading": threading_})

    def calls(k):
        while not stop.is_set() and COUNTS[k] < CALLS_CAP:
            trunk(k)

    def saver():
        while not stop.wait(settings["save_every"]):
            before = list(COUNTS)
            recorder.save()
            if max(before) >= CALLS_CAP:
                SAVES_AFTER_CAP[0] += 1
            saved(before)

    threads = [threading.Thread(target=calls, args=(k,), daemon=True) for k in range(THREADS)]
    threads.append(threading.Thread(target=saver, daemon=True))
    for thread in threads:
        thread.start()
    return recorder, threads


def recorder_worker(front_end: str, directory: str, settings: dict) -> dict:
    """Records into `settings["db"]`; appends to its progress file the trace id, then after each save
    the calls each thread had made before it began. Killed, or after `seconds` (a line on standard
    input, with `--kill`), ends its recording and answers its trace id and the calls each thread
    made."""
    warnings = keep_warnings()
    progress = os.open(os.path.join(directory, f"{settings['name']}.progress"),
                       os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    first = threading.Event()

    def saved(before):
        os.write(progress, (json.dumps(before) + "\n").encode())
        if not first.is_set():
            first.set()
            print("saved", flush=True)

    stop = threading.Event()
    recorder, threads = record(front_end, os.path.join(directory, settings["db"]), settings, stop, saved)
    os.write(progress, (json.dumps(recorder.trace_id) + "\n").encode())
    print("started", flush=True)
    if settings.get("until_told"):
        sys.stdin.readline()
    else:
        time.sleep(settings["seconds"])
    stop.set()
    for thread in threads:
        thread.join()
    driver_of(front_end).stop(recorder)
    return {"trace_id": recorder.trace_id, "counts": COUNTS, "saves_after_cap": SAVES_AFTER_CAP[0],
            "warnings": warnings}


def later_worker(front_end: str, directory: str, settings: dict) -> dict:
    warnings = keep_warnings()
    driver = driver_of(front_end)
    recorder = driver.start(os.path.join(directory, settings["db"]), {"flush_subtree_mb": settings["flush_mb"]})
    for i in range(LATER_CALLS):
        later_leaf(i)
    driver.stop(recorder)
    return {"trace_id": recorder.trace_id, "warnings": warnings}


def pool_worker(front_end: str, directory: str, settings: dict) -> dict:
    """A recording that forks its workers up front. Each worker records its calls for `seconds`
    (saving every `save_every`), ends its recording and looks its trace up, then writes what it
    made to a file of its own; the parent records meanwhile and ends its recording once they have
    ended."""
    from tarn import db as tarn_db

    driver = driver_of(front_end)
    db = os.path.join(directory, settings["db"])
    recorder = driver.start(db, {"flush_subtree_mb": settings["flush_mb"]})
    pids = []
    for w in range(settings["workers"]):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                stop = time.monotonic() + settings["seconds"]
                last_save = time.monotonic()
                named = os.path.join(directory, f"worker-{w}.pid")
                with open(named + ".new", "w") as f:
                    f.write(str(os.getpid()))
                os.rename(named + ".new", named)
                while time.monotonic() < stop and COUNTS[0] < CALLS_CAP:
                    trunk(0)
                    if time.monotonic() - last_save >= settings["save_every"]:
                        recorder.save()
                        last_save = time.monotonic()
                        named = os.path.join(directory, f"worker-{w}.id")
                        if not os.path.exists(named):
                            with open(named, "w") as f:
                                f.write(trace_id_of(recorder))
                driver.stop(recorder)
                trace_id = trace_id_of(recorder)
                if not tarn_db.trace_files(db, trace_id):
                    print(f"worker {w}: trace {trace_id} was not saved", file=sys.stderr, flush=True)
                with open(os.path.join(directory, f"worker-{w}.json"), "w") as f:
                    json.dump({"trace_id": trace_id, "counts": COUNTS}, f)
                code = 0
            finally:
                sys.stderr.flush()
                os._exit(code)
        pids.append(pid)
    print("started", flush=True)
    parent_stop = time.monotonic() + settings["seconds"]
    while time.monotonic() < parent_stop and COUNTS[1] < CALLS_CAP:
        trunk(1)
    statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    driver.stop(recorder)
    return {"trace_id": trace_id_of(recorder), "counts": COUNTS, "statuses": statuses}


# ---- Reading the databases back -----------------------------------------------------------------


def reader():
    from tarn import container

    def decode(frame):
        return msgpack.unpackb(frame, raw=False, strict_map_key=False, ext_hook=lambda code, data: (code, data))

    def container_records(data):
        """The decoded records of a container, thread after thread in token order."""
        return [decode(f) for _, frames in sorted(container.read_container(data).thread_frames().items())
                for f in frames]

    def rows(db):
        """(trace_id, part, root_trace_id, path) of every stored container."""
        with contextlib.closing(sqlite3.connect(db)) as conn:
            return conn.execute("SELECT trace_id, part, root_trace_id, path FROM trace_files ORDER BY rowid").fetchall()

    return container, container_records, rows


class Stored:
    """What one database of the run's directory holds: its rows and the decoded records of each
    container they list (none for a container that cannot be read, which is a problem)."""

    def __init__(self, db: Path):
        container, container_records, rows = reader()
        self.db = db
        self.problems = []
        with contextlib.closing(sqlite3.connect(db)) as conn:
            (integrity,) = conn.execute("PRAGMA integrity_check").fetchone()
        if integrity != "ok":
            self.problems.append(f"{db.name}: integrity check: {integrity[:200]}")
        self.rows = rows(db)
        self.paths = collections.defaultdict(list)
        self.records = {}
        unreadable, missing = [], []
        for trace_id, _, _, path in self.rows:
            self.paths[trace_id].append(path)
            try:
                self.records[path] = container_records((db.parent / path).read_bytes())
            except FileNotFoundError:
                missing.append(path)
                self.records[path] = []
            except (OSError, container.CorruptContainer, ValueError) as error:
                unreadable.append(f"{path}: {error}")
                self.records[path] = []
        if missing:
            self.problems.append(f"{db.name}: {len(missing)} rows name missing files, first {missing[0]}")
        if unreadable:
            self.problems.append(f"{db.name}: {len(unreadable)} stored containers unreadable, first {unreadable[0]}")
        dangling = {r["flushed_trace_id"] for rs in self.records.values() for r in rs
                    if r.get("type") == "subtree_flushed" and r["flushed_trace_id"] not in self.paths}
        if dangling:
            self.problems.append(f"{db.name}: {len(dangling)} placeholders name traces that are not stored")

    def everywhere(self, root: str, co_name: str, event: str) -> collections.Counter:
        """The records of `co_name` and `event`, by their locals, in all the stored containers of
        recording `root`."""
        return collections.Counter(key for _, _, row_root, path in self.rows if (row_root or _) == root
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

    def frames(self) -> set:
        """The raw frame records of every stored container."""
        container, _, _ = reader()
        out = set()
        for path in {path for _, _, _, path in self.rows}:
            try:
                read = container.read_container((self.db.parent / path).read_bytes())
            except (OSError, container.CorruptContainer):
                continue
            out.update(frame for frames in read.thread_frames().values() for frame in frames)
        return out


def keys(records, co_name, event):
    return [tuple(r["locals"].values()) for r in records
            if r.get("type") == "frame" and r.get("co_name") == co_name and r.get("event") == event]


def exactly_once(stored: Stored, who: str, trace_id: str, co_name: str, made: set) -> list[str]:
    """What is wrong with a recording that ended by itself: each call it made stored once, call and
    return, reached from its trace and nowhere else."""
    problems = []
    for event in ("call", "return"):
        got = stored.reached(trace_id, co_name, event)
        everywhere = stored.everywhere(trace_id, co_name, event)
        lost = len(made - set(got))
        twice = sum(1 for n in everywhere.values() if n > 1)
        extra = len(set(got) - made)
        if lost or twice or extra:
            problems.append(f"{who}: {len(made)} calls made; {event}s lost {lost}, stored twice {twice},"
                            f" not made {extra}")
    return problems


def left_containers(directory: Path) -> dict[str, list[bytes]]:
    """The whole containers in raw/ by the recording they belong to, each as its frame records."""
    container, _, _ = reader()
    out = collections.defaultdict(list)
    # A recorder killed before it wrote anything leaves no raw/.
    for path in (directory / "raw").iterdir() if (directory / "raw").is_dir() else ():
        try:
            read = container.read_container(path.read_bytes())
        except (OSError, container.CorruptContainer):
            continue
        meta = read.metadata()
        root = meta.get("root_trace_id") or meta.get("trace_id")
        out[root].append([frame for frames in read.thread_frames().values() for frame in frames])
    return out


def stray_files(directory: Path, databases: list[Stored]) -> tuple[list[str], list[str], list[str]]:
    """Files in raw/ that no row lists: whole containers (a problem), those of a recording no
    database has rows of among several (nobody's to store: left), and the others (unfinished
    files, kept)."""
    container, _, _ = reader()
    listed = {Path(path).name for stored in databases for _, _, _, path in stored.rows}
    owned = {root or trace_id for stored in databases for trace_id, _, root, _ in stored.rows}
    whole, unowned, unfinished = [], [], []
    for name in sorted(set(os.listdir(directory / "raw")) - listed):
        try:
            meta = container.read_container((directory / "raw" / name).read_bytes()).metadata()
        except (OSError, container.CorruptContainer):
            unfinished.append(name)
            continue
        root = meta.get("root_trace_id") or meta.get("trace_id")
        if len(databases) > 1 and root not in owned:
            unowned.append(name)
        else:
            whole.append(f"{name} of {root}")
    return whole, unowned, unfinished


def tracebacks(stderr: str) -> list[str]:
    lines = stderr.splitlines()
    return [" | ".join(lines[i:i + 40])[-600:] for i, line in enumerate(lines) if line.startswith("Traceback")]


# ---- The driver ------------------------------------------------------------------------------


def worker_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent / "tests"), env.get("PYTHONPATH", "")])
    return env


def spawn(role: str, front_end: str, directory: Path, settings: dict) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), f"--{role}", front_end, str(directory),
                             json.dumps(settings)], env=worker_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def finish(proc: subprocess.Popen, timeout: float = 300) -> tuple[dict | None, str]:
    """The answer a worker printed last (None when it failed) and its standard error."""
    try:
        out, err = proc.communicate("\n", timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, f"no end within {timeout} s\n{err}"
    lines = out.splitlines()
    if proc.returncode != 0 or not lines:
        return None, f"exit status {proc.returncode}\n{err}"
    return json.loads(lines[-1]), err


def wait_for(proc: subprocess.Popen, line: str) -> bool:
    # Byte by byte from the descriptor: a buffered readline could take the worker's answer into
    # the pipe object's buffer, where `communicate` (reading the descriptor) never sees it.
    fd, got = proc.stdout.fileno(), b""
    while True:
        byte = os.read(fd, 1)
        if not byte:
            return False
        got += byte
        if byte == b"\n":
            if got.decode() == line:
                return True
            got = b""


def ended(pid: int, timeout: float = 60) -> float:
    """Waits until process `pid` has ended (a zombie, or gone); answers the seconds waited."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            break
        if state in ("Z", "X"):
            break
        time.sleep(0.001)
    return time.monotonic() - started


def kill(proc: subprocess.Popen) -> str:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    _, err = proc.communicate()
    return err


def database_names(settings: dict) -> list[str]:
    if settings["scenario"] == "two-databases" or (settings["scenario"] == "one" and settings["two_databases"]):
        return ["db.sqlite3", "other.sqlite3"]
    return ["db.sqlite3"]


class Run:
    """The processes of one run and what they answered."""

    def __init__(self, front_end: str, directory: Path, settings: dict, result: dict):
        self.front_end, self.directory, self.settings, self.result = front_end, directory, settings, result
        self.problems = result["problems"]
        self.databases = database_names(settings)
        self.killed = None  # the settings of the killed recorder
        self.killed_id = None
        self.progress = []  # its trace id, then the calls made before each save that returned
        self.answers = []  # (settings, answer) of each recording that ended by itself
        self.stderr = {}
        self.later = None
        self.left = {}

    def start(self) -> tuple[subprocess.Popen | None, list]:
        """Starts the recorders; answers the one to kill (or None) and the others."""
        settings = self.settings
        if settings["scenario"] == "pool":
            return None, [("pool", dict(settings, name="pool", db="db.sqlite3"))]
        count = 1 + settings["two_databases"] if settings["scenario"] == "one" else settings["recorders"]
        procs = []
        for n in reversed(range(count)):  # the first (the one killed) last: the others record already
            own = dict(settings, name=f"recorder{n}", db=self.databases[n % len(self.databases)],
                       until_told=settings["kill"])
            proc = spawn("recorder", self.front_end, self.directory, own)
            procs.append((own, proc))
        for own, proc in procs:
            if not wait_for(proc, "started\n"):
                self.problems.append(f"{own['name']} did not start: {kill(proc)[-2000:]}")
        procs.reverse()
        if settings["kill"]:
            return procs[0], procs[1:]
        return None, procs

    def go(self, delay: float) -> None:
        settings = self.settings
        if settings["scenario"] == "pool":
            own = dict(settings, name="pool", db="db.sqlite3")
            pool = spawn("pool", self.front_end, self.directory, own)
            wait_for(pool, "started\n")
            first = self.directory / "worker-0.pid"
            if settings["kill"]:
                waited = time.monotonic()
                while not first.exists() and time.monotonic() - waited < 60:
                    time.sleep(0.01)
                time.sleep(delay)
                with contextlib.suppress(ProcessLookupError, ValueError, OSError):
                    pid = int(first.read_text())
                    os.kill(pid, signal.SIGKILL)
                    # A grandchild: not ours to wait for, but its files are let go only once it has
                    # ended, and the later run must find them so.
                    self.result["ended_after"] = round(ended(pid), 3)
                self.killed = dict(own, name="worker 0")
                id_path = self.directory / "worker-0.id"
                self.killed_id = id_path.read_text() if id_path.exists() else None
                self.after_kill()
            self.finish_pool(pool, own)
            return
        victim, others = self.start()
        if self.problems:
            for _, proc in [victim, *others] if victim else others:
                kill(proc)
            return
        if victim is not None:
            own, proc = victim
            if not settings["after_first_save"] or wait_for(proc, "saved\n"):
                time.sleep(delay)
            self.stderr[own["name"]] = kill(proc)
            self.killed = own
            progress_path = self.directory / f"{own['name']}.progress"
            self.progress = [json.loads(line) for line in progress_path.read_text().splitlines()] \
                if progress_path.exists() else []
            self.killed_id = self.progress[0] if self.progress else None
            self.after_kill()
        for own, proc in others:
            answer, err = finish(proc)
            self.stderr[own["name"]] = err
            if answer is None:
                self.problems.append(f"{own['name']} failed: {err[-2000:]}")
            else:
                self.answers.append((own, answer))

    def after_kill(self) -> None:
        """What the kill left, then a later run into its database (while the others record)."""
        self.left = left_containers(self.directory)
        time.sleep(self.settings["after_kill"] / 2)
        later = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--later", self.front_end,
                                str(self.directory), json.dumps(dict(self.settings, db=self.killed["db"]))],
                               env=worker_env(), capture_output=True, text=True, timeout=300)
        self.stderr["the later run"] = later.stderr
        if later.returncode != 0:
            self.problems.append(f"the later run failed: {later.stderr[-2000:]}")
        else:
            self.later = json.loads(later.stdout.splitlines()[-1])
            self.result["warnings"] = len(self.later["warnings"])
            self.result["warning_texts"] = [w[:200] for w in self.later["warnings"]]
        time.sleep(self.settings["after_kill"] / 2)

    def finish_pool(self, pool: subprocess.Popen, own: dict) -> None:
        answer, err = finish(pool)
        self.stderr["pool"] = err
        if answer is None:
            self.problems.append(f"the pool failed: {err[-2000:]}")
            return
        self.answers.append((dict(own, name="parent"), answer))
        killed = self.killed is not None
        for w, status in enumerate(answer["statuses"]):
            path = self.directory / f"worker-{w}.json"
            if killed and w == 0:
                continue
            if status != 0 or not path.exists():
                self.problems.append(f"worker {w} ended with status {status} before its recording ended")
            else:
                self.answers.append((dict(own, name=f"worker {w}"), json.loads(path.read_text())))


def one_run(front_end: str, settings: dict, delay: float, keep: bool) -> dict:
    directory = Path(tempfile.mkdtemp(prefix=f"tarn-kill-{front_end}-"))
    started = time.monotonic()
    result = {"delay": round(delay, 3), "problems": []}
    run = Run(front_end, directory, settings, result)
    try:
        run.go(delay)
        if not result["problems"]:
            check(run)
    except Exception as error:  # noqa: BLE001 - reported as the run's problem
        result["problems"].append(f"the campaign failed: {error!r}")
    result["seconds"] = round(time.monotonic() - started, 2)
    if result["problems"] and keep:
        result["directory"] = str(directory)
    else:
        shutil.rmtree(directory, ignore_errors=True)
    return result


def check(run: Run) -> None:
    problems, result = run.problems, run.result
    for who, err in run.stderr.items():
        for traceback in tracebacks(err)[:2]:
            problems.append(f"{who} printed a traceback: {traceback}")
        if "was not saved" in err:
            problems.append(f"{who}: {err[max(err.index('was not saved') - 60, 0):][:200]}")
    databases = {name: Stored(run.directory / name) for name in run.databases if (run.directory / name).exists()}
    for stored in databases.values():
        problems += stored.problems
    survivors = 0
    for own, answer in run.answers:
        # Only a process that saves as it records can tell a stall; a pool's parent saves once, at its end.
        if max(answer["counts"]) >= CALLS_CAP and answer.get("saves_after_cap", 1) == 0:
            problems.append(f"{own['name']}: a thread made {CALLS_CAP} calls, as many as a run may: its saves stalled")
        made = {(k, i) for k, n in enumerate(answer["counts"]) for i in range(n)}
        survivors += len(made)
        problems += exactly_once(databases[own["db"]], own["name"], answer["trace_id"], "leaf", made)
    result["survivor_calls"] = survivors
    if run.killed is not None:
        stored = databases[run.killed["db"]]
        if run.later is not None:
            problems += exactly_once(stored, "the later run", run.later["trace_id"], "later_leaf",
                                     {(i,) for i in range(LATER_CALLS)})
        # Every record of a whole container left in raw/ is stored, in one database or another.
        kept = set().union(*(stored.frames() for stored in databases.values()))
        owned = {root for stored in databases.values() for _, _, root, _ in stored.rows} | \
            {trace_id for stored in databases.values() for trace_id, _, _, _ in stored.rows}
        left = [frames for root, containers in run.left.items() if root in owned for frames in containers]
        result["left"] = len(left)
        missing = sum(1 for frames in left if not set(frames) <= kept)
        if missing:
            problems.append(f"{missing} of the {len(left)} whole containers in raw/ after the kill are not all stored")
        if run.killed_id is not None:
            killed_id = run.killed_id
            everywhere = stored.everywhere(killed_id, "leaf", "call")
            twice = sum(1 for n in everywhere.values() if n > 1)
            if twice:
                problems.append(f"killed: {twice} calls stored twice")
            reached = stored.reached(killed_id, "leaf", "call")
            saves = run.progress[1:]
            before_last_save = saves[-1] if saves else [0] * THREADS
            result["made"] = sum(before_last_save)
            result["stored"] = len(everywhere)
            result["lost"] = sum(1 for k, made in enumerate(before_last_save) for i in range(made)
                                 if (k, i) not in reached)
            result["orphaned"] = len(set(everywhere) - set(reached))
            result["containers"] = len(stored.rows)
    whole, unowned, unfinished = stray_files(run.directory, list(databases.values()))
    if whole:
        # Which recording left them tells a store's fault from a clean-up's.
        killed_roots = set(run.left) | ({run.killed_id} if run.killed_id else set())
        problems.append(f"{len(whole)} whole containers in raw/ no row lists: {whole[:3]}; the killed recording's"
                        f" roots: {sorted(killed_roots)}; the later run's warnings: {run.result.get('warning_texts')}")
    result["unowned"] = len(unowned)
    result["unfinished"] = len(unfinished)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50, help="runs per front end")
    parser.add_argument("--front-ends", default="monitor,profiler")
    parser.add_argument("--scenario", choices=("one", "shared", "two-databases", "pool"), default="one")
    parser.add_argument("--kill", action=argparse.BooleanOptionalAction, default=True,
                        help="kill the first recorder (a worker, in a pool) at a random moment")
    parser.add_argument("--recorders", type=int, default=3, help="recorders of the shared and two-databases scenarios")
    parser.add_argument("--workers", type=int, default=4, help="workers of a pool")
    parser.add_argument("--seconds", type=float, default=2.0, help="how long a recorder records without a kill")
    parser.add_argument("--after-kill", type=float, default=1.0, help="how long the others record after the kill")
    parser.add_argument("--max-delay", type=float, default=2.0, help="the kill comes within so many seconds")
    parser.add_argument("--flush-mb", type=float, default=0.02, help="the subtree flush threshold")
    parser.add_argument("--save-every", type=float, default=0.03, help="seconds between saves of a recorder")
    parser.add_argument("--seed", type=int, help="of the kill moments")
    parser.add_argument("--two-databases", action="store_true",
                        help="in the `one` scenario: another recording into a second database of the directory")
    parser.add_argument("--after-first-save", action="store_true",
                        help="the kill comes after the killed run's first save has returned")
    parser.add_argument("--json", action="store_true", help="one JSON line per run instead of text")
    parser.add_argument("--keep", action="store_true", help="keep the directory of a failed run")
    for role in ("recorder", "later", "pool"):
        parser.add_argument(f"--{role}", nargs=3, metavar=("FRONT_END", "DIR", "SETTINGS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    for role, work in (("recorder", recorder_worker), ("later", later_worker), ("pool", pool_worker)):
        if getattr(args, role):
            front_end, directory, settings = getattr(args, role)
            print(json.dumps(work(front_end, directory, json.loads(settings))), flush=True)
            return 0
    if args.scenario == "one" and not args.kill:
        parser.error("the `one` scenario kills its recorder")
    settings = {"flush_mb": args.flush_mb, "save_every": args.save_every, "two_databases": args.two_databases,
                "after_first_save": args.after_first_save, "scenario": args.scenario, "kill": args.kill,
                "recorders": args.recorders, "workers": args.workers, "seconds": args.seconds,
                "after_kill": args.after_kill if args.scenario != "one" or args.two_databases else 0}
    rng = random.Random(args.seed)
    failed = 0
    figures = ("made", "stored", "lost", "orphaned", "left", "unowned", "unfinished", "survivor_calls", "warnings")
    for front_end in args.front_ends.split(","):
        totals = collections.Counter()
        passed = 0
        for run in range(args.runs):
            result = one_run(front_end, settings, rng.uniform(0.05, args.max_delay), args.keep)
            result.update(front_end=front_end, run=run + 1, ok=not result["problems"])
            passed += result["ok"]
            totals.update({k: result.get(k, 0) for k in figures})
            if args.json:
                print(json.dumps(result), flush=True)
            else:
                shown = ", ".join(f"{k} {result[k]}" for k in (*figures, "containers") if k in result)
                print(f"{front_end} run {run + 1}: {'ok' if result['ok'] else 'FAIL'} (delay {result['delay']} s;"
                      f" {result['seconds']} s) {shown}", flush=True)
                for problem in result["problems"]:
                    print(f"    {problem}")
                if result.get("directory"):
                    print(f"    kept in {result['directory']}")
        failed += args.runs - passed
        summary = {"front_end": front_end, "scenario": args.scenario, "kill": args.kill, "runs": args.runs,
                   "passed": passed, **totals}
        print(json.dumps(summary) if args.json else
              f"{front_end}: {passed} of {args.runs} runs passed; " + ", ".join(f"{k} {totals[k]}" for k in figures),
              flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
