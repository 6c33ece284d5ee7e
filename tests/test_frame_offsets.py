"""Where frame stores keep their records' end offsets: 4 bytes per record while a chunk is open or
waits for the writer, none once it is written. Reads of written chunks (single frames, ranges, the
in-memory build, trace naming) rebuild them from the length prefixes in the temporary file."""

import time

import msgpack
import pytest

from conftest import new_trace_id
from tarn.container import read_container, read_prefix

SEAL = 524288
RECORD = 100
PER_CHUNK = -(-SEAL // RECORD)  # 100-byte records in one sealed chunk: 5,243


@pytest.fixture
def capture(tt, db_path):
    return tt.capture_for_trace(db_path, new_trace_id(), 1.0)


def wait_written(store):
    # The writer marks a chunk written, then lets its resident copy go: both are waited for.
    deadline = time.monotonic() + 10
    while not all(written for (_, _, _, written, _) in store.info()["spans"]):
        assert time.monotonic() < deadline, "the writer never wrote the chunks"
        time.sleep(0.01)
    while any(resident for (*_, resident) in store.info()["spans"]):
        assert time.monotonic() < deadline, "written chunks stay resident"
        time.sleep(0.01)


def written_store(tt, capture, count, seal_every=0, token=1):
    """A store of `count` records of varied sizes, every one in a chunk the writer has written."""
    store = tt.frame_store(capture, token)
    records = [bytes([i % 251]) * (50 + (i * 37) % 900) for i in range(count)]
    for i, r in enumerate(records):
        store.append(r)
        if seal_every and (i + 1) % seal_every == 0:
            store.seal()
    store.seal()
    wait_written(store)
    return store, records


def frames(store):
    return [store.frame(i) for i in range(store.info()["frame_count"])]


def test_offsets_held_do_not_grow_with_the_capture(tt, capture):
    store = tt.frame_store(capture, 1)
    tt.set_writers_paused(True)
    try:
        for _ in range(3 * PER_CHUNK + 10):
            store.append(b"r" * RECORD)
        count = store.info()["frame_count"]
        # Three chunks wait for the writer: their tables stay, at 4 bytes a record (less than twice
        # that with the tables' growth room).
        assert 4 * count <= store.info()["offset_bytes"] < 8 * count
    finally:
        tt.set_writers_paused(False)
    held = []
    for total in (20_000, 80_000):  # N and 4N records
        while store.info()["frame_count"] < total:
            store.append(b"r" * RECORD)
        wait_written(store)
        held.append(store.info()["offset_bytes"])
    # Only the open arena's table is left: at most one chunk's records, whatever the length.
    assert all(h <= 4 * 2 * PER_CHUNK for h in held), held
    assert [store.frame_len(i) for i in (0, 5_000, 79_999)] == [RECORD] * 3


@pytest.mark.parametrize("lo, hi", [(0, 2500), (700, 1900), (1200, 1201), (999, 1000), (0, 0), (1500, 3000)])
def test_drain_and_insert_over_written_chunks(tt, capture, lo, hi):
    store, records = written_store(tt, capture, 3000, seal_every=1000)
    before = store.info()
    drained = store.drain(lo, hi)
    assert drained.info()["frame_bytes"] == sum(map(len, records[lo:hi]))
    assert store.info()["frame_bytes"] == before["frame_bytes"] - sum(map(len, records[lo:hi]))
    assert frames(drained) == records[lo:hi]
    assert [store.frame_len(i) for i in range(store.info()["frame_count"])] == [
        len(r) for r in records[:lo] + records[hi:]
    ]
    store.insert_store(lo, drained)
    assert store.info()["spans"] == before["spans"]
    assert store.copy_range(0, 3000) == records
    # Reading everything back leaves one rebuilt table at most, not one per chunk.
    assert store.info()["offset_bytes"] <= 4 * 2 * 1000


def test_inserted_frames_mix_written_and_resident_chunks(tt, capture):
    store, records = written_store(tt, capture, 1200, seal_every=400)
    tt.set_writers_paused(True)
    try:
        store.insert_frame(500, b"PLACEHOLDER")  # its own chunk, resident while the writer waits
        store.append(b"tail")  # open arena
        expected = records[:500] + [b"PLACEHOLDER"] + records[500:] + [b"tail"]
        assert frames(store) == expected
        assert store.copy_range(498, 503) == expected[498:503]
    finally:
        tt.set_writers_paused(False)
    wait_written(store)
    assert frames(store) == expected


def test_in_memory_build_and_trace_name_read_written_chunks(tt, capture):
    request = msgpack.packb({"type": "django_request", "method": "GET", "path_info": "/cart"})
    response = msgpack.packb({"type": "django_response", "status_code": 200})
    store = tt.frame_store(capture, 4)
    records = [b"-" * 300, request] + [bytes([i % 200]) * 400 for i in range(3000)] + [response]
    for r in records:
        store.append(r)
    store.seal()
    wait_written(store)
    assert len(store.info()["spans"]) == 3
    # The request sits in the first written chunk, the response in the last.
    assert store.trace_name() == "200 GET /cart"
    built = read_container(tt.build_container(new_trace_id(), 1.0, [("t", store)], {"t": 4}, [], b"\x80", []))
    assert built.thread_frames() == {4: records}


@pytest.mark.parametrize("damage", [b"\x65", b"\xe4", b"\x00\x00"])
def test_a_damaged_length_prefix_is_reported_not_trusted(tt, capture, damage):
    store = tt.frame_store(capture, 1)
    for _ in range(2 * PER_CHUNK):
        store.append(b"d" * RECORD)
    wait_written(store)
    path = capture.info()["temp_path"]
    first = next(r for r in read_prefix(open(path, "rb").read()).of_kind("chunk") if r.b == 0)
    assert store.frame(PER_CHUNK) == b"d" * RECORD  # the second chunk's table is rebuilt and kept
    with open(path, "r+b") as f:
        f.seek(first.offset + 40)  # the prefix follows the 40-byte record header
        f.write(damage)
    for read in (store.frame, store.frame_len):
        with pytest.raises(OSError, match="^invalid frame boundary$"):
            read(3)
    assert store.frame(PER_CHUNK + 1) == b"d" * RECORD
    assert not store.info()["failed"]
