"""Chunks of a run likely to be flushed are written ahead into the file of the trace the flush would
save them as, and the recording's file keeps their chunk records' headers and length prefixes with a
hole for their frames. Whatever the flush then does, both containers hold exactly the bytes that
copying the run at the flush, as without the files written ahead, gives (where a punched chunk of the
recording reads as zeros, so does a hole)."""

import dataclasses
import errno
import os
import pathlib
import subprocess
import sys
import time

import msgpack
import pytest

from conftest import run_script
from tarn.container import read_container

MAIN_ID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV"
FLUSHED_ID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAW"
SEAL = 524288
RECORDS = [bytes([i % 251]) * (150 + (i * 53) % 400) for i in range(9000)]
PLACEHOLDER = msgpack.packb({"type": "subtree_flushed", "flushed_trace_id": FLUSHED_ID})
THREAD_RECORDS = [(1, msgpack.packb({"thread_id": "t"}))]
METADATA = msgpack.packb({"trace_id": MAIN_ID})


def chunk_starts():
    """The index of each chunk's first record, as the store seals them."""
    starts, size = [0], 0
    for i, r in enumerate(RECORDS):
        size += len(r)
        if size >= SEAL:
            starts.append(i + 1)
            size = 0
    return starts


STARTS = chunk_starts()  # the last one begins the records left in the arena


@dataclasses.dataclass
class Case:
    lo: int
    hi: int | None  # None: nothing is flushed
    kept: bool = False
    guessed_from: int | None = None  # the run start guessed, when not `lo`
    value_after: bool = False  # a value published once the run's file was begun
    save_fails: bool = False  # the flushed trace's save fails (its writer's finish): nothing is flushed


CASES = {
    "from inside a chunk to the open arena": Case(1000, len(RECORDS) - 50, kept=True),
    "from a chunk's first record": Case(STARTS[1], len(RECORDS) - 50, kept=True),
    "to inside a chunk written ahead": Case(1000, STARTS[-2] + 100),
    "with a value published since": Case(1000, len(RECORDS) - 50, value_after=True),
    "of another run than guessed": Case(1001, len(RECORDS) - 50, guessed_from=1000),
    "never flushed": Case(1000, None),
    "whose save fails": Case(1000, len(RECORDS) - 50, kept=True, save_fails=True),
}


def chunks_in_files(directory):
    """Which of the whole chunks a run from record 1000 writes ahead (the second to the last sealed)
    some file in `directory` holds, frames and all."""
    held = [p.read_bytes() for p in directory.iterdir() if p.is_file()]
    return [k for k in range(1, len(STARTS) - 1)
            if any(b"".join(RECORDS[STARTS[k]:STARTS[k + 1]]) in data for data in held)]


def wait_settled(store):
    """Until the writer has written every sealed chunk and let its resident copy go: a chunk it still
    holds is held by more than the store, and a flush frees only chunks nothing else holds."""
    deadline = time.monotonic() + 10
    while not all(written and not resident for (_, _, _, written, resident) in store.info()["spans"]):
        assert time.monotonic() < deadline, "the writer never settled the chunks"
        time.sleep(0.01)


def record_and_flush(tt, directory, case, ahead):
    """Records RECORDS into a recording (its chunks written ahead for the run from the case's guess
    when `ahead`), flushes the case's run as a trace of its own, finishes the recording; answers the
    bytes of both containers (None for no flush), whether the run's file was kept, and the
    recording's records as its store read them back."""
    db = str(directory / "db.sqlite")
    capture = tt.capture_for_trace(db, MAIN_ID, 1.0)
    capture.publish_value(3, msgpack.packb("x" * 5000))
    store = tt.frame_store(capture, 1)
    if ahead:
        store.append_guessing(RECORDS, case.lo if case.guessed_from is None else case.guessed_from, 1, FLUSHED_ID)
    else:
        store.append_many(RECORDS)
    wait_settled(store)
    values = [(3, msgpack.packb("x" * 5000))]
    if case.value_after:
        capture.publish_value(4, msgpack.packb("y" * 6000))
        values.append((4, msgpack.packb("y" * 6000)))
    flushed, kept = None, False
    if case.save_fails:
        # At the moment the save's failure is reported, before the recording's file has the records
        # written ahead back, a file still holds them.
        kept_before = tt.run_files_kept()
        held = []
        tt.fail_next_finish(errno.EIO)
        with pytest.raises(OSError):
            store.flush_run(case.lo, case.hi, FLUSHED_ID, 2.0, PLACEHOLDER, values, {}, db,
                            lambda: held.append(chunks_in_files(directory / "raw")))
        assert held == [list(range(1, len(STARTS) - 1))]
        kept = tt.run_files_kept() > kept_before
        # And afterwards, in the recording's own file, the file written ahead gone.
        assert chunks_in_files(directory / "raw") == held[0]
        assert not list((directory / "raw").glob("." + FLUSHED_ID + ".tarn.*.tmp"))
    elif case.hi is not None:
        path, kept = store.flush_run(case.lo, case.hi, FLUSHED_ID, 2.0, PLACEHOLDER, values, {}, db)
        flushed = pathlib.Path(path).read_bytes()
    read_back = [store.frame(i) for i in range(store.info()["frame_count"])]
    capture.finish(THREAD_RECORDS, METADATA, [store])
    recording = pathlib.Path(capture.info()["final_path"]).read_bytes()
    return recording, flushed, kept, read_back


@pytest.mark.parametrize("name", CASES)
def test_a_run_written_ahead_leaves_the_bytes_a_copy_at_the_flush_leaves(tt, tmp_path, name):
    case = CASES[name]
    (tmp_path / "copied").mkdir()
    (tmp_path / "ahead").mkdir()
    ahead_before = tt.chunks_written_ahead()
    copied = record_and_flush(tt, tmp_path / "copied", case, ahead=False)
    assert tt.chunks_written_ahead() == ahead_before  # the store copied from saw no guess
    ahead = record_and_flush(tt, tmp_path / "ahead", case, ahead=True)
    assert tt.chunks_written_ahead() > ahead_before
    assert ahead[2] == case.kept
    # The recording: the same bytes, the flushed chunks' frames zeros in both (punched, or a hole).
    assert ahead[0] == copied[0]
    assert ahead[1] == copied[1]
    # And the records each holds.
    expected = RECORDS if case.hi is None or case.save_fails else RECORDS[:case.lo] + [PLACEHOLDER] + RECORDS[case.hi:]
    assert ahead[3] == copied[3] == expected
    (frames,) = read_container(ahead[0]).thread_frames().values()
    assert frames == expected
    if ahead[1] is not None:
        (flushed_frames,) = read_container(ahead[1]).thread_frames().values()
        assert flushed_frames == RECORDS[case.lo:case.hi]
    # No run file is left behind, kept or not.
    assert not [p.name for p in (tmp_path / "ahead" / "raw").iterdir() if p.name.endswith(".tmp")]


def test_the_chunks_of_a_kept_file_are_written_once(tt, tmp_path):
    case = CASES["from inside a chunk to the open arena"]
    filled = tt.holes_filled()
    direct = tt.direct_bytes()
    recording, flushed, kept, _ = record_and_flush(tt, tmp_path, case, ahead=True)
    assert kept
    assert tt.holes_filled() == filled  # no frame of the run went into the recording's file
    # The recording's file holds the frames outside the run only: the run's whole chunks are holes.
    raw = tmp_path / "raw"
    (main,) = [p for p in raw.iterdir() if p.name.startswith(MAIN_ID)]
    whole = sum(len(r) for r in RECORDS[STARTS[1]:STARTS[-1]])
    assert main.stat().st_blocks * 512 < len(recording) - whole + 64 * 1024
    if tt.direct_bytes() > direct:
        # Where writes go straight to the device, the run's chunks went there once.
        assert tt.direct_bytes() - direct < len(recording) - whole + len(flushed)


OTHER_ID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAX"
GIVEN_UP = """
import pathlib, sys, time
sys.path.insert(0, {tests!r})
import _tarn_testing as tt
from test_run_files import MAIN_ID, FLUSHED_ID, OTHER_ID, RECORDS, STARTS, wait_settled

raw = pathlib.Path({directory!r}) / "raw"
capture = tt.capture_for_trace(str(pathlib.Path({directory!r}) / "db.sqlite"), MAIN_ID, 1.0)
store = tt.frame_store(capture, 1)
# Chunks written ahead for a run from record 1000; then the guess moves on and that file is given up.
store.append_guessing(RECORDS[:6000], 1000, 1, FLUSHED_ID)
wait_settled(store)
assert list(raw.glob("." + FLUSHED_ID + ".tarn.*.tmp"))
store.append_guessing(RECORDS[6000:], STARTS[-3], 1, OTHER_ID)
deadline = time.monotonic() + 10
while list(raw.glob("." + FLUSHED_ID + ".tarn.*.tmp")):
    assert time.monotonic() < deadline, "the run file was never given up"
    time.sleep(0.01)
print("given up", flush=True)
time.sleep(60)  # killed here
"""


def test_a_recording_killed_after_a_run_file_is_given_up_keeps_its_records_in_its_own_file(tmp_path):
    # The window between giving a run file up and finishing the recording: the records written ahead
    # into the file that went must be in the recording's unfinished container, not in holes.
    script = tmp_path / "given_up.py"
    script.write_text(GIVEN_UP.format(tests=str(pathlib.Path(__file__).parent), directory=str(tmp_path)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(__file__).parent)] + sys.path))
    with subprocess.Popen([sys.executable, str(script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as proc:
        try:
            line = proc.stdout.readline()
            assert line == "given up\n", proc.stderr.read()
        finally:
            proc.kill()
    (left,) = (tmp_path / "raw").glob("." + MAIN_ID + ".tarn.*.tmp")
    data = left.read_bytes()
    # Every chunk the given-up file held (those from the second on, sealed before the guess moved).
    for k in range(1, len(STARTS) - 1):
        if STARTS[k + 1] <= 6000:
            assert b"".join(RECORDS[STARTS[k]:STARTS[k + 1]]) in data, f"chunk {k} is a hole"


def open_files_of(directory, trace_id):
    """The files in `directory` this process has open whose names carry `trace_id`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith(str(directory)) and trace_id in target:
            found.append(target)
    return found


def test_a_given_up_run_file_closes_and_its_chunks_are_read_from_the_recording(tt, tmp_path):
    capture = tt.capture_for_trace(str(tmp_path / "db.sqlite"), MAIN_ID, 1.0)
    store = tt.frame_store(capture, 1)
    store.append_guessing(RECORDS[:6000], 1000, 1, FLUSHED_ID)
    wait_settled(store)
    assert open_files_of(tmp_path, FLUSHED_ID)
    store.append_guessing(RECORDS[6000:], STARTS[-3], 1, OTHER_ID)
    deadline = time.monotonic() + 10
    while list((tmp_path / "raw").glob("." + FLUSHED_ID + ".tarn.*.tmp")):
        assert time.monotonic() < deadline, "the run file was never given up"
        time.sleep(0.01)
    assert open_files_of(tmp_path, FLUSHED_ID) == []
    assert [store.frame(i) for i in range(store.info()["frame_count"])] == RECORDS
    capture.finish(THREAD_RECORDS, METADATA, [store])
    (frames,) = read_container(pathlib.Path(capture.info()["final_path"]).read_bytes()).thread_frames().values()
    assert frames == RECORDS


ABANDONED_WHILE_FLUSHING = """
import json, os, pathlib, sqlite3
import tarn.db, _tarn_testing as tt
from conftest import new_trace_id
from tarn import monitoring
from conftest import run_script
from tarn.container import read_container
DB = os.path.join({directory!r}, "db.sqlite")

def leaf(i):
    return i

def branch(n):
    for i in range(n):
        leaf(i)

def trunk():
    for _ in range(1500):
        if seen:
            return  # the rest would go nowhere
        branch(8)

real = tarn.db._save_trace_metadata
seen = {{}}

def save_metadata(trace_id, **kwargs):
    if trace_id != recorder.trace_id and not seen:
        # The first flushed trace, published from the file its chunks were written ahead into.
        (seen["frames"],) = read_container(tarn.db.raw_path(DB, trace_id).read_bytes()).thread_frames().values()
        seen["flushed"] = trace_id
        # The disk stalls while its row is stored: the writers' budget fills and the breaker opens.
        tt.set_writers_paused(True)
        filler = tt.frame_store(tt.capture_for_trace(DB, new_trace_id(), 1.0), 1)
        try:
            for _ in range(64):
                filler.append(b"c" * 524288)
        except OSError:
            pass
        tt.set_writers_paused(False)
        # A save cuts the run whole and abandons the recording, holes and all: the flushed trace is
        # withdrawn before its placeholder goes in.
        recorder.save()
    return real(trace_id, **kwargs)

tarn.db._save_trace_metadata = save_metadata
tt.set_stall_timeout_ms(300)
kept = tt.run_files_kept()
# Chunks are sealed every half MiB: the first flush's run has two written ahead well before it.
recorder = monitoring.start(DB, {{"flush_subtree_mb": 1.75}})
trunk()
monitoring.stop(recorder)
held = [p.read_bytes() for p in (pathlib.Path({directory!r}) / "raw").iterdir() if p.is_file()]
rows = [trace_id for (trace_id,) in sqlite3.connect(DB).execute("SELECT trace_id FROM trace_files")]

def nowhere(frames):
    # Frames lie in a file in their order: each is looked for first after the last one found, in its
    # file, so that the search reads each file about once.
    last, after, missing = 0, [0] * len(held), 0
    for frame in frames:
        for i, start in [(last, after[last]), *((i, 0) for i in range(len(held)))]:
            at = held[i].find(frame, start)
            if at >= 0:
                last, after[i] = i, at + len(frame)
                break
        else:
            missing += 1
    return missing

print(json.dumps({{"kept": tt.run_files_kept() - kept, "open": tt.writer_circuit_open(),
                  "stored": seen["flushed"] in rows, "nowhere": nowhere(seen["frames"])}}))
"""


def test_a_flushed_trace_withdrawn_after_its_recording_was_abandoned_keeps_its_file(tmp_path):
    # The recording's recovered prefix has holes where the run's chunks written ahead were: their
    # frames are in the flushed trace's file alone, which its withdrawal must leave (its row goes).
    out = run_script(tmp_path, ABANDONED_WHILE_FLUSHING.format(directory=str(tmp_path)))
    assert (out["kept"], out["open"], out["stored"]) == (1, True, False)
    assert out["nowhere"] == 0
