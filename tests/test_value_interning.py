"""Large strings and byte strings repeated across records become value references."""

import sys
import threading

import msgpack
import pytest

import _tarn_testing as testing

REF0 = bytes.fromhex("d60900000000")


def fresh(kind, size, fill="a"):
    """A new object (never shared with another test) of `size` payload bytes."""
    text = fill * (size - 1) + "z"
    return text if kind is str else text.encode()


@pytest.mark.parametrize("locked", [False, True], ids=["direct", "mutex-held"])
@pytest.mark.parametrize("kind", [str, bytes])
def test_third_sighting_writes_a_reference(kind, locked):
    h = testing.InterningHarness(locked=locked)
    value = fresh(kind, 5000)
    refs_before = sys.getrefcount(value)
    full = msgpack.packb(value)
    assert [h.encode(value) for _ in range(4)] == [full, full, REF0, REF0]
    assert h.published() == [(0, full)]
    assert h.snapshot([0, 7]) == [(0, full)]
    # Inside a container the reference stands in place of the value.
    assert h.encode([value, 1]) == b"\x92" + REF0 + b"\x01"
    stats = h.stats()
    assert (stats["table_len"], stats["published"], stats["cached"], stats["shared_cached"]) == (1, 1, 0, 0)
    # One reference kept by the shared entry, given back with the front end's interning.
    assert sys.getrefcount(value) == refs_before + 1
    del h
    assert sys.getrefcount(value) == refs_before


@pytest.mark.parametrize(
    "kind, size, interned",
    [
        (str, 4095, False),
        (str, 4096, True),
        (bytes, 4095, False),
        (bytes, 4096, True),
        # Costs twice the payload plus its header: 4,194,303 fits the 4 MiB per-thread limit,
        # 4,194,305 never does.
        (str, 2_097_149, True),
        (bytes, 2_097_150, False),
    ],
)
def test_payload_size_limits(kind, size, interned):
    h = testing.InterningHarness()
    value = fresh(kind, size)
    third = [h.encode(value) for _ in range(3)][-1]
    assert (third == REF0) is interned
    if not interned:
        assert third == msgpack.packb(value)
        assert h.stats()["cached"] == 0


@pytest.mark.parametrize("size, offered", [(16_777_216, True), (16_777_217, False)])
def test_largest_payload_offered(size, offered):
    h = testing.InterningHarness()
    value = fresh(bytes, size)
    assert h.encode(value) == msgpack.packb(value)
    assert h.stats()["seen"] == (1 if offered else 0)


def test_changed_contents_at_one_address_start_over():
    h = testing.InterningHarness()
    value = bytes(5000)
    first = h.encode(value)
    testing.poke_bytes(value, 0, 1)  # same object, new fingerprint
    changed = msgpack.packb(value)
    assert first != changed
    assert [h.encode(value) for _ in range(3)] == [changed, changed, REF0]
    assert h.published() == [(0, changed)]


def test_republished_into_a_new_capture():
    h = testing.InterningHarness(locked=True)
    value = fresh(str, 6000)
    for _ in range(3):
        h.encode(value)
    h.new_capture()
    assert h.encode(value) == REF0
    assert h.published() == [(0, msgpack.packb(value))]


@pytest.mark.parametrize("circuit_open", [False, True])
def test_failed_publish_stops_interning(circuit_open):
    h = testing.InterningHarness()
    value = fresh(str, 5000)
    full = msgpack.packb(value)
    h.encode(value)
    h.encode(value)
    h.fail_publish("trace writer closed")
    h.open_circuit(circuit_open)
    if circuit_open:
        with pytest.raises(OSError, match="^trace writer closed$"):
            h.encode(value)
    else:
        assert h.encode(value) == full
    stats = h.stats()
    assert stats["disabled"] and stats["table_len"] == 0 and stats["table_cost"] == 0
    # Interning never resumes, even once publishing would work again.
    h.fail_publish(None)
    h.open_circuit(False)
    other = fresh(str, 5000, fill="b")
    assert [h.encode(other) for _ in range(3)] == [msgpack.packb(other)] * 3
    assert h.encode(value) == full


def test_table_byte_limit_stops_interning():
    # The smallest kept value costs 8,195 bytes, so the 16 MiB table fills at the 2,048th value,
    # well before its 4,096-entry cap.
    h = testing.InterningHarness()
    refs = 0
    for i in range(2048):
        value = i.to_bytes(4, "big") * 1024
        outputs = [h.encode(value) for _ in range(3)]
        refs += outputs[2][:2] == b"\xd6\x09"
    assert refs == 2047
    assert h.stats()["disabled"]
    assert outputs[2] == msgpack.packb(value)
    assert testing.value_table_entry_cap() == 4096


def test_per_thread_eviction_keeps_costs_in_bounds():
    h = testing.InterningHarness()
    values = [fresh(str, 1_000_000, fill=c) for c in "abc"]
    for v in values:
        h.encode(v)
        h.encode(v)
    stats = h.stats()
    assert stats["cached"] == 2
    assert stats["interner_cost"] == stats["shared_cached"] == 2 * 2_000_005
    # The last one seen twice is kept; an evicted one starts over.
    assert h.encode(values[2]) == REF0


def test_value_too_costly_to_keep_evicts_nothing():
    h = testing.InterningHarness()
    small = fresh(str, 5000)
    h.encode(small)
    h.encode(small)
    huge = fresh(str, 2_100_000)
    h.encode(huge)
    h.encode(huge)
    assert h.stats()["cached"] == 1
    assert h.encode(small) == REF0


def test_cached_bytes_are_shared_by_all_threads():
    h = testing.InterningHarness()
    big = fresh(str, 1_500_000)
    h.encode(big)
    h.encode(big)
    assert h.stats()["shared_cached"] == 3_000_005

    other = fresh(str, 700_000, fill="q")
    outputs = []
    worker = threading.Thread(target=lambda: outputs.extend(h.encode(other) for _ in range(3)))
    worker.start()
    worker.join()
    # 3,000,005 + 1,400,005 would pass the 4 MiB all-threads limit: written in full, not kept.
    assert outputs == [msgpack.packb(other)] * 3
    assert h.stats()["shared_cached"] == 3_000_005
    assert h.encode(big) == REF0
    assert h.stats()["shared_cached"] == 0
