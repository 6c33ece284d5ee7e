"""Subtree flushes racing what else ends or cuts a capture: a save or a built trace that overtakes a
flush's own save, saves from another thread under load, a signal handler that saves and exits
while a flush's save runs, a flush's row store that fails after a save cut on its thread, and a
recording killed at random moments. Every record stays exactly once: in the main trace or in a
flushed trace that a placeholder names, never both, never neither; no flushed trace is left that
nothing names, and no placeholder names a trace that is not stored."""

import collections
import json
import logging
import os
import random
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import tarn.db
from conftest import run_file
from tarn import monitoring, profiler
from trace_closure import Closure, container_records, rows

DRIVERS = {"monitor": monitoring, "profiler": profiler}


def leaf(i):
    return i


def branch(n):
    for i in range(n):
        leaf(i)


def trunk(rounds, n):
    for _ in range(rounds):
        branch(n)


def assert_each_call_once(closure, calls):
    events = closure.events("leaf")
    assert collections.Counter(tuple(e) for e in events.values()) == {("call", "return"): calls}
    assert closure.unreferenced() == {}


def native(front_end, recorder):
    """The native recorder behind a driver's recorder object."""
    return recorder if front_end == "monitor" else recorder.rust_profiler


def stored_ids(db_path):
    return {trace_id for trace_id, *_ in rows(db_path)}


def at_the_first_flushed_row(monkeypatch, recorder_of, action):
    """Runs `action()` on the recording thread when the first flush's row is about to be stored (the
    flushed container is published by then); it may raise in the store's place. Answers the list
    of flushed trace ids it ran for."""
    real = tarn.db._save_trace_metadata
    seen = []

    def save_metadata(trace_id, **kwargs):
        if trace_id != recorder_of().trace_id and not seen:
            seen.append(trace_id)
            action()
        return real(trace_id, **kwargs)

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", save_metadata)
    return seen


# Flush thresholds: runs of a few records, and runs of several chunks, whose chunks are written
# ahead into the file of the trace they are flushed as (and filled back into the recording's when
# that trace is withdrawn).
RUNS = {"small runs": (0.04, 60), "runs written ahead": (1.5, 1500)}


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
@pytest.mark.parametrize("switch", ["save", "build_trace"])
@pytest.mark.parametrize("runs", RUNS)
def test_a_capture_switch_inside_a_flushs_save_keeps_every_record_once_and_names_only_stored_traces(
        db_path, monkeypatch, tt, switch, front_end, runs):
    # The capture is switched while the first flush's row is stored: a trace cut there holds the
    # run whole, never a placeholder naming a trace that is not (yet, or ever) stored.
    flush_mb, rounds = RUNS[runs]
    holder = {}
    built = []
    named_unstored = []

    def switch_capture():
        recorder = native(front_end, holder["recorder"])
        if switch == "save":
            recorder.save()
            return
        built.append(recorder.build_trace())
        stored = stored_ids(db_path)
        named_unstored.extend(r["flushed_trace_id"] for r in container_records(built[0])
                              if r.get("type") == "subtree_flushed" and r["flushed_trace_id"] not in stored)

    switched = at_the_first_flushed_row(monkeypatch, lambda: holder["recorder"], switch_capture)
    kept = tt.run_files_kept()
    holder["recorder"] = recorder = DRIVERS[front_end].start(db_path, {"flush_subtree_mb": flush_mb})
    trunk(rounds, 8)
    DRIVERS[front_end].stop(recorder)
    assert switched
    # With runs of several chunks, the first flush's trace was the file its chunks were written
    # ahead into; withdrawn, the chunks went back into the trace the switch cut.
    assert (tt.run_files_kept() > kept) == (runs == "runs written ahead")
    assert named_unstored == []
    assert_each_call_once(Closure(db_path, recorder.trace_id, built), rounds * 8)


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
@pytest.mark.parametrize("flush_mb, rounds, every", [(0.02, 150, 0.005), (1, 1500, 0.05)],
                         ids=["small runs", "runs written ahead"])
def test_saves_from_another_thread_racing_flushes_keep_every_record_once(db_path, tt, front_end, flush_mb, rounds,
                                                                          every):
    ahead = tt.chunks_written_ahead()
    recorder = DRIVERS[front_end].start(db_path, {"flush_subtree_mb": flush_mb, "threading": True})
    done = threading.Event()
    saves = []

    def saver():
        # Saves begin once a flushed trace is stored: a save starts every thread's subtrees over,
        # so saves that came more often than a slow build writes a run's bytes would leave no
        # flush to race.
        while not tarn.db.flushed_trace_files(db_path, recorder.trace_id):
            if done.wait(0.01):
                return
        while True:
            recorder.save()
            saves.append(1)
            if done.wait(every):
                return

    workers = [threading.Thread(target=trunk, args=(rounds, 8)) for _ in range(4)]
    save_thread = threading.Thread(target=saver)
    for t in [*workers, save_thread]:
        t.start()
    for t in workers:
        t.join()
    done.set()
    save_thread.join()
    DRIVERS[front_end].stop(recorder)
    closure = Closure(db_path, recorder.trace_id)
    assert saves and closure.flushed_rows()
    assert_each_call_once(closure, 4 * rounds * 8)
    assert (tt.chunks_written_ahead() > ahead) == (flush_mb >= 1)


SIGNAL_IN_A_FLUSH = """
import json, os, signal, sys
import tarn.db
from tarn import {driver} as driver
DB = os.path.join({tmp!r}, "db.sqlite")
WHERE, EXITS = {where!r}, {exits!r}
real_store, real_sync = tarn.db._save_trace_metadata, tarn.db._sync_directory
storing = []  # one entry per store under way: whether it is a flush's
raised = []
handled = []

def raise_in_the_first_flush(where):
    if WHERE == where and storing and storing[-1] and not raised:
        raised.append(1)
        signal.raise_signal(signal.SIGUSR1)

def save_metadata(trace_id, **kwargs):
    storing.append(trace_id != recorder.trace_id)
    try:
        raise_in_the_first_flush("before the transaction")
        return real_store(trace_id, **kwargs)
    finally:
        storing.pop()

def sync_directory(path):  # called between the store's transaction and its commit
    raise_in_the_first_flush("inside the transaction")
    return real_sync(path)

def on_usr1(signum, frame):
    recorder.save()
    handled.append("saved")
    if EXITS:
        sys.exit(0)

def leaf(i):
    return i

def branch(n):
    for i in range(n):
        leaf(i)

tarn.db._save_trace_metadata = save_metadata
tarn.db._sync_directory = sync_directory
signal.signal(signal.SIGUSR1, on_usr1)
recorder = driver.start(DB, {{"flush_subtree_mb": 2000 / 2**20, "sqlite_busy_timeout": 1}})
print(recorder.trace_id, flush=True)
for _ in range(20):
    branch(10)
driver.stop(recorder)
print(json.dumps({{"raised": raised, "handled": handled, "parts": len(tarn.db.trace_files(DB, recorder.trace_id))}}))
sys.exit(3 if EXITS else 0)
"""


def signal_in_a_flush(tmp_path, front_end, where, exits):
    """Runs a recording whose first flush's database call meets a SIGUSR1 whose handler saves (and
    exits with status 0 when `exits`); answers the process and the recording's trace id."""
    script = tmp_path / "script.py"
    script.write_text(SIGNAL_IN_A_FLUSH.format(driver="monitoring" if front_end == "monitor" else "profiler",
                                               tmp=str(tmp_path), where=where, exits=exits))
    proc = run_file(script)
    return proc, proc.stdout.split("\n", 1)[0]


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_signal_handler_that_saves_and_exits_during_a_flush_ends_the_program(tmp_path, front_end):
    # The handler's save must not meet a lock the flush holds, and its SystemExit ends the program
    # with the handler's status.
    proc, trace_id = signal_in_a_flush(tmp_path, front_end, "before the transaction", exits=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr[-3000:]
    assert proc.stdout == trace_id + "\n"  # nothing ran after the handler
    assert "Tarn hit an unexpected exception" not in proc.stderr
    assert tarn.db.trace_files(tmp_path / "db.sqlite", trace_id)  # the handler's save


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_signal_handler_that_saves_inside_a_flushs_database_transaction_is_stored(tmp_path, front_end):
    # The cost (1-6 s) is a fresh process that flushes every few calls: each flush a trace stored with
    # its syncs and a database row.
    # The handler's save is a save like any other, also while its thread is between the flush's
    # transaction and its commit.
    proc, _ = signal_in_a_flush(tmp_path, front_end, "inside the transaction", exits=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    # The handler's save and the final one are both stored, and nothing was worth a warning.
    assert json.loads(proc.stdout.splitlines()[-1]) == {"raised": [1], "handled": ["saved"], "parts": 2}
    assert proc.stderr == ""



@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_flushed_row_that_fails_to_store_while_a_save_cuts_on_its_thread_names_nothing(
        db_path, monkeypatch, caplog, front_end):
    # A save made on the flushing thread while the row is stored (as a signal handler or finaliser
    # would) cuts the trace there; then the row's store fails. The cut trace holds the run whole
    # and no placeholder anywhere names the trace that was not stored.
    holder = {}

    def save_and_fail():
        holder["recorder"].save()
        raise sqlite3.OperationalError("database is locked")

    failed = at_the_first_flushed_row(monkeypatch, lambda: holder["recorder"], save_and_fail)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        holder["recorder"] = recorder = DRIVERS[front_end].start(db_path, {"flush_subtree_mb": 0.04})
        trunk(60, 8)
        DRIVERS[front_end].stop(recorder)
    (flushed_id,) = failed
    closure = Closure(db_path, recorder.trace_id)
    assert len(closure.paths[recorder.trace_id]) == 2  # the save made inside the store, and the last
    assert flushed_id not in closure.named
    assert_each_call_once(closure, 60 * 8)
    (warning,) = [r.getMessage() for r in caplog.records if r.name == "tarn"]
    assert warning.startswith(f"Tarn could not flush subtree trace {flushed_id}") and "database is locked" in warning


KILLED_WHILE_FLUSHING = """
import os, sys, threading, time
import tarn.db
from tarn import {driver} as driver
real_store = tarn.db._save_trace_metadata

flushed = []

def save_metadata(trace_id, **kwargs):
    # The recording's own saves take a while to store, so flushes meet them half done.
    if trace_id == recorder.trace_id:
        time.sleep(0.02)
    stored = real_store(trace_id, **kwargs)
    if trace_id != recorder.trace_id and not flushed:
        flushed.append(trace_id)
        say("flushed")
    return stored

def say(line):
    # One write: print's text and its newline are two, which another thread's line can come between.
    sys.stdout.write(line + "\\n")
    sys.stdout.flush()

def leaf(i):
    return i

def branch(n):
    for i in range(n):
        leaf(i)

def trunk():
    while True:
        branch(8)

tarn.db._save_trace_metadata = save_metadata
recorder = driver.start({db!r}, {{"flush_subtree_mb": {flush_mb}, "threading": True}})
for _ in range(2):
    threading.Thread(target=trunk, daemon=True).start()
say("recording")
while True:
    recorder.save()
    time.sleep({every})
"""


def next_line(proc, timeout):
    """The next line `proc` prints, or None if it prints none within `timeout` seconds."""
    lines = []
    reader = threading.Thread(target=lambda: lines.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return lines[0] if lines else None


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
@pytest.mark.parametrize("flush_mb, every, after", [(0.02, 0.005, (0.1, 0.4)), (2, 0.3, (0.4, 1.2))],
                         ids=["small runs", "runs written ahead"])
def test_a_recording_killed_while_it_flushes_and_saves_leaves_no_placeholder_naming_an_unstored_trace(
        tmp_path, front_end, flush_mb, every, after):
    # Killed at a few random moments once flushes are being stored (on a loaded machine the first
    # may take longer than the moments themselves); then a store of the next process takes in what
    # the killed ones left (a main container published but not stored is listed as its trace's next
    # part). Whatever is stored then, no placeholder in it names a trace that is not.
    db_path = str(tmp_path / "db.sqlite")
    script = tmp_path / "script.py"
    script.write_text(KILLED_WHILE_FLUSHING.format(driver=DRIVERS[front_end].__name__.split(".")[-1], db=db_path,
                                                   flush_mb=flush_mb, every=every))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE, text=True)
        try:
            # The threads may flush before the main thread says it is recording.
            seen = {proc.stdout.readline()}
            while "flushed\n" not in seen:
                line = next_line(proc, timeout=120)
                assert line in ("recording\n", "flushed\n")
                seen.add(line)
            assert "recording\n" in seen or proc.stdout.readline() == "recording\n"
            time.sleep(random.uniform(*after))  # past a save (of runs written ahead: saves are rarer)
        finally:
            proc.kill()
            proc.wait(timeout=30)
    with monitoring.recording(db_path, {}):
        pass
    stored = rows(db_path)
    ids = {trace_id for trace_id, *_ in stored}
    named = [r["flushed_trace_id"] for *_, path in stored
             for r in container_records((tmp_path / path).read_bytes()) if r.get("type") == "subtree_flushed"]
    assert named  # flushes were stored, and traces naming them
    assert sorted(set(named) - ids) == []



SAVING_ON_EVERY_STORE = """
import json, os, signal, sys
import tarn.db
from tarn import {driver} as driver
DB = os.path.join({tmp!r}, "db.sqlite")
SIGNALS = 60  # a bound, so that a thread that never stops storing still ends
real_sync = tarn.db._sync_directory
stores = []
steps = []  # the number of stores made so far, each time the program's own code runs
raised = []

def sync_directory(path):  # inside every store, between its transaction and its commit
    stores.append(1)
    if len(raised) < SIGNALS:
        raised.append(1)
        signal.raise_signal(signal.SIGUSR1)
    return real_sync(path)

def on_usr1(signum, frame):
    recorder.save()

def leaf(i):
    steps.append(len(stores))
    return i

def branch(n):
    for i in range(n):
        leaf(i)

tarn.db._sync_directory = sync_directory
signal.signal(signal.SIGUSR1, on_usr1)
recorder = driver.start(DB, {{"flush_subtree_mb": {flush_mb}}})
for _ in range(20):
    branch(10)
    if {saves}:
        recorder.save()
driver.stop(recorder)
print(json.dumps({{"trace_id": recorder.trace_id, "raised": len(raised), "calls": len(steps),
                  "most": max(b - a for a, b in zip(steps, steps[1:]))}}))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize("saves, flush_mb", [(True, 500), (False, 2000 / 2**20)], ids=["save", "flush"])
def test_a_handler_that_saves_at_every_store_does_not_keep_its_thread_storing(tmp_path, front_end, saves, flush_mb):
    # The cost (1-6 s) is the stores: a save or flush every few calls, each stored with its syncs.
    # Each store raises a signal whose handler saves, on the thread that is storing: as when signals
    # come faster than a loaded disk stores. The thread stores its own save or flush and at most one
    # handler's cut, then goes back to the program; the later handlers' records go with the next save.
    script = tmp_path / "script.py"
    script.write_text(SAVING_ON_EVERY_STORE.format(driver="monitoring" if front_end == "monitor" else "profiler",
                                                   tmp=str(tmp_path), saves=saves, flush_mb=flush_mb))
    proc = run_file(script)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-3000:]
    result = json.loads(proc.stdout)
    assert result["calls"] == 200
    assert_each_call_once(Closure(tmp_path / "db.sqlite", result["trace_id"]), 200)
    # Between two steps of the program: the save's or flush's own store and one handler's cut.
    assert result["most"] <= 2
