"""The native encoder against msgpack.packb for the values it writes without Python code."""

import math
import threading

import msgpack
import pytest

import tarn._tarn as native
import tarn.serialize

dump = native._native_dump_msgpack


def _ints():
    values = [0, 1, -1]
    for bits in (5, 7, 8, 15, 16, 31, 32, 63, 64):
        edge = 2**bits
        values += [edge - 1, edge, edge + 1, -edge, -edge - 1, -edge + 1]
    return [v for v in values if -(2**63) <= v < 2**64]


@pytest.mark.parametrize("value", _ints())
def test_integers_match_packb(value):
    assert dump(value) == msgpack.packb(value)


@pytest.mark.parametrize("value", [0.0, -0.0, 1.5, -2.25, 1e300, float("inf"), float("-inf"), 5e-324])
def test_floats_are_always_float64(value):
    assert dump(value) == msgpack.packb(value, use_single_float=False)
    assert dump(value)[0] == 0xCB


def test_nan_keeps_its_bits():
    assert math.isnan(msgpack.unpackb(dump(float("nan"))))


@pytest.mark.parametrize("value, expected", [(None, b"\xc0"), (True, b"\xc3"), (False, b"\xc2")])
def test_singletons(value, expected):
    assert dump(value) == expected


@pytest.mark.parametrize("length", [0, 1, 31, 32, 255, 256, 65535, 65536, 70000])
@pytest.mark.parametrize("char", ["a", "\u00e9", "\u20ac", "\U0001f600"])
def test_strings_around_header_boundaries(length, char):
    # Lengths count UTF-8 bytes: build strings whose byte length lands on each boundary.
    width = len(char.encode())
    text = char * (length // width) + "a" * (length % width)
    assert len(text.encode()) == length
    assert dump(text) == msgpack.packb(text)


@pytest.mark.parametrize("length", [0, 255, 256, 65535, 65536])
def test_bytes_around_header_boundaries(length):
    value = bytes(range(256)) * (length // 256) + bytes(length % 256)
    assert dump(value) == msgpack.packb(value, use_bin_type=True)


def test_plain_containers_match_packb():
    value = {"a": [1, 2.5, None, True, "x" * 40], "b": {"c": b"\x00"}, "": [], "n": -(2**63)}
    assert dump(value) == msgpack.packb(value)
    assert dump([[]] * 20) == msgpack.packb([[]] * 20)


def test_big_integers_are_not_scalar_ints():
    # Past 64 bits the value leaves the integer forms (an extension type, not a uint 64).
    assert dump(2**64)[0] not in (0xCF, 0xD3)
    assert dump(-(2**63) - 1)[0] not in (0xCF, 0xD3)


def test_subclasses_never_take_the_exact_paths():
    class MyInt(int):
        pass

    class MyStr(str):
        pass

    assert dump(MyInt(5)) != msgpack.packb(5)
    assert dump(MyStr("x")) != msgpack.packb("x")


def test_nesting_limit_agrees_with_packb():
    def nested(depth):
        value = []
        for _ in range(depth - 1):
            value = [value]
        return value

    limit = 1025 if msgpack.version >= (1, 2) else 512
    assert dump(nested(limit)) == msgpack.packb(nested(limit))
    with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
        msgpack.packb(nested(limit + 1))
    with pytest.raises(ValueError, match=r"^recursion limit exceeded\.$"):
        dump(nested(limit + 1))


def test_lone_surrogate_is_retried_carefully_as_extension_10():
    # The first pass fails on the surrogate; the careful pass writes the surrogatepass bytes.
    assert dump("a\ud800b") == bytes.fromhex("c7050a61eda08062")
    assert dump(["ok", "a\ud800b"]) == bytes.fromhex("92a26f6bc7050a61eda08062")


def test_profiler_flag_is_raised_only_while_python_runs():
    seen = []

    class Probe:
        def __repr__(self):
            seen.append((tarn.serialize.IN_TARN_PROFILER, native._native_encode_in_progress()))
            return "probe"

    dump([Probe()])
    dump([Probe()], lightweight_repr=True)
    assert seen[0] == (True, True)
    assert tarn.serialize.IN_TARN_PROFILER is False
    assert native._native_encode_in_progress() is False


def test_profiler_flag_stays_up_while_a_nested_encode_runs():
    seen = []

    class Inner:
        def __repr__(self):
            dump([Leaf()])  # nested encode that raises and lowers the flag itself
            seen.append(tarn.serialize.IN_TARN_PROFILER)
            return "inner"

    class Leaf:
        def __repr__(self):
            return "leaf"

    dump([Inner()])
    assert seen == [True]
    assert tarn.serialize.IN_TARN_PROFILER is False


def test_profiler_flag_across_threads():
    # One thread's encode ending must not lower the flag while another's is still in Python.
    in_repr = threading.Event()
    release = threading.Event()
    seen = []

    class Slow:
        def __repr__(self):
            in_repr.set()
            release.wait(10)
            seen.append(tarn.serialize.IN_TARN_PROFILER)
            return "slow"

    class Quick:
        def __repr__(self):
            return "quick"

    t = threading.Thread(target=dump, args=([Slow()],))
    t.start()
    assert in_repr.wait(10)
    dump([Quick()])
    release.set()
    t.join()
    assert seen == [True]
    assert tarn.serialize.IN_TARN_PROFILER is False


def test_argument_errors():
    with pytest.raises(TypeError, match="lightweight_repr"):
        dump(1, lightweight_repr=1)
    with pytest.raises(TypeError):
        dump()
    with pytest.raises(TypeError):
        dump(1, False, 3)
    with pytest.raises(TypeError):
        dump(1, nope=True)
    with pytest.raises(TypeError):
        dump(1, value=2)
    assert dump(value=[1], lightweight_repr=True) == msgpack.packb([1])


def test_an_exception_only_from_base_exception_propagates():
    class Stop(BaseException):
        pass

    class Bad:
        def __repr__(self):
            raise Stop("no repr")

    with pytest.raises(Stop):
        dump([1, Bad()])
    assert native._native_encode_in_progress() is False
    assert tarn.serialize.IN_TARN_PROFILER is False
