import datetime as dt
import enum
from decimal import Decimal

import msgpack
import pytest

from _encoding import decode, dump, ext, oracle, replaced_error, text
from tarn import serialize

import _tarn_testing as testing


class IsoStr(str):
    def encode(self, *args):
        return b"custom:" + str.encode(self, *args)


class OddDatetime(dt.datetime):
    def isoformat(self, *args):
        return IsoStr(super().isoformat())


class Color(enum.IntEnum):
    RED = 5


class MyInt(int):
    pass


class FakeTuple:
    """Claims to be a tuple through __class__."""

    @property
    def __class__(self):
        return tuple

    def __iter__(self):
        return iter([1, 2])


class T(tuple):
    pass


class S(set):
    pass


@pytest.mark.parametrize(
    "value,code,payload",
    [
        (dt.datetime(2024, 5, 6, 7, 8, 9, 10), 1, b"2024-05-06T07:08:09.000010"),
        (dt.datetime(2024, 5, 6, tzinfo=dt.timezone.utc), 1, b"2024-05-06T00:00:00+00:00"),
        (dt.date(2024, 5, 6), 2, b"2024-05-06"),
        (dt.time(7, 8, 9), 3, b"07:08:09"),
        (OddDatetime(2024, 1, 2), 1, b"custom:2024-01-02T00:00:00"),
        (2**64, 4, bytes.fromhex("00010000000000000000")),
        (-(2**63) - 1, 4, bytes.fromhex("ff7fffffffffffffff")),
        (-(2**200), 4, (-(2**200)).to_bytes(27, "big", signed=True)),
        (MyInt(5), 4, b"\x00\x05"),
        (MyInt(0), 4, b"\x00"),
        (Color.RED, 4, b"\x00\x05"),
        (Decimal("1.50"), 5, b"1.50"),
        (Decimal("-Infinity"), 5, b"-Infinity"),
        (Decimal("NaN"), 5, b"NaN"),
        (T((1, 2)), 6, b"\x92\x01\x02"),
        (FakeTuple(), 6, b"\x92\x01\x02"),
        (S([3]), 7, b"\x91\x03"),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, (int, bytes)) else None,
)
def test_leaf_payloads(value, code, payload):
    assert dump(value) == ext(code, payload) == oracle(value)


class IterOther(tuple):
    def __iter__(self):
        return iter(["from __iter__"])


class IndexOther(tuple):
    def __getitem__(self, i):
        return "from __getitem__"


class LenCounted(tuple):
    calls = 0

    def __len__(self):
        LenCounted.calls += 1
        return tuple.__len__(self)


class LenFails(tuple):
    def __len__(self):
        raise ValueError("no length")


class LateIter(tuple):
    pass


def test_tuple_subclass_items_are_what_list_gives():
    """A tuple subclass is written as the items `list` gives: its own `__iter__` and `__len__` are
    used when it has them (also when added to the class later), its `__getitem__` is not."""
    from collections import namedtuple

    point = namedtuple("Point", "x y")
    for value in (T((1, "a")), point(1, 2), IterOther((1, 2)), IndexOther((1, 2)), T(), LenFails((1,))):
        assert dump(value) == oracle(value), value

    LenCounted.calls = 0
    oracle(LenCounted((1, 2)))
    asked = LenCounted.calls
    LenCounted.calls = 0
    assert dump(LenCounted((1, 2))) == ext(6, msgpack.packb([1, 2]))
    assert LenCounted.calls == asked >= 1

    late = LateIter((1, 2))
    assert dump(late) == ext(6, msgpack.packb([1, 2]))
    LateIter.__iter__ = lambda self: iter([3])
    assert dump(late) == ext(6, msgpack.packb([3])) == oracle(late)
    del LateIter.__iter__
    assert dump(late) == ext(6, msgpack.packb([1, 2]))


def test_isoformat_returning_a_non_str_whose_encode_gives_str():
    class Bad:
        def encode(self, _):
            return "not bytes"

    class When(dt.date):
        def isoformat(self):
            return Bad()

    error = replaced_error(When(2020, 1, 1), lightweight_repr=True)
    assert type(error) is TypeError and str(error) == "data must be bytes"
    # The fallback names the type instead, in both modes.
    expected = text(f"{__name__}.test_isoformat_returning_a_non_str_whose_encode_gives_str.<locals>.When", 127)
    assert dump(When(2020, 1, 1)) == dump(When(2020, 1, 1), lightweight_repr=True) == expected


@pytest.mark.parametrize("value", [2**800 - 1, -(2**799)], ids=["positive", "negative"])
def test_big_int_under_a_budget(value):
    # 101 payload bytes and a 3-byte header
    assert testing.encode_with_budget(value, 104) == (dump(value), False)
    out, truncated = testing.encode_with_budget(value, 103)
    assert truncated
    assert decode(out).data.startswith(b"int exceeded max_value_mb (103 bytes)")
    # Far too large: refused from the bit length alone.
    out, truncated = testing.encode_with_budget(2**80000, 1000)
    assert truncated and decode(out).code == 12


class QuerySet:
    def __init__(self, model, cache=None):
        self.model = model
        self._result_cache = cache

    def __repr__(self):
        return f"<QuerySet {self._result_cache!r}>"


@pytest.fixture
def queryset_class(monkeypatch):
    monkeypatch.setattr(serialize, "_QuerySet", QuerySet)
    return QuerySet


def test_query_sets(queryset_class):
    assert dump(QuerySet("app.Model")) == text("Unevaluated queryset for: app.Model") == oracle(QuerySet("app.Model"))
    assert dump(QuerySet("m", [1])) == text("<QuerySet [1]>")
    lw = decode(dump(QuerySet("m"), lightweight_repr=True)).data
    assert lw.startswith(b"<QuerySet object ")


def test_query_set_class_asked_while_unchecked(monkeypatch):
    calls = []

    def get():
        calls.append(1)
        return QuerySet

    monkeypatch.setattr(serialize, "_QuerySet_checked", False)
    monkeypatch.setattr(serialize, "_get_queryset_class", get)
    assert dump([QuerySet("a"), object()]).count(b"Unevaluated queryset for: a") == 1
    assert len(calls) == 2  # no type is plain while unchecked


def test_missing_decimal_global_fails_only_values_that_reach_it(monkeypatch):
    monkeypatch.delattr(serialize, "Decimal")
    assert dump(dt.date(2020, 1, 1)) == ext(2, b"2020-01-01")
    error = replaced_error(object(), lightweight_repr=True)
    assert type(error) is NameError and str(error) == "name 'Decimal' is not defined" and error.name == "Decimal"
    assert dump(object(), lightweight_repr=True) == text("builtins.object", 127)


class Plain:
    pass


def test_type_cache_follows_rebinding_of_the_serializer_globals(monkeypatch):
    p = Plain()
    before = dump(p)
    assert decode(before).code == 0
    # Rebinding a global makes the cached "plain" answer stale.
    monkeypatch.setattr(serialize, "Decimal", Plain)
    assert decode(dump(p)).code == 5
    monkeypatch.undo()
    assert dump(p) == before


def test_only_in_tarn_profiler_leaves_the_globals_generation_alone():
    start = testing.globals_generation()
    serialize.IN_TARN_PROFILER = False
    dump([Plain(), dt.date(2020, 1, 1)])  # sets and clears it
    assert testing.globals_generation() == start
    serialize._scratch_global = 1
    del serialize._scratch_global
    assert testing.globals_generation() == start + 2


class WithRepr:
    def __repr__(self):
        return "with repr"


@pytest.mark.parametrize(
    "value,writes",
    [
        (Plain(), 0),  # its repr is built natively: no Python code runs
        ([Plain(), Plain(), {"k": Plain()}], 0),
        ((Plain(), 1.5), 0),
        (WithRepr(), 2),  # raised before the repr runs, lowered at the end
        ([WithRepr(), Plain(), WithRepr()], 2),
        (decode, 0),  # a function: its repr is built natively too
        (Plain().__repr__, 2),  # a bound method's name is read through Python
    ],
    ids=["plain", "plain-in-containers", "plain-in-tuple", "python-repr", "once-per-encode", "function", "method"],
)
def test_the_profiler_flag_is_stored_only_where_python_code_may_run(value, writes):
    assert testing.profiler_flag_writes(value) == writes
    assert serialize.IN_TARN_PROFILER is False


def test_lightweight_plain_object_text():
    p = Plain()
    assert dump(p, lightweight_repr=True) == text(f"<Plain object {id(p)}>")


def test_in_tarn_profiler_is_set_while_python_runs():
    seen = []

    class Spy:
        def __repr__(self):
            seen.append((serialize.IN_TARN_PROFILER, __import__("tarn._tarn")._tarn._native_encode_in_progress()))
            return "spy"

    dump([Spy()])
    dump(Spy(), lightweight_repr=True)
    assert seen == [(True, True)]  # the lightweight form calls no repr
    assert serialize.IN_TARN_PROFILER is False
    # Exact tuples run no Python code and never raise the flag.
    assert dump((1, 2)) == ext(6, b"\x92\x01\x02")


@pytest.mark.parametrize(
    "value,marked",
    [
        ([1, "a", {"b": None}], False),
        ((1, (2, 3)), False),
        (b"x", False),
        ({1}, True),
        ([1, (2,), Plain()], True),
        (2**64, True),
        (dt.date(2020, 1, 1), True),
    ],
    ids=["plain", "exact-tuples", "bytes", "set", "object-in-list", "big-int", "date"],
)
def test_unsupported_leaf_mark(value, marked):
    assert testing.unsupported_leaf_mark(value) is marked


def test_type_cache_is_per_thread_and_follows_rebinding_from_another_thread():
    import threading

    values = [Plain(), Decimal("1"), dt.date(2020, 1, 1)]
    errors = []
    stop = threading.Event()

    def encode():
        while not stop.is_set():
            try:
                for v in values:
                    code = decode(dump(v)).code
                    assert code in (0, 5, 2), code
            except Exception as e:  # pragma: no cover
                errors.append(e)
                return

    threads = [threading.Thread(target=encode) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(200):
            serialize.Decimal = Plain
            serialize.Decimal = Decimal
    finally:
        serialize.Decimal = Decimal
        stop.set()
        for t in threads:
            t.join()
    assert not errors
    assert decode(dump(values[0])).code == 0 and decode(dump(values[1])).code == 5
