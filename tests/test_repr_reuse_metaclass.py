"""Classes whose metaclass is not `type`: a repr that reads a class's name through its metaclass is
served when the metaclass reads names as `type` does (abstract base classes, metaclasses that only
add methods or hook class creation and calls), refused when it meddles with attribute access or
shadows the names, and never served after a metaclass or a class's metaclass changed."""

import abc
import dataclasses
import fractions

import pytest

from repr_support import confirm, events, settle


def served(handle, obj, repr_stats, reprs=8):
    """Reprs `obj` `reprs` times (each the real text), once its code was classified; returns the
    hits and the refusal reasons."""
    settle(handle, obj)
    repr_stats(reset=True)
    for _ in range(reprs):
        assert handle.repr(obj) == repr(obj)
    stats = repr_stats()
    return stats["hits"], stats["uncertifiable_reasons"]


def named(meta):
    """A class of metaclass `meta` whose repr reads `type(self).__name__`, and a dataclass of it
    (whose repr reads `self.__class__.__qualname__`)."""

    class Named(metaclass=meta):
        def __init__(self, x):
            self.x = x

        def __repr__(self):
            return f"{type(self).__name__}({self.x!r})"

    @dataclasses.dataclass
    class Record(metaclass=meta):
        x: int
        label: str

    return Named(10**6), Record(7, "seven")


class Plain(type):
    pass


class Calls(type):
    def __call__(cls, *args, **kwargs):
        return super().__call__(*args, **kwargs)


class Creates(type):
    def __new__(mcls, name, bases, namespace, **kwargs):
        return super().__new__(mcls, name, bases, namespace, **kwargs)

    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)

    def describe(cls):
        return cls.__name__


class Abstract(abc.ABCMeta):
    pass


class Gets(type):
    def __getattribute__(cls, name):
        return type.__getattribute__(cls, name)


class Falls(type):
    def __getattr__(cls, name):
        raise AttributeError(name)


class Sets(type):
    def __setattr__(cls, name, value):
        type.__setattr__(cls, name, value)


class Deletes(type):
    def __delattr__(cls, name):
        type.__delattr__(cls, name)


class Renames(type):
    __name__ = property(lambda cls: "Renamed")


class NamedMixin:
    __qualname__ = "NamedMixin"  # a class body's own __qualname__ is the class's, not an attribute
    __name__ = "Mixed"


class Mixes(NamedMixin, type):
    pass


@pytest.mark.parametrize("meta", [abc.ABCMeta, Abstract, Plain, Calls, Creates], ids=lambda m: m.__name__)
def test_a_metaclass_that_reads_names_as_type_does_is_served(handle, repr_stats, meta):
    for obj in named(meta):
        hits, reasons = served(handle, obj, repr_stats)
        assert hits >= 4 and reasons == {}


@pytest.mark.parametrize("meta", [Gets, Falls, Sets, Deletes, Renames, Mixes], ids=lambda m: m.__name__)
def test_a_metaclass_that_meddles_with_names_is_refused(handle, repr_stats, meta):
    for obj, name in zip(named(meta), ("Named", "Record")):
        hits, reasons = served(handle, obj, repr_stats)
        assert hits == 0 and list(reasons) == [f"{name}: metaclass"]


def test_fractions_are_served(handle, repr_stats):
    value = fractions.Fraction(3, 4)
    assert type(fractions.Fraction) is abc.ABCMeta
    hits, reasons = served(handle, value, repr_stats)
    assert hits >= 4 and reasons == {}
    assert handle.repr(fractions.Fraction(-7, 2)) == "Fraction(-7, 2)"


def test_an_abstract_dataclass_is_served(handle, repr_stats):
    @dataclasses.dataclass
    class Shape(abc.ABC):
        sides: int
        name: str

        @abc.abstractmethod
        def area(self):
            ...

    @dataclasses.dataclass
    class Square(Shape):
        def area(self):
            return 1

    hits, reasons = served(handle, Square(4, "square"), repr_stats)
    assert hits >= 4 and reasons == {}


def test_a_metaclass_changed_later_is_never_served_stale(handle, repr_stats):
    class Later(type):
        pass

    obj, record = named(Later)
    confirm(handle, obj)
    confirm(handle, record)
    repr_stats(reset=True)
    assert handle.repr(obj) == repr(obj) and handle.repr(record) == repr(record)
    assert events(repr_stats()) == {"python_reprs": 2, "hits": 2}

    def renaming(cls, name):
        if name in ("__name__", "__qualname__"):
            return "Renamed"
        return type.__getattribute__(cls, name)

    Later.__getattribute__ = renaming
    repr_stats(reset=True)
    assert handle.repr(obj) == "Renamed(1000000)" and handle.repr(record) == "Renamed(x=7, label='seven')"
    assert repr_stats()["hits"] == 0
    hits, reasons = served(handle, obj, repr_stats)
    assert hits == 0 and list(reasons) == ["Named: metaclass"]
    del Later.__getattribute__
    assert confirm(handle, obj) == "Named(1000000)" and handle.repr(obj) == "Named(1000000)"


def test_a_class_given_another_metaclass_is_never_served_stale(handle, repr_stats):
    class Before(type):
        pass

    class After(type):
        def __getattribute__(cls, name):
            return "Moved" if name == "__name__" else type.__getattribute__(cls, name)

    obj, _ = named(Before)
    confirm(handle, obj)
    assert handle.repr(obj) == "Named(1000000)"
    type(obj).__class__ = After
    repr_stats(reset=True)
    assert handle.repr(obj) == "Moved(1000000)" == repr(obj)
    assert repr_stats()["hits"] == 0


def test_a_metaclass_base_changed_later_is_never_served_stale(handle, repr_stats):
    class Base(type):
        pass

    class Derived(Base):
        pass

    obj, _ = named(Derived)
    confirm(handle, obj)
    Base.__getattribute__ = lambda cls, name: "Based" if name == "__name__" else type.__getattribute__(cls, name)
    repr_stats(reset=True)
    assert handle.repr(obj) == "Based(1000000)" == repr(obj)
    assert repr_stats()["hits"] == 0
