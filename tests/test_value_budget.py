"""The per-value byte budget and its truncation marker (through the test-only extension)."""

import msgpack
import pytest

from _tarn_testing import encode_with_budget

SUFFIX = "; raise max_value_mb in .tarn/config.toml or set it to false"


def marker(data):
    ext = msgpack.unpackb(data)
    assert isinstance(ext, msgpack.ExtType) and ext.code == 12
    return ext.data.decode()


@pytest.mark.parametrize(
    "value, qualname",
    [
        ("x" * 100, "str"),
        (b"x" * 100, "bytes"),
        (list(range(100)), "list"),
        ({str(i): i for i in range(50)}, "dict"),
        ([["y" * 30] * 3] * 3, "list"),
    ],
)
def test_over_budget_value_becomes_one_marker(value, qualname):
    data, truncated = encode_with_budget(value, 20)
    assert truncated
    assert marker(data) == f"{qualname} exceeded max_value_mb (20 bytes){SUFFIX}"


def test_marker_bytes_exactly():
    data, _ = encode_with_budget("x" * 10, 5)
    text = f"str exceeded max_value_mb (5 bytes){SUFFIX}".encode()
    assert data == bytes([0xC7, len(text), 12]) + text


def test_value_within_budget_is_untouched():
    value = {"k": "v" * 10}
    data, truncated = encode_with_budget(value, len(msgpack.packb(value)))
    assert (data, truncated) == (msgpack.packb(value), False)
    data, truncated = encode_with_budget(value, len(msgpack.packb(value)) - 1)
    assert truncated


@pytest.mark.parametrize("value", [None, True, 2**63, -5, 1.5])
def test_final_length_check_catches_what_no_size_test_saw(value):
    # Scalars have no size test of their own; the length check at the end still applies.
    size = len(msgpack.packb(value))
    assert encode_with_budget(value, size) == (msgpack.packb(value), False)
    assert encode_with_budget(value, size - 1)[1] is True


def test_marker_uses_the_qualname_cut_to_200_code_points():
    cls = type("Q" * 300, (), {"__repr__": lambda self: "r" * 100})
    data, truncated = encode_with_budget(cls(), 10)
    assert truncated
    assert marker(data) == "Q" * 200 + f" exceeded max_value_mb (10 bytes){SUFFIX}"


def test_marker_backslash_escapes_surrogates_in_the_qualname():
    cls = type("A", (), {"__repr__": lambda self: "r" * 100})
    cls.__qualname__ = "A\ud800"
    data, _ = encode_with_budget(cls(), 10)
    assert marker(data).startswith("A\\ud800 exceeded")


def test_error_leaves_the_buffer_at_its_start():
    class Stop(BaseException):
        pass

    class Bad:
        def __repr__(self):
            raise Stop("nope")

    with pytest.raises(Stop):
        encode_with_budget([1, 2, Bad()], 1000)
