"""The v3 container: streamed and in-memory builds read back by the independent reader."""

import os
import struct

import msgpack
import pytest

from conftest import new_trace_id
from tarn.container import CorruptContainer, read_container

META = msgpack.packb({"trace_id": "x", "frames": {}})


def fill(tt, capture, token, sizes):
    store = tt.frame_store(capture, token)
    records = [bytes([(token * 7 + i) % 256]) * n for i, n in enumerate(sizes)]
    for r in records:
        store.append(r)
    return store, records


def test_streamed_and_in_memory_builds_hold_the_same_frames(tt, db_path):
    trace_id = new_trace_id()
    capture = tt.capture_for_trace(db_path, trace_id, 1234.5)
    sizes_a = [0, 128, 1, 300_000, 250_000, 5, 600_000, 17]
    sizes_b = [1000] * 700
    store_a, frames_a = fill(tt, capture, 1, sizes_a)
    capture.publish_value(4, msgpack.packb("four"))
    store_b, frames_b = fill(tt, capture, 2, sizes_b)
    capture.publish_value(1, msgpack.packb([1]))
    thread_records = [(1, msgpack.packb({"thread_id": "a"})), (2, msgpack.packb({"thread_id": "b"}))]
    capture.finish(thread_records, META, [store_a, store_b])

    final = capture.info()["final_path"]
    assert final == os.path.join(os.path.dirname(db_path), "raw", f"{trace_id}.tarn")
    streamed = read_container(open(final, "rb").read())
    in_memory = read_container(
        tt.build_container(
            trace_id,
            1234.5,
            [("a", store_a), ("b", store_b)],
            {"a": 1, "b": 2},
            thread_records,
            META,
            [(4, msgpack.packb("four")), (1, msgpack.packb([1]))],
        )
    )
    for container in (streamed, in_memory):
        assert (container.trace_id, container.timestamp) == (trace_id, 1234.5)
        assert container.thread_frames() == {1: frames_a, 2: frames_b}
        assert container.values() == {4: msgpack.packb("four"), 1: msgpack.packb([1])}
        assert [r.payload for r in container.of_kind("thread")] == [p for _, p in thread_records]
        assert [r.b for r in container.of_kind("thread")] == [0, 1]
        assert container.of_kind("metadata")[0].payload == META
    # Streamed: values and chunks in the order sent, the value ahead of later chunks.
    kinds = [r.kind_name for r in streamed.records]
    assert kinds.index("value") < max(i for i, k in enumerate(kinds) if k == "chunk")
    assert kinds[-4:] == ["thread", "thread", "metadata", "index"]
    # In memory: values first, then each thread's chunks grouped.
    mem_kinds = [r.kind_name for r in in_memory.records]
    assert mem_kinds[:2] == ["value", "value"]
    tokens = [r.a for r in in_memory.of_kind("chunk")]
    assert tokens == sorted(tokens)


def test_in_memory_build_recuts_frames_into_512_kib_chunks(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    capture.keep_in_memory()
    store, frames = fill(tt, capture, 3, [1000] * 600)
    container = read_container(tt.build_container("trc_" + "0" * 26, 1.0, [("t", store)], {"t": 3}, [], META, []))
    chunks = container.of_kind("chunk")
    assert [(c.a, c.b, c.c) for c in chunks] == [(3, 0, 525), (3, 1, 75)]
    assert container.index["threads"] == {3: [[0, 0, 525], [1, 0, 75]]}
    assert container.thread_frames()[3] == frames


def test_empty_container(tt):
    trace_id = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV"
    data = tt.build_container(trace_id, 0.5, [], {}, [], META, [])
    container = read_container(data)
    assert [r.kind_name for r in container.records] == ["metadata", "index"]
    assert container.index == {"records": [[3, 84, len(META), 0, 0, 1]], "threads": {}}
    # A 30-character trace id makes a 60-byte header payload; the first record starts at 84.
    assert struct.unpack_from("<I", data, 16)[0] == 60
    assert container.records[0].offset == 84
    assert struct.unpack_from("<Q", data, len(data) - 16)[0] == len(data)


def test_empty_store_has_a_layout_without_spans(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    capture.keep_in_memory()
    empty = tt.frame_store(capture, 8)
    container = read_container(tt.build_container("trc_" + "1" * 26, 1.0, [("e", empty)], {"e": 8}, [], META, []))
    assert container.index["threads"] == {8: []}
    with pytest.raises(OSError, match="^missing v3 thread token for e$"):
        tt.build_container("trc_" + "1" * 26, 1.0, [("e", empty)], {}, [], META, [])


def test_frame_length_prefix_is_leb128(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    capture.keep_in_memory()
    store, _ = fill(tt, capture, 1, [0, 128, 300])
    data = tt.build_container("trc_" + "2" * 26, 1.0, [("t", store)], {"t": 1}, [], META, [])
    (chunk,) = read_container(data).of_kind("chunk")
    assert chunk.payload[:5] == bytes([0x00, 0x80, 0x01, 0xAC, 0x02])
    assert chunk.frame_data_offset == chunk.offset + 40 + 5
    assert struct.unpack_from("<I", data, chunk.offset + 32)[0] == 0  # chunk payloads carry no CRC


def test_thread_records_are_numbered_in_the_order_given(tt):
    records = [(9, b"\x80"), (2, b"\x80"), (5, b"\x80")]
    container = read_container(tt.build_container("trc_" + "3" * 26, 1.0, [], {}, records, META, []))
    assert [(r.a, r.b) for r in container.of_kind("thread")] == [(9, 0), (2, 1), (5, 2)]


@pytest.fixture
def sample(tt, db_path):
    """A small streamed container and the offsets of its records."""
    capture = tt.capture_for_trace(db_path, new_trace_id(), 7.0)
    capture.publish_value(1, msgpack.packb("v" * 40))
    store, _ = fill(tt, capture, 1, [100, 200, 300])
    capture.finish([(1, msgpack.packb({"thread_id": "t"}))], META, [store])
    data = open(capture.info()["final_path"], "rb").read()
    container = read_container(data)
    return data, {r.kind_name: r.offset for r in container.records}


@pytest.mark.parametrize(
    "target, delta",
    [
        ("header", 30),  # inside the header payload
        ("value", 45),  # value payload
        ("chunk", 20),  # chunk header: frame count
        ("chunk", 25),  # chunk header: one payload length
        ("thread", 41),
        ("metadata", 44),
        ("index", 12),  # index header: field B
        ("index", 60),  # index payload
        ("footer", 9),  # index offset
        ("footer", 17),  # container length
    ],
)
def test_bit_flips_are_reported_at_their_record(sample, target, delta):
    data, offsets = sample
    base = {"header": 0, "footer": len(data) - 32}.get(target, offsets.get(target))
    flipped = bytearray(data)
    flipped[base + delta] ^= 0x10
    with pytest.raises(CorruptContainer) as err:
        read_container(bytes(flipped))
    assert err.value.offset == base


@pytest.mark.parametrize("keep", [0, 10, 23, 60, -1, -31, -32, -33, -100])
def test_truncated_containers_are_corrupt(sample, keep):
    data, _ = sample
    with pytest.raises(CorruptContainer):
        read_container(data[: keep if keep >= 0 else len(data) + keep])
