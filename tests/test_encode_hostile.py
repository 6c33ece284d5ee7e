"""Hostile values never crash the encoder: every encode either gives bytes that decode or raises
an ordinary Python exception."""

import datetime as dt
from decimal import Decimal

import msgpack
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _encoding import dump


class Hostile:
    """Runs a side effect (mutating some container of the value) and then misbehaves."""

    targets = []
    armed = False  # misbehave only while the value is being encoded

    def __init__(self, action, mode):
        self.action = action
        self.mode = mode
        self.acted = False

    def _act(self):
        # Once per object, so reprs of the (growing) containers always end.
        if not Hostile.armed or self.acted:
            return
        self.acted = True
        for target in Hostile.targets:
            try:
                if self.action == 0 and isinstance(target, list):
                    target.clear()
                elif self.action == 1 and isinstance(target, list):
                    target.extend([self, [target]])
                elif self.action == 2 and isinstance(target, dict):
                    target[len(target)] = target
                elif self.action == 3 and isinstance(target, dict):
                    target.clear()
                elif self.action == 4 and isinstance(target, set):
                    target.add(len(target))
            except Exception:
                pass

    def __repr__(self):
        self._act()
        if not Hostile.armed:
            return "hostile"
        if self.mode == 0:
            raise ValueError("repr")
        if self.mode == 1:
            return "\ud800"
        if self.mode == 2:
            raise RecursionError("deep")
        return "ok"

    def __hash__(self):
        self._act()
        return 7

    def __eq__(self, other):
        self._act()
        if self.mode == 0 and Hostile.armed:
            raise TypeError("eq")
        return self is other


class BadDate(dt.date):
    def isoformat(self):
        raise ValueError("isoformat")


class SubDict(dict):
    pass


class SubList(list):
    pass


scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(allow_nan=True),
    st.text(alphabet=st.characters(codec=None, categories=["L", "N", "Cs"]), max_size=8),
    st.binary(max_size=16),
    st.builds(dt.datetime.fromtimestamp, st.integers(min_value=0, max_value=2**31)),
    st.just(BadDate(2020, 1, 1)),
    st.decimals(allow_nan=True, places=None),
    st.builds(Hostile, st.integers(0, 5), st.integers(0, 3)),
    st.just(memoryview(b"abc")),
    st.just(msgpack.ExtType(5, b"x")),
)

keys = st.one_of(
    st.text(max_size=4),
    st.integers(),
    st.tuples(st.integers()),
    st.builds(Hostile, st.integers(0, 5), st.integers(0, 3)),
)


def extend(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.dictionaries(keys, children, max_size=5),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(keys, children, max_size=3).map(SubDict),
        st.lists(children, max_size=3).map(SubList),
        st.frozensets(st.integers(), max_size=3),
        st.sets(keys, max_size=3),
    )


values = st.recursive(scalars, extend, max_leaves=25)


def containers(value, seen=None):
    seen = set() if seen is None else seen
    out = []
    if id(value) in seen:
        return out
    seen.add(id(value))
    if isinstance(value, (list, dict, set)):
        out.append(value)
    if isinstance(value, dict):
        for v in list(value.values()):
            out += containers(v, seen)
    elif isinstance(value, (list, tuple)):
        for v in list(value):
            out += containers(v, seen)
    return out


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck))
@given(values, st.data(), st.booleans())
def test_hostile_values_decode_or_raise(value, data, lightweight):
    # 300 generated values are the cost (2-6 s).
    found = containers(value)
    # Cycles: some lists and dicts get a reference back to an ancestor or to themselves.
    for c in found:
        if data.draw(st.booleans()):
            back = data.draw(st.sampled_from(found))
            if isinstance(c, list):
                c.append(back)
            elif isinstance(c, dict):
                c["cycle"] = back
    Hostile.targets = found
    Hostile.armed = True
    root = [value, value]
    try:
        out = dump(root, lightweight_repr=lightweight)
    except Exception:
        return
    finally:
        Hostile.targets = []
        Hostile.armed = False
    decoded = msgpack.unpackb(out, strict_map_key=False)
    assert isinstance(decoded, list) and len(decoded) == 2


def test_deep_recursion_of_mixed_containers():
    value = []
    cur = value
    for i in range(3000):
        nxt = [] if i % 3 else {}
        if isinstance(cur, list):
            cur.append((nxt,) if i % 5 == 0 else nxt)
        else:
            cur["k"] = SubDict(v=nxt) if i % 7 == 0 else nxt
        cur = nxt
    try:
        out = dump(value)
    except (ValueError, RecursionError, AttributeError):
        return
    msgpack.unpackb(out, strict_map_key=False)


class Point:
    def __init__(self, x):
        self.x = x


well_behaved_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(2**200), max_value=2**200),
    st.floats(allow_nan=True),
    st.text(max_size=8),
    st.binary(max_size=16),
    st.datetimes(),
    st.dates(),
    st.times(),
    st.decimals(allow_nan=True, places=None),
    st.builds(Point, st.integers()),
    st.sampled_from([len, Point, Point.__init__, object]),
)


def well_behaved_extend(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers(), st.tuples(st.integers())), children, max_size=5),
        st.lists(children, max_size=4).map(tuple),
        st.dictionaries(st.text(max_size=3), children, max_size=3).map(SubDict),
        st.lists(children, max_size=3).map(SubList),
        st.frozensets(st.integers(), max_size=3),
        st.sets(st.one_of(st.integers(), st.text(max_size=3)), max_size=3),
    )


@settings(max_examples=300, deadline=None)
@given(st.recursive(well_behaved_scalars, well_behaved_extend, max_leaves=30), st.booleans())
def test_native_and_python_serializers_agree(value, lightweight):
    from _encoding import oracle

    assert dump(value, lightweight_repr=lightweight) == oracle(value, lightweight_repr=lightweight)
