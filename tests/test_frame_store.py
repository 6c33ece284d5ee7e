"""Frame stores: appending, sealing into 512 KiB chunks, reading back, failure."""

import os
import threading
import time

import pytest

from conftest import new_trace_id

SEAL = 524288


@pytest.fixture
def capture(tt, db_path):
    cap = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    yield cap


@pytest.fixture
def memory_capture(tt, db_path):
    cap = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    cap.keep_in_memory()
    return cap


def test_empty_store(tt, capture):
    store = tt.frame_store(capture, 7)
    for read in (store.frame, store.frame_len):
        with pytest.raises(OSError, match="^invalid frame index$"):
            read(0)
    store.seal()
    assert store.layout() == (7, [])
    assert store.append_many([]) == (0, 0, 0)
    assert store.info()["frame_count"] == 0


@pytest.mark.parametrize(
    "sizes, sealed_after",
    [
        ([SEAL], [1]),  # exactly the threshold seals at once
        ([523000], [0]),
        ([523000, 2000], [0, 2]),  # 525,000 bytes: both records in one chunk
        ([100] * 3, [0, 0, 0]),
    ],
)
def test_seal_threshold(tt, memory_capture, sizes, sealed_after):
    store = tt.frame_store(memory_capture, 1)
    for size, committed in zip(sizes, sealed_after):
        store.append(b"r" * size)
        assert store.info()["committed"] == committed


def test_chunk_sequences_count_up_whatever_seals(tt, memory_capture):
    store = tt.frame_store(memory_capture, 3)
    store.append(b"a" * SEAL)  # seal by size
    store.append(b"b")
    store.seal()  # explicit seal
    store.seal()  # nothing left: no chunk
    store.append(b"c")
    token, spans = store.layout()  # seal by layout
    assert token == 3
    assert spans == [(0, 0, 1), (1, 0, 1), (2, 0, 1)]
    assert [store.frame(i)[:1] for i in range(3)] == [b"a", b"b", b"c"]


def test_append_results_and_bytes(tt, memory_capture):
    store = tt.frame_store(memory_capture, 1)
    assert store.append(b"abc") == (0, 1, 3)
    assert store.append_many([b"de", b"", b"fghi"]) == (1, 4, 6)
    assert store.append_encoded(b"xyz", False) == (4, 5, 3)
    assert [store.frame_len(i) for i in range(5)] == [3, 2, 0, 4, 3]
    assert store.info()["frame_bytes"] == 12


def test_failed_encode_leaves_store_unchanged(tt, memory_capture):
    store = tt.frame_store(memory_capture, 1)
    store.append(b"kept")
    before = store.info()
    with pytest.raises(OSError, match="encoder failed"):
        store.append_encoded(b"partial", True)
    assert store.info() == before
    assert store.append(b"next") == (1, 2, 4)
    assert store.frame(1) == b"next"


def test_frames_read_from_resident_copy_then_file(tt, capture):
    tt.set_writers_paused(True)
    try:
        store = tt.frame_store(capture, 1)
        records = [bytes([i % 251]) * (1000 + i) for i in range(600)]
        for r in records:
            store.append(r)
        (_, _, _, written, resident), = store.info()["spans"]
        assert (written, resident) == (False, True)
        assert store.frame(10) == records[10]  # from memory while the writer is held
    finally:
        tt.set_writers_paused(False)
    store.seal()  # a second chunk; waiting for it means the first was written too
    capture.finish([], b"\x80", [store])
    spans = store.info()["spans"]
    assert all(written and not resident for (_, _, _, written, resident) in spans)


def test_reads_come_from_the_file_once_written(tt, capture, tmp_path):
    store = tt.frame_store(capture, 1)
    records = [bytes([i % 251]) * (900 + i) for i in range(700)]
    for r in records:
        store.append(r)
    store.seal()
    deadline = time.time() + 10
    while not all(s[3] for s in store.info()["spans"]) and time.time() < deadline:
        time.sleep(0.01)
    assert all(written and not resident for (_, _, _, written, resident) in store.info()["spans"])
    assert [store.frame(i) for i in range(len(records))] == records
    assert store.copy_range(0, len(records)) == records


def test_file_io_lets_other_threads_run(tt, capture):
    """The first chunk creates raw/ and the temporary file, and a written chunk is read back from
    the file, without the interpreter lock: another thread beats while each slow operation waits."""
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            tt.file_io_heartbeat()
            time.sleep(0.001)

    beater = threading.Thread(target=heartbeat)
    beater.start()
    try:
        tt.slow_file_io(3000)
        store = tt.frame_store(capture, 1)
        store.append(b"r" * SEAL)  # sealed at once: the capture's first chunk
        deadline = time.time() + 10
        while not store.info()["spans"][0][3] and time.time() < deadline:
            time.sleep(0.01)
        assert store.frame(0) == b"r" * SEAL  # its record ends, then its bytes, from the file
    finally:
        beats = tt.slow_file_io(None)
        stop.set()
        beater.join()
    assert beats == [True, True, True]


def test_memory_capture_never_reserves_or_writes(tt, memory_capture):
    used = tt.resident_used()
    store = tt.frame_store(memory_capture, 1)
    for _ in range(3):
        store.append(b"m" * SEAL)
    assert tt.resident_used() == used
    assert all(not written and resident for (_, _, _, written, resident) in store.info()["spans"])
    assert not os.path.exists(memory_capture.info()["temp_path"])
    assert store.frame(2) == b"m" * SEAL


def test_store_fails_for_good_after_a_commit_failure(tt, capture):
    store = tt.frame_store(capture, 1)
    store.append(b"fine")
    capture.finish([], b"\x80", [])  # closes the capture
    with pytest.raises(BrokenPipeError, match="trace writer closed"):
        store.append(b"z" * SEAL)
    for op in (lambda: store.frame(0), lambda: store.append(b"x"), store.seal, store.layout):
        with pytest.raises(BrokenPipeError, match="^.*frame store writer failed$"):
            op()
    assert store.info()["failed"]


def test_retired_store(tt, memory_capture):
    store = tt.frame_store(memory_capture, 9)
    store.append(b"x")
    taken = store.take_and_retire()
    assert taken.frame(0) == b"x"
    info = store.info()
    assert (info["frame_count"], info["has_capture"], info["open"], info["token"]) == (0, False, False, 9)
    with pytest.raises(BaseException, match="cannot append to a retired frame store"):
        store.append(b"y")
