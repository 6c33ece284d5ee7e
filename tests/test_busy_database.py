"""Saves while another connection keeps the database busy: a part the database could not take when
it was saved waits under a name of its own and is stored before the trace's next part, so every
record is stored once and the parts keep the order of the saves that cut them."""

import logging
import os
import pathlib
import sqlite3
import subprocess
import sys

import pytest

from tarn import monitoring, profiler
from trace_closure import Closure, rows

FRONT_ENDS = {"monitor": monitoring, "profiler": profiler}
HERE = pathlib.Path(__file__).resolve().parent


def leaf(i):
    return i


class ReadLock:
    """Another connection's read transaction: a store cannot commit while it is held."""

    def __init__(self, db_path):
        self.conn = sqlite3.connect(db_path, isolation_level=None)
        self.conn.execute("BEGIN")
        self.conn.execute("SELECT COUNT(*) FROM trace_files").fetchone()

    def release(self):
        self.conn.execute("ROLLBACK")
        self.conn.close()


def saved_in_turns(db_path, front_end, turns):
    """Records three leaves a turn, then saves; `turns` says, for each save, whether the database
    is held busy while it stores. Answers the recorder and the warnings logged."""
    driver = FRONT_ENDS[front_end]
    recorder = driver.start(db_path, {"sqlite_busy_timeout": 0})
    held = None
    n = 0
    try:
        for busy in turns:
            for _ in range(3):
                leaf(n)
                n += 1
            if busy and held is None:
                held = ReadLock(db_path)
            elif not busy and held is not None:
                held.release()
                held = None
            recorder.save()
    finally:
        if held is not None:
            held.release()
        driver.stop(recorder, save=False)
    return recorder, n


def leaf_args(db_path, trace_id):
    """The argument of each leaf's return, in the order the trace's parts hold them."""
    closure = Closure(db_path, trace_id)
    return [r["arg"] for r in closure.records if r.get("co_name") == "leaf" and r.get("event") == "return"]


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_a_part_the_busy_database_refused_is_stored_before_the_next_part(db_path, front_end, caplog):
    # The first save is stored; the second and third find the database busy; the fourth does not.
    with caplog.at_level(logging.WARNING, logger="tarn"):
        recorder, n = saved_in_turns(db_path, front_end, [False, True, True, False])
    parts = [part for trace_id, part, _, _ in rows(db_path) if trace_id == recorder.trace_id]
    assert parts == [0, 1, 2, 3]
    assert leaf_args(db_path, recorder.trace_id) == list(range(n))
    assert Closure(db_path, recorder.trace_id).unreferenced() == {}


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_the_busy_database_is_warned_of_once_with_its_cause_and_the_waiting_container(db_path, front_end, caplog):
    with caplog.at_level(logging.WARNING, logger="tarn"):
        recorder, _ = saved_in_turns(db_path, front_end, [False, True, True, False])
    (warning,) = [r for r in caplog.records if r.name == "tarn"]
    waiting = pathlib.Path(db_path).parent / "raw" / f"{recorder.trace_id}-1.tarn"
    assert warning.getMessage() == (f"could not store trace {recorder.trace_id}; its container waits at {waiting} "
                                    "for the trace's next store")
    assert isinstance(warning.exc_info[1], sqlite3.OperationalError)
    assert str(warning.exc_info[1]) == "database is locked"


@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_parts_still_waiting_when_the_recording_ends_stay_in_order_for_the_next_store(db_path, front_end):
    # A process whose last two saves find the database busy ends with their parts waiting.
    record = ("import sys; sys.path.insert(0, sys.argv[1]); from test_busy_database import saved_in_turns; "
              "recorder, n = saved_in_turns(sys.argv[2], sys.argv[3], [False, True, True]); print(recorder.trace_id, n)")
    done = subprocess.run([sys.executable, "-c", record, str(HERE), db_path, front_end], check=True, timeout=600,
                          capture_output=True, text=True)
    trace_id, n = done.stdout.split()
    raw = pathlib.Path(db_path).parent / "raw"
    assert sorted(os.listdir(raw)) == [f"{trace_id}-{part}.tarn" for part in range(3)]
    # Another process's first store clears up: it adopts them as the next parts, in their order.
    later = "import sys; from tarn import monitoring; monitoring.stop(monitoring.start(sys.argv[1]))"
    subprocess.run([sys.executable, "-c", later, db_path], check=True, timeout=600)
    assert [part for t, part, _, _ in rows(db_path) if t == trace_id] == [0, 1, 2]
    assert leaf_args(db_path, trace_id) == list(range(int(n)))
