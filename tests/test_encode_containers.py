import msgpack
import pytest

from _encoding import decode, dump, ext, oracle, text

import _tarn_testing as testing


class Repr:
    """An object whose repr runs `effect` first."""

    def __init__(self, effect, label="r"):
        self.effect = effect
        self.label = label

    def __repr__(self):
        self.effect()
        return self.label


@pytest.mark.parametrize(
    "value",
    [
        [],
        {},
        [None, True, False, 0, -1, 127, 128, -33, 2**31, -(2**31) - 1, 2**63 - 1, -(2**63), 1.5, "s", b"b"],
        {"a": 1, 2: "b", None: [1, 2], b"k": {"x": 1.0}},
        list(range(70000)),
        {i: str(i) for i in range(300)},
        [2**63, 2**64 - 1, 2**64, -(2**63) - 1],
        {(1, 2): "tuple key", "after": (3,)},
        [1, "x", (1, 2), {1}, "tail", [frozenset([1])]],
        {"k": {"nested": [{"deep": (None,)}]}},
    ],
    ids=lambda v: type(v).__name__ + str(len(v)),
)
def test_containers_match_the_python_serializer(value):
    assert dump(value) == oracle(value)


@pytest.mark.parametrize(
    "value",
    [[None, True, 1, -1, 2**64 - 1, -(2**63), 0.25, "é", b"\x00"], {"a": {"b": [1.0, None]}}, list(range(70000))],
    ids=["scalars", "nested", "array32"],
)
def test_plain_data_matches_packb(value):
    assert dump(value) == msgpack.packb(value)


def test_prefix_stops_at_first_non_inert_entry_and_snapshot_keeps_the_rest():
    d = {"a": 1}

    def grow():
        d["added"] = 2
        d.pop("z", None)

    d["r"] = Repr(grow)
    d["z"] = "last"
    out = dump(d)
    # The header's count and the entries present when the snapshot was taken.
    assert decode(out) == {"a": 1, "r": msgpack.ExtType(0, b"r"), "z": "last"}
    assert "added" in d and "z" not in d


def test_list_mutated_by_an_items_repr_keeps_its_snapshot():
    lst = [1, 2]

    def clear():
        lst.clear()

    lst += [Repr(clear), "x", ["y"]]
    assert decode(dump(lst)) == [1, 2, msgpack.ExtType(0, b"r"), "x", ["y"]]
    assert lst == []


class Hashy:
    """A key whose __eq__ and __hash__ mutate the dict it sits in."""

    def __init__(self, target):
        self.target = target

    def __hash__(self):
        return 1

    def __eq__(self, other):
        self.target.clear()
        return self is other

    def __repr__(self):
        self.target.clear()
        self.target["new"] = 1
        return "H"


def test_dict_whose_key_mutates_it_on_comparison_and_repr():
    d = {"a": 1}
    d[Hashy(d)] = Repr(lambda: d.update(b=2))
    d["c"] = 3
    # The key's repr empties the dict; the header count and snapshot still hold.
    assert decode(dump(d)) == {"a": 1, msgpack.ExtType(0, b"H"): msgpack.ExtType(0, b"r"), "c": 3}
    assert d == {"new": 1, "b": 2}


def test_dict_with_non_inert_first_key_writes_header_then_snapshot():
    value = {(1,): 1, "b": 2}
    assert dump(value) == b"\x82" + ext(6, b"\x91\x01") + b"\x01\xa1b\x02"


def test_self_containing_containers_write_cycle_markers():
    lst = [1]
    lst.append(lst)
    assert dump(lst) == b"\x92\x01" + b"\xc7\x05\x00[...]"
    d = {"a": 1}
    d["self"] = d
    assert dump(d) == b"\x82\xa1a\x01\xa4self" + text("{...}")


def nest(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def test_nesting_limit_matches_packb_in_both_passes():
    # The top value has the full depth and each level one less, so 1,025 levels fit, as in packb.
    fits = nest(1025)
    assert dump(fits) == msgpack.packb(fits) == b"\x91" * 1024 + b"\x90"
    for too_deep in (nest(1026), [nest(1025)], {"k": nest(1025)}):
        with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
            msgpack.packb(too_deep)
        with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
            dump(too_deep)


def test_shared_references_after_1024_containers():
    inner = [1, 2]
    value = [inner] * 2000
    out = dump(value)
    full = b"\x92\x01\x02"
    ref0 = b"\xd6\x0b\x00\x00\x00\x00"
    assert out == b"\xdc\x07\xd0" + full * 1023 + ref0 * (2000 - 1023)
    assert out == oracle(value)


@pytest.mark.parametrize(
    "inner",
    [[1], {}, {"a": 1}, []],
    ids=["one-item-list", "empty-dict", "one-entry-dict", "empty-list"],
)
def test_small_repeated_containers_are_always_written_in_full(inner):
    value = [inner] * 1500
    assert dump(value) == msgpack.packb(value)


def test_containers_inside_extension_payloads_never_become_references():
    inner = [1, 2]
    value = [(inner,)] * 1500 + [inner, inner]
    out = dump(value)
    assert out == oracle(value)
    tuple_bytes = ext(6, b"\x91\x92\x01\x02")
    assert out.count(tuple_bytes) == 1500
    # The outer list is the only container counted: no table starts.
    assert b"\xd6\x0b" not in out


def test_back_distance_counts_completed_containers():
    a = [1, 2]
    b = {"x": 1, "y": 2}
    filler = [[i] for i in range(1100)]
    value = [filler, a, b, a, b]
    out = dump(value)
    assert out == oracle(value)
    tail = decode(out)[-2:]
    # b completed last (distance 0) before the first reference; that reference completes nothing.
    assert tail == [msgpack.ExtType(11, b"\x00\x00\x00\x01"), msgpack.ExtType(11, b"\x00\x00\x00\x00")]


def test_a_container_that_held_a_cycle_marker_is_never_a_reference_target():
    cyc = [1, 2]
    cyc.append(cyc)
    plain = [3, 4]
    value = [[[i] for i in range(1100)], cyc, cyc, plain, plain]
    out = decode(dump(value))
    marker = msgpack.ExtType(0, b"[...]")
    assert out[1] == out[2] == [1, 2, marker]
    assert out[3] == [3, 4] and out[4] == msgpack.ExtType(11, b"\x00\x00\x00\x00")


class D(dict):
    pass


def test_dict_subclass_copies_match_and_are_never_reference_targets():
    inner = D(a=1, b=2)
    value = [[i] for i in range(1100)] + [inner, inner, {"k": inner}]
    out = dump(value)
    assert out == oracle(value)
    assert decode(out)[-1] == {"k": {"a": 1, "b": 2}}


def test_self_containing_dict_subclass_gets_its_marker_in_the_careful_pass():
    d = D(a=1)
    d["me"] = d
    assert dump(d) == b"\x82\xa1a\x01\xa2me" + text("{...}")


def test_container_budget_is_tested_before_items():
    value = list(range(100))
    out, truncated = testing.encode_with_budget(value, 50)
    assert truncated
    body = decode(out).data.decode()
    assert body.startswith("list exceeded max_value_mb (50 bytes)")
    out, truncated = testing.encode_with_budget(value, 200)
    assert not truncated and out == msgpack.packb(value)
