import sys

import msgpack
import pytest

from _encoding import decode, dump, ext, oracle, replaced_error, text

import _tarn_testing as testing


def tuple_with_payload(n):
    """A tuple whose array payload is exactly n bytes."""
    for candidate in [(), (0,), (0, 0)] + [(b"x" * k,) for k in range(max(0, n - 6), n)]:
        if len(msgpack.packb(list(candidate))) == n:
            return candidate
    raise AssertionError(n)


@pytest.mark.parametrize(
    "n,header",
    [
        (1, b"\xd4\x06"),
        (2, b"\xd5\x06"),
        (3, b"\xc7\x03\x06"),
        (4, b"\xd6\x06"),
        (8, b"\xd7\x06"),
        (16, b"\xd8\x06"),
        (17, b"\xc7\x11\x06"),
        (255, b"\xc7\xff\x06"),
        (256, b"\xc8\x01\x00\x06"),
        (65535, b"\xc8\xff\xff\x06"),
        (65536, b"\xc9\x00\x01\x00\x00\x06"),
    ],
)
def test_reserved_headers_shrink_to_the_shortest_form(n, header):
    value = tuple_with_payload(n)
    payload = msgpack.packb(list(value))
    assert len(payload) == n
    assert dump(value) == header + payload == oracle(value)


@pytest.mark.parametrize(
    "value,expected",
    [
        ((1, 2), bytes.fromhex("c7030692 0102")),
        ((1, 2, 3), bytes.fromhex("d6069301 0203")),
        ((), bytes.fromhex("d40690")),
        ({1}, bytes.fromhex("d5079101")),
        (frozenset(), bytes.fromhex("d40890")),
        ("a\ud800b", bytes.fromhex("c7050a61 eda08062")),
    ],
)
def test_extension_values_byte_for_byte(value, expected):
    assert dump(value) == expected


def test_empty_extension_payload_uses_ext8():
    assert dump(msgpack.ExtType(3, b"")) == b"\xc7\x00\x03" == msgpack.packb(msgpack.ExtType(3, b""))


@pytest.mark.parametrize(
    "value",
    [
        b"",
        b"x" * 255,
        b"x" * 256,
        b"x" * 65536,
        bytearray(b"ab"),
        bytearray(300),
        msgpack.ExtType(42, b"data"),
        msgpack.ExtType(127, b"x" * 300),
        msgpack.Timestamp(1, 5),
        msgpack.Timestamp(2**34, 0),
        memoryview(b"abc"),
        [memoryview(b"\x00" * 70000), bytearray(b"z")],
    ],
    ids=lambda v: type(v).__name__,
)
def test_byte_strings_and_packb_types_match_packb(value):
    assert dump(value) == msgpack.packb(value, strict_types=True)


def test_released_memoryview_is_written_as_its_repr_in_the_careful_pass():
    view = memoryview(b"abc")
    view.release()
    out = decode(dump([1, view]))
    assert out[0] == 1
    assert out[1] == msgpack.ExtType(0, repr(view).encode())


def test_lone_surrogates_are_written_as_ext10_inside_containers():
    value = {"k\udc80": ["ok", "\ud800"]}
    assert decode(dump(value)) == {
        msgpack.ExtType(10, b"k\xed\xb2\x80"): ["ok", msgpack.ExtType(10, b"\xed\xa0\x80")]
    }


def nest_tuples(levels):
    value = ()
    for _ in range(levels - 1):
        value = (value,)
    return value


def test_nested_tuple_depth_follows_the_recursion_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1000)
    try:
        assert decode(dump(nest_tuples(333))).code == 6
        # 334 levels fail the first pass, and the 251st is refused in the careful pass, where the
        # fallback names the refused tuple's type in its place.
        out, levels = dump(nest_tuples(334)), 0
        while (item := decode(out)).code == 6:
            levels += 1
            out = item.data[1:]  # inside the one-item array
        assert (levels, item) == (250, msgpack.ExtType(127, b"builtins.tuple"))
        context = replaced_error(nest_tuples(334))
        while context is not None and not isinstance(context, RecursionError):
            context = context.__context__
        assert isinstance(context, RecursionError)
        assert str(context) == "maximum recursion depth exceeded"
    finally:
        sys.setrecursionlimit(old)


def test_tuple_containing_itself_through_a_list_gets_a_marker():
    lst = []
    t = (lst,)
    lst.append(t)
    # Nine levels down so the first pass pushes it on the careful stack and refuses the recurrence.
    value = t
    for _ in range(9):
        value = (value,)
    out = dump(value)
    assert text("(...)") in out
    assert decode(out).code == 6
    assert dump(t) == ext(6, b"\x91\x91" + text("(...)"))


@pytest.mark.parametrize(
    "value,budget,truncated",
    [
        (b"x" * 100, 99, True),
        (b"x" * 100, 102, False),
        (bytearray(100), 99, True),
        ({1, 2, 3}, 2, True),
        (frozenset(range(50)), 40, True),
        (memoryview(b"x" * 100), 50, True),
    ],
    ids=["bytes", "bytes-fits", "bytearray", "set", "frozenset", "memoryview"],
)
def test_byte_budget_on_extension_paths(value, budget, truncated):
    out, was_truncated = testing.encode_with_budget(value, budget)
    assert was_truncated is truncated
    if truncated:
        assert decode(out).code == 12
    else:
        assert out == dump(value)



def test_exact_set_over_budget_fails_before_its_items_are_listed():
    out, truncated = testing.encode_with_budget(set(range(100)), 50)
    assert truncated
    assert decode(out).data.startswith(b"set exceeded max_value_mb (50 bytes)")


class HashableSet(set):
    __hash__ = object.__hash__


def test_set_that_contains_itself_gets_a_marker():
    value = HashableSet()
    value.add(value)
    # Refused once 8 payloads are open, then written with a marker in the careful pass.
    assert dump(value) == ext(7, b"\x91" + text("set(...)"))
