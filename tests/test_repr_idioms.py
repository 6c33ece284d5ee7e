"""Every repr idiom the native recipes serve, certified by the classifier itself (no test table):
for each, every kind of change its guards watch. After each change the object is brought back to
a confirmed entry: every text handed out, before, on and after the change, is the real repr's, and
the last one is served from the cache."""

import collections
import dataclasses

import pytest

import repr_lookalikes as lk
from repr_support import confirm, events, settle


def served_through_changes(handle, repr_stats, obj, changes):
    """Serves `obj` from its entry, changes it, and checks every text handed out; a change that
    leaves it certifiable is followed by a new entry serving the new text."""
    for change in changes:
        if handle.record(obj)["outcome"] == "ok":
            confirm(handle, obj)
            repr_stats(reset=True)
            assert handle.repr(obj) == repr(obj) and events(repr_stats(reset=True)).get("hits") == 1
        change(obj)
        for _ in range(4):
            assert handle.repr(obj) == repr(obj), change
        if handle.record(obj)["outcome"] == "ok":
            assert confirm(handle, obj) == repr(obj)
            repr_stats(reset=True)
            assert handle.repr(obj) == repr(obj) and events(repr_stats()).get("hits") == 1, change


def rebinding(module, name, value):
    """A change of a global of `module` (the next change puts it back)."""
    def change(obj):
        setattr(module, name, value)
    return change


def restoring(module, name):
    def change(obj):
        delattr(module, name)
    return change


class Token:
    """A parser's token: class name, a shortened value through a method, a property made of fields,
    and a format spec."""

    def __init__(self, kind, value, line, col, width):
        self.kind = kind
        self.value = value
        self.line = line
        self.col = col
        self.width = width

    def short(self):
        return self.value[:12]

    @property
    def where(self):
        return f"{self.line}:{self.col}"

    def __repr__(self):
        return f"<{type(self).__name__} {self.kind!s} {self.short()!r} at {self.where} {self.width:>6.2f}>"


class Keyword(Token):
    pass


class Quoted:
    """A value class shown through `__class__` and a slice of a field."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.__class__.__name__ + "(" + self.text[1:-1] + ")"


def other_short(self):
    return self.value[:3]


VALUE_GETTER = lk.Member.__dict__["value"].fget


@dataclasses.dataclass
class Order:
    """A dataclass: the generated repr under the standard recursion guard."""

    id: int
    lines: list
    note: str = ""


Pair = collections.namedtuple("Pair", "left right")
PAIR_FORMAT = Pair.__repr__.__closure__[0].cell_contents


class Labelled:
    """A plain property getter read by an f-string repr."""

    def __init__(self, label):
        self._label = label

    @property
    def label(self):
        return self._label

    def __repr__(self):
        return f"Labelled({self.label!r})"


def set_cell(function, value):
    def change(obj):
        function.__closure__[0].cell_contents = value
    return change


IDIOMS = {
    "fields": (lambda: Keyword("name", "a_long_identifier", 3, 14, 1.5), [
        lambda t: setattr(t, "value", "shorter"),
        lambda t: setattr(t, "kind", "op"),
        lambda t: setattr(t, "line", 4),  # read through the property
        lambda t: setattr(t, "width", 12.25),  # shown with a format spec
        lambda t: setattr(Keyword, "short", other_short),  # the method, on the class
        lambda t: delattr(Keyword, "short"),
        lambda t: setattr(t, "short", lambda: "shadowed"),  # an instance attribute hides the method
        lambda t: delattr(t, "short"),
        lambda t: setattr(Keyword, "__name__", "Reserved"),
    ]),
    "class name and slice": (lambda: Quoted("'quoted'"), [
        lambda q: setattr(q, "text", "[bracketed]"),
        lambda q: setattr(type(q), "__name__", "Renamed"),
    ]),
    "template context": (lambda: type("Ctx", (lk.Context,), {})({"a": 1}, {"b": 2}, "page"), [
        lambda c: c.vars.update(a=3),
        lambda c: c.vars.update(new=4),
        lambda c: c.parent.update(b=5),
        lambda c: setattr(c, "name", "other"),
        lambda c: setattr(c, "vars", {}),  # get_all answers the parent alone
        lambda c: setattr(c, "parent", {}),  # and then the vars alone
        lambda c: setattr(c, "vars", {"z": 0}),
        rebinding(lk, "dict", lambda *args, **kwargs: {"rebound": True}),
        restoring(lk, "dict"),
        lambda c: setattr(type(c), "get_all", lambda self: {"own": 1}),
        lambda c: delattr(type(c), "get_all"),
        lambda c: setattr(type(c), "__name__", "Renamed"),
    ]),
    "named thing": (lambda: type("Nm", (lk.Named,), {})("first"), [
        lambda n: setattr(n, "name", "second"),
        lambda n: setattr(n, "name", 12),
        rebinding(lk, "repr", lambda value: "<rebound>"),
        restoring(lk, "repr"),
        lambda n: setattr(type(n), "__name__", "Renamed"),
    ]),
    "style": (lambda: type("St", (lk.Style,), {"__slots__": ()})(color="red", bold=True, link="x"), [
        lambda s: setattr(s, "_color", "blue"),
        lambda s: setattr(s, "_bgcolor", "white"),
        lambda s: setattr(s, "_link", None),
        lambda s: setattr(s, "_attributes", s._attributes ^ 1),  # bold, on and off
        lambda s: setattr(s, "_set_attributes", s._set_attributes | 4),  # italic set
        lambda s: setattr(s, "_attributes", s._attributes | 4),
        lambda s: setattr(s, "_meta", b""),
        lambda s: setattr(s, "_meta", None),
        lambda s: setattr(lk.Style.__dict__["italic"], "bit", 8),  # the descriptor's bit
        lambda s: setattr(lk.Style.__dict__["italic"], "bit", 4),
        lambda s: setattr(lk.Style.__rich_repr__, "angular", True),
        lambda s: delattr(lk.Style.__rich_repr__, "angular"),
        lambda s: setattr(type(s), "__name__", "Renamed"),
    ]),
    "colour": (lambda: type("Cl", (lk.Color,), {})("red", 1, 9, (255, 0, 0)), [
        lambda c: setattr(lk.Color.__rich_repr__, "angular", True),
        lambda c: delattr(lk.Color.__rich_repr__, "angular"),
        rebinding(lk, "len", lambda value: 1),
        restoring(lk, "len"),
        lambda c: setattr(type(c), "__name__", "Renamed"),
    ]),
    "enum property": (lambda: type("Mb", (lk.Member,), {})(1), [
        lambda m: setattr(m, "_value_", 2),
        lambda m: setattr(m, "_value_", "text"),
        lambda m: setattr(lk.Member.__dict__["value"], "fget", lambda self: self._value_ * 2),
        lambda m: setattr(lk.Member.__dict__["value"], "fget", VALUE_GETTER),
        lambda m: setattr(type(m), "__repr__", lambda self: f"Other({self.value!r})"),
    ]),
    "text parts": (lambda: lk.Text("plain"), [
        lambda t: t._text.__setitem__(0, "changed"),
        lambda t: setattr(t, "_text", ["replaced"]),
        lambda t: t._text.append(" and more"),  # two parts: the getter joins them
    ]),
    "dataclass": (lambda: Order(7, [1, 2]), [
        lambda o: setattr(o, "id", 8),
        lambda o: setattr(o, "id", "eight"),  # another type
        lambda o: o.lines.append(3),
        lambda o: setattr(o, "note", "rush"),
        lambda o: setattr(o, "lines", Order(1, [])),  # a nested dataclass
        lambda o: setattr(o.lines, "note", "inner"),
        lambda o: setattr(Order, "__qualname__", "Renamed"),
        lambda o: setattr(Order, "__qualname__", "Order"),
    ]),
    "named tuple": (lambda: type("Pr", (Pair,), {"__slots__": ()})([1], "b"), [
        lambda p: p.left.append(2),  # a mutable item
        lambda p: p.left.clear(),
        set_cell(Pair.__repr__, "<left=%r; right=%r>"),  # the format the repr closes over
        set_cell(Pair.__repr__, PAIR_FORMAT),
        lambda p: setattr(type(p), "__name__", "Renamed"),
    ]),
    "property getter": (lambda: type("Lb", (Labelled,), {})("first"), [
        lambda l: setattr(l, "_label", "second"),
        lambda l: setattr(l, "_label", 3),
        lambda l: setattr(type(l), "label", property(lambda self: "other")),
        lambda l: delattr(type(l), "label"),  # back to the base class's getter
        lambda l: setattr(type(l), "label", "a class attribute"),
    ]),
    "recursion guard": (lambda: type("Gd", (lk.Guarded,), {})("label"), [
        lambda g: setattr(g, "label", "other"),
        lambda g: setattr(g, "label", lk.Guarded("inner")),
        lambda g: setattr(type(g), "__name__", "Renamed"),
    ]),
}


@pytest.mark.parametrize("idiom", list(IDIOMS))
def test_a_certified_idiom_is_served_as_the_real_repr_through_every_change(tt, handle, repr_stats, idiom):
    make, changes = IDIOMS[idiom]
    try:
        obj = make()
        settle(handle, obj)
        assert handle.record(obj)["outcome"] == "ok", handle.record(obj)
        served_through_changes(handle, repr_stats, obj, changes)
    finally:
        for name in ("dict", "repr", "len"):
            vars(lk).pop(name, None)
        for function in (lk.Style.__rich_repr__, lk.Color.__rich_repr__):
            vars(function).pop("angular", None)
        vars(Keyword).get("short") and delattr(Keyword, "short")
        lk.Style.__dict__["italic"].bit = 4
        lk.Member.__dict__["value"].fget = VALUE_GETTER
        Order.__qualname__ = "Order"
        Pair.__repr__.__closure__[0].cell_contents = PAIR_FORMAT


@pytest.mark.parametrize("idiom", list(IDIOMS))
def test_a_recording_counts_the_frames_its_real_repr_starts(tt, handle, idiom):
    # What a recording expects is what the interpreter counts while the real repr runs: an object
    # shown twice starts its frames twice.
    obj = IDIOMS[idiom][0]()
    settle(handle, obj)
    for shown in (obj, [obj, 1, obj]):
        recorded, watched = handle.record(shown), tt.repr_watched(shown)
        assert recorded["outcome"] == "ok" and watched["open"] and not watched["others"]
        assert recorded["frames"] == watched["frames"] > 0
    assert handle.record([obj, obj])["frames"] == 2 * handle.record(obj)["frames"]
