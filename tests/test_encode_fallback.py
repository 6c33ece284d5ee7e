import logging
import sys
import weakref

import msgpack
import pytest

import profiler_support
from _encoding import decode, dump, oracle, replaced_error, text
from tarn import monitoring, serialize
from tarn.container import read_container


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


def test_lightweight_mode_takes_the_same_fallback():
    class Lw:
        @property
        def __class__(self):
            raise ValueError("no class")

    expected = text(f"{__name__}.test_lightweight_mode_takes_the_same_fallback.<locals>.Lw", 127)
    assert dump(Lw(), lightweight_repr=True) == expected == oracle(Lw(), lightweight_repr=True)
    assert isinstance(replaced_error(Lw(), lightweight_repr=True), ValueError)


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


def test_builtin_values_are_named_by_their_type():
    # slice's repr repeats the failing repr; slice instances have no __module__, their type has.
    value = slice(RaisingRepr(Boom("inner")))
    assert dump(value) == text("builtins.slice", 127) == oracle(value)


def test_the_values_own_attributes_are_never_read():
    read = []

    class OwnModule:
        def __repr__(self):
            raise Boom("repr")

        def __getattribute__(self, name):
            read.append(name)
            raise LookupError(name)

    value = OwnModule()
    expected = text(f"{__name__}.test_the_values_own_attributes_are_never_read.<locals>.OwnModule", 127)
    read.clear()
    assert dump(value) == expected
    # isinstance asked for __class__ on the way; the fallback itself asked for nothing.
    assert set(read) == {"__class__"}
    assert oracle(value) == expected


def test_query_free_repr_failure_chains_to_the_first_error(monkeypatch):
    class Model:
        def __repr__(self):
            raise serialize.DatabaseAccessBlocked()

    def failing(value):
        raise LookupError("query-free")

    monkeypatch.setattr(serialize, "_query_free_repr", failing)
    with pytest.raises(LookupError) as info:
        dump(Model())
    assert isinstance(info.value.__context__, serialize.DatabaseAccessBlocked)


def test_missing_database_access_blocked_global(monkeypatch):
    monkeypatch.delattr(serialize, "DatabaseAccessBlocked")
    with pytest.raises(NameError, match="^name 'DatabaseAccessBlocked' is not defined$") as info:
        dump(RaisingRepr(Boom("first")))
    assert isinstance(info.value.__context__, Boom)


def test_surrogates_in_the_names_are_escaped():
    cls = type("Q", (RaisingRepr,), {"__module__": "mod\ud800"})
    cls.__qualname__ = "Q\udc80"
    assert dump(cls(Boom())) == msgpack.packb(msgpack.ExtType(127, b"mod\\ud800.Q\\udc80"))


def test_handled_exception_is_kept_and_offered_as_context(monkeypatch):
    seen = []

    class Spy:
        def __repr__(self):
            raise serialize.DatabaseAccessBlocked("repr")

    def query_free(value):
        seen.append(sys.exception())
        return "spied"

    monkeypatch.setattr(serialize, "_query_free_repr", query_free)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert dump(Spy()) == text("spied")
        assert sys.exception() is outer
    assert isinstance(seen[0], serialize.DatabaseAccessBlocked)


def test_repr_returning_lone_surrogate_falls_back_after_the_careful_pass():
    class Sur:
        def __repr__(self):
            return "\ud800"

    assert dump([Sur()]) == b"\x91" + text(f"{__name__}.test_repr_returning_lone_surrogate_falls_back_after_the_careful_pass.<locals>.Sur", 127)


# Recording calls whose arguments resist every attribute read: the event is recorded all the same,
# on both front ends, and the value is written as its type's module and qualified name.

class Referent:
    def method(self):
        pass


def dead_proxy(callable_=False):
    target = Referent() if not callable_ else (lambda: None)
    proxy = weakref.proxy(target)
    del target
    return proxy


class AttributesRaise:
    def __getattribute__(self, name):
        raise RuntimeError(f"no {name}")


class ClassRaises:
    @property
    def __class__(self):
        raise RuntimeError("no class")

    def __repr__(self):
        raise RuntimeError("no repr")


class HostileMeta(type):
    def __getattribute__(cls, name):
        raise RuntimeError(f"no {name} on the class")


class HostileModuleText(str):
    def __format__(self, spec):
        raise RuntimeError("no format")

    def __str__(self):
        raise RuntimeError("no str")

    def __add__(self, other):
        raise RuntimeError("no add")

    def __radd__(self, other):
        raise RuntimeError("no radd")


def raising_repr_class(name, module, meta=type):
    """A class whose instances' repr raises, with `module` as its __module__."""
    return meta(name, (), {"__repr__": RaisingRepr.__repr__, "__module__": module,
                           "__init__": lambda self: setattr(self, "exc", Boom())})


def modless_class():
    """A class made where the globals have no __name__: it has no __module__ entry."""
    scope = {"repr": RaisingRepr.__repr__, "init": lambda self: setattr(self, "exc", Boom())}
    exec("Modless = type('Modless', (), {'__repr__': repr, '__init__': init})", scope)
    assert "__module__" not in scope["Modless"].__dict__
    return scope["Modless"]


# (name, make the value, its fallback text, whether the lightweight form fails too: reading the
# value's attributes does, a raising repr does not, since that form calls no repr)
HOSTILE_ARGUMENTS = [
    ("dead proxy", lambda: dead_proxy(), "weakref.ProxyType", True),
    ("dead callable proxy", lambda: dead_proxy(callable_=True), "weakref.CallableProxyType", True),
    ("dead proxy in a list", lambda: [dead_proxy()], "weakref.ProxyType", True),
    ("dead proxy in a tuple", lambda: (dead_proxy(),), "weakref.ProxyType", True),
    ("every attribute raises", AttributesRaise, f"{__name__}.AttributesRaise", True),
    ("__class__ raises", ClassRaises, f"{__name__}.ClassRaises", True),
    ("class without a module", lambda: modless_class()(), "Modless", False),
    ("module not a str", lambda: raising_repr_class("NumMod", 42)(), "NumMod", False),
    ("module a hostile str", lambda: raising_repr_class("OddMod", HostileModuleText("odd"))(), "odd.OddMod", False),
    ("metaclass hides the class's attributes",
     lambda: raising_repr_class("MetaHidden", "m", HostileMeta)(), "m.MetaHidden", True),
]


def inner(value):
    """The value, or the one item of the list or tuple holding it."""
    if type(value) in (list, tuple):
        (value,) = value
    return value


def inner_recorded(recorded):
    """The recorded value, or the one item of the list or tuple (extension 6) it was."""
    if isinstance(recorded, list):
        (recorded,) = recorded
    elif recorded[0] == 6:
        (recorded,) = profiler_support.decode(recorded[1])
    return recorded


def take_hostile(value, k):
    return k


def call_hostile(value):
    for k in range(3):
        take_hostile(value, k)


@pytest.mark.parametrize("lightweight", [False, True], ids=["repr", "lightweight"])
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize("make, fallback, lightweight_fails", [row[1:] for row in HOSTILE_ARGUMENTS],
                         ids=[row[0] for row in HOSTILE_ARGUMENTS])
def test_calls_with_hostile_arguments_are_all_recorded(make, fallback, lightweight_fails, front_end, lightweight,
                                                        db_path, caplog):
    value = make()
    config = {"lightweight_repr": lightweight}
    with caplog.at_level(logging.WARNING, logger="tarn"):
        if front_end == "monitor":
            monitor = monitoring.start(db_path, config)
            try:
                call_hostile(value)
            finally:
                monitoring.stop(monitor, save=False)
            raws = [raw for frames in read_container(monitor.build_trace()).thread_frames().values()
                    for raw in frames]
            records = [r for r in map(profiler_support.decode, raws) if r.get("co_name") == "take_hostile"]
        else:
            _, raws = profiler_support.record(db_path, call_hostile, value, config=config)
            records = profiler_support.named(raws, "take_hostile")
    assert caplog.records == []
    assert [(r["event"], r["locals"]["k"]) for r in records] == [
        (event, k) for k in range(3) for event in ("call", "return")]
    if lightweight and not lightweight_fails:
        held = inner(value)
        expected = (0, f"<{type(held).__qualname__} object {id(held)}>".encode())
    else:
        expected = (127, fallback.encode())
    assert [inner_recorded(r["locals"]["value"]) for r in records] == [expected] * 6
    # The Python serializer writes the same bytes.
    assert dump(value, lightweight_repr=lightweight) == oracle(value, lightweight_repr=lightweight)
