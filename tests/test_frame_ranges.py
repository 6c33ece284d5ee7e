"""Draining, copying and inserting ranges of a frame store."""

import pytest

from conftest import new_trace_id


@pytest.fixture
def capture(tt, db_path):
    cap = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    cap.keep_in_memory()
    return cap


def filled(tt, capture, n=10, token=1, seal_every=4):
    store = tt.frame_store(capture, token)
    records = [f"frame-{i}".encode() * (i + 1) for i in range(n)]
    for i, r in enumerate(records):
        store.append(r)
        if seal_every and (i + 1) % seal_every == 0:
            store.seal()
    return store, records


def frames(store):
    return [store.frame(i) for i in range(store.info()["frame_count"])]


@pytest.mark.parametrize("lo, hi", [(0, 10), (2, 7), (3, 3), (0, 1), (9, 10), (4, 8)])
def test_drain_then_insert_restores_everything(tt, capture, lo, hi):
    store, records = filled(tt, capture)
    store.seal()
    spans_before = store.info()["spans"]
    bytes_before = store.info()["frame_bytes"]
    drained = store.drain(lo, hi)
    assert frames(drained) == records[lo:hi]
    assert frames(store) == records[:lo] + records[hi:]
    assert drained.info()["frame_bytes"] == sum(map(len, records[lo:hi]))
    assert store.info()["frame_bytes"] == bytes_before - drained.info()["frame_bytes"]
    assert not drained.info()["open"] and drained.info()["has_capture"]
    store.insert_store(lo, drained)
    assert frames(store) == records
    assert store.info()["spans"] == spans_before  # neighbouring spans merged back
    assert store.info()["frame_bytes"] == bytes_before


def test_drain_seals_the_arena_and_empty_drain_keeps_frames(tt, capture):
    store, records = filled(tt, capture, n=6, seal_every=0)
    assert store.info()["committed"] == 0
    drained = store.drain(3, 3)
    assert drained.info()["frame_count"] == 0
    assert store.info()["committed"] == 6 and frames(store) == records


def test_drain_everything_keeps_the_arena_open(tt, capture):
    store, records = filled(tt, capture, n=5)
    drained = store.drain(0, 5)
    assert store.info()["frame_count"] == 0 and store.info()["open"]
    assert store.append(b"new") == (0, 1, 3)
    _, spans = store.layout()
    assert spans == [(2, 0, 1)]  # chunk 0 sealed after 4 frames, 1 by the drain; sequences go on
    assert frames(drained) == records


@pytest.mark.parametrize("lo, hi", [(3, 2), (0, 11)])
def test_drain_range_errors(tt, capture, lo, hi):
    store, records = filled(tt, capture)
    with pytest.raises(OSError, match="^invalid frame range$"):
        store.drain(lo, hi)
    assert frames(store) == records


def test_insert_frame_places_a_record_in_its_own_chunk(tt, capture):
    store, records = filled(tt, capture, n=6)
    store.add_observation(1, "kept?")
    store.insert_frame(2, b"PLACEHOLDER")
    assert frames(store) == records[:2] + [b"PLACEHOLDER"] + records[2:]
    assert store.observations() is None  # the name index is dropped
    store.insert_frame(7, b"END")
    assert frames(store)[-1] == b"END"
    seqs = [s[0] for s in store.info()["spans"]]
    assert seqs.count(seqs[-1]) == 1
    with pytest.raises(OSError, match="^invalid frame index$"):
        store.insert_frame(99, b"x")


def test_name_observations_follow_their_frames(tt, capture):
    store, _ = filled(tt, capture)
    for index in (1, 4, 6, 8):
        store.add_observation(index, f"at{index}")
    drained = store.drain(4, 7)
    assert drained.observations() == [(0, "at4"), (2, "at6")]
    assert store.observations() == [(1, "at1"), (5, "at8")]
    store.insert_store(4, drained)
    assert store.observations() == [(1, "at1"), (4, "at4"), (6, "at6"), (8, "at8")]


def test_copy_range_spans_chunks_and_arena(tt, capture):
    store, records = filled(tt, capture, n=10, seal_every=4)
    assert store.info()["committed"] == 8
    assert store.copy_range(2, 10) == records[2:]
    assert store.info()["committed"] == 8  # the arena stays open
    with pytest.raises(OSError, match="^invalid frame range$"):
        store.copy_range(5, 11)


def test_insert_store_from_another_capture_is_refused(tt, capture, db_path):
    other_cap = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    other_cap.keep_in_memory()
    store, records = filled(tt, capture, n=5, seal_every=0)
    foreign, _ = filled(tt, other_cap, n=2)
    with pytest.raises(OSError, match="^incompatible frame range insertion$"):
        store.insert_store(0, foreign)
    assert frames(store) == records and store.info()["committed"] == 5
    with pytest.raises(OSError, match="^incompatible frame range insertion$"):
        store.insert_store(6, store.drain(0, 0))
