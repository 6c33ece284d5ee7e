import sys

import msgpack
import pytest

from _encoding import decode, dump, oracle, text
from tarn import serialize


class Boom(Exception):
    pass


class RaisingRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


FALLBACK = f"{__name__}.RaisingRepr"


@pytest.mark.parametrize(
    "exc",
    [ValueError("no"), Boom(), RecursionError("deep"), UnicodeEncodeError("utf-8", "x", 0, 1, "surrogates not allowed")],
    ids=["ValueError", "subclass", "RecursionError", "careful-kind"],
)
def test_ordinary_exceptions_become_the_module_and_qualname(exc):
    value = [1, RaisingRepr(exc)]
    assert dump(value) == b"\x92\x01" + text(FALLBACK, 127) == oracle(value)


def test_lightweight_mode_replaces_nothing_but_blocked_queries():
    class Lw:
        @property
        def __class__(self):
            raise ValueError("no class")

    with pytest.raises(ValueError, match="no class"):
        dump(Lw(), lightweight_repr=True)


@pytest.mark.parametrize("lightweight", [False, True])
def test_blocked_database_access_uses_the_query_free_repr(lightweight):
    class Model:
        def __repr__(self):
            raise serialize.DatabaseAccessBlocked()

        @property
        def __class__(self):
            raise serialize.DatabaseAccessBlocked()

    value = Model()
    assert dump(value, lightweight_repr=lightweight) == text(serialize._query_free_repr(value))


def test_base_exceptions_are_never_replaced():
    with pytest.raises(KeyboardInterrupt):
        dump([RaisingRepr(KeyboardInterrupt())])


def test_builtin_values_cannot_name_their_module():
    # slice's repr repeats the failing repr; slice instances have no __module__.
    with pytest.raises(AttributeError) as info:
        dump(slice(RaisingRepr(Boom("inner"))))
    assert isinstance(info.value.__context__, Boom)


def test_fallback_failure_chains_to_the_first_error():
    class NoModule:
        def __repr__(self):
            raise Boom("repr")

        def __getattribute__(self, name):
            if name == "__module__":
                raise LookupError("module")
            return object.__getattribute__(self, name)

    with pytest.raises(LookupError) as info:
        dump(NoModule())
    assert isinstance(info.value.__context__, Boom)


def test_missing_database_access_blocked_global(monkeypatch):
    monkeypatch.delattr(serialize, "DatabaseAccessBlocked")
    with pytest.raises(NameError, match="^name 'DatabaseAccessBlocked' is not defined$") as info:
        dump(RaisingRepr(Boom("first")))
    assert isinstance(info.value.__context__, Boom)


def test_surrogates_in_the_names_are_escaped():
    cls = type("Q", (RaisingRepr,), {"__module__": "mod\ud800"})
    cls.__qualname__ = "Q\udc80"
    assert dump(cls(Boom())) == msgpack.packb(msgpack.ExtType(127, b"mod\\ud800.Q\\udc80"))


def test_handled_exception_is_kept_and_offered_as_context():
    seen = []

    class Spy:
        def __repr__(self):
            raise Boom("repr")

        @property
        def __module__(self):
            seen.append(sys.exception())
            return "m"

    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert dump(Spy()) == text("m.test_handled_exception_is_kept_and_offered_as_context.<locals>.Spy", 127)
        assert sys.exception() is outer
    assert isinstance(seen[0], Boom)


def test_repr_returning_lone_surrogate_falls_back_after_the_careful_pass():
    class Sur:
        def __repr__(self):
            return "\ud800"

    assert dump([Sur()]) == b"\x91" + text(f"{__name__}.test_repr_returning_lone_surrogate_falls_back_after_the_careful_pass.<locals>.Sur", 127)
