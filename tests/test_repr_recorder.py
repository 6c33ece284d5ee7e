"""The recorder and the recipe interpreter: what a recording guards, where it stops, and the fixed
reason of every refusal. Recipes of third-party idioms are exercised on lookalike classes, which
the classifier certifies by their shape."""

import collections
import dataclasses
import gc

import pytest

import repr_lookalikes as lk
import repr_overrides
from repr_support import (DICT_ITEMS, EQUALS, EXACT_TYPE, FLOAT_BITS, LIST_ITEMS, VERSION_TAG, WORD, confirm, events, served_fresh,
                          settle)


def recorded(handle, obj):
    settle(handle, obj)
    return handle.record(obj)


class Shown:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Shown({self.value!r})"


class Str:
    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return f"Str({self.value})"


def nested_lists(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


# ---- what a recording guards ----

def test_immortal_values_add_no_guard(handle):
    plain = recorded(handle, Shown(True))["guards"]
    for value in (False, None, 7, (), "", 1.0 == 1.0):
        assert recorded(handle, Shown(value))["guards"] == plain
    assert recorded(handle, Shown(10**6))["guards"] == plain + [EXACT_TYPE, EQUALS]
    assert recorded(handle, Shown(float("2.5")))["guards"] == plain + [EXACT_TYPE, FLOAT_BITS]


def test_ints_up_to_2000_bits_are_guarded_longer_ones_refused(handle):
    assert handle.record(2**1999) == {"outcome": "ok", "reason": "", "guards": [EXACT_TYPE, EQUALS], "reach": 1,
                                      "words": handle.record(2**1999)["words"], "frames": 0}
    assert handle.record(-(2**2000))["reason"] == "huge int"
    assert recorded(handle, Str(2**2000))["reason"] == "huge int"


def test_an_object_reached_twice_is_followed_once(handle, repr_stats):
    shared = {"k": [1.5]}
    result = handle.record([shared, shared, shared["k"]])
    assert result["outcome"] == "ok"
    assert result["guards"].count(DICT_ITEMS) == 1 and result["guards"].count(LIST_ITEMS) == 2
    assert result["guards"].count(FLOAT_BITS) == 1
    assert repr_stats()["snapshot_dicts"] == 1


def test_nesting_stops_at_level_41(handle):
    assert handle.record(nested_lists(40))["reach"] == 40
    assert handle.record(nested_lists(41)) | {"guards": [], "words": 0} == {
        "outcome": "refused", "reason": "graph too deep", "guards": [], "reach": 41, "words": 0, "frames": 0}
    # The object takes level 1 and its certified repr level 2.
    assert recorded(handle, Shown(nested_lists(38)))["reach"] == 40
    assert recorded(handle, Shown(nested_lists(39)))["reason"] == "graph too deep"


def test_a_recording_keeps_at_most_65536_guards(handle):
    def floats(n):
        return [float(i) + 0.5 for i in range(n)]  # two guards each, beside the list's two

    assert len(handle.record(floats(32767))["guards"]) == 65536
    assert handle.record(floats(32768))["reason"] == "graph too large"


def test_code_waiting_for_the_classifier_queues_once_and_records_nothing(handle, repr_stats):
    class Fresh:
        def __repr__(self):
            return "".join(["fre", "sh"])

    obj = Fresh()
    result = handle.record(obj)
    assert (result["outcome"], result["guards"], handle.cache()["audit_queue"]) == ("audit_pending", [WORD, VERSION_TAG, WORD, WORD], 1)
    assert handle.repr(obj) == "fresh"  # the drain classifies it: uncertifiable
    assert handle.cache()["audit_queue"] == 0
    assert handle.record(obj)["reason"] == "uncertified code"


# ---- refusals ----

class WithDeque:
    def __init__(self):
        self.items = collections.deque([1])

    def __repr__(self):
        return f"WithDeque({self.items!r})"


class CustomClass:
    @property
    def __class__(self):
        return int

    def __repr__(self):
        return f"{self.__class__.__name__}()"


class TypeName:
    @property
    def __class__(self):
        return int

    def __repr__(self):
        return f"{type(self).__name__}()"


class NameAttribute:
    def __repr__(self):
        return f"{type(self).__name__.lower}"


class Slotted:
    __slots__ = ("x",)

    def __repr__(self):
        return f"Slotted({self.x!r})"


class PropertyLike(property):
    def __repr__(self):
        return f"PropertyLike({self.fget!r})"


class MissingAttr:
    def __repr__(self):
        return f"MissingAttr({self.nowhere!r})"


class Method:
    @classmethod
    def helper(cls):
        return cls

    def __repr__(self):
        return f"Method({self.helper!r})"


class ClassStr:
    def __repr__(self):
        return f"ClassStr({self.__class__})"


Percent = type("Percent", (tuple,), {"__repr__": lk.tuple_format("(%s)")})
PercentSign = type("PercentSign", (tuple,), {"__repr__": lk.tuple_format("(%r %% %r)")})


def non_str_class_key():
    class Keyed:
        def __repr__(self):
            return "Keyed()"

    gc.get_referents(Keyed.__dict__)[0][1] = "int key"
    return Keyed()


def shadowed_get_all():
    ctx = lk.Context({"a": 1}, {}, "ctx")
    ctx.get_all = lambda: {}
    return ctx


def self_guarded():
    g = lk.Guarded(None)
    g.label = g
    return g


def text_in_parts():
    text = lk.Text("a")
    text._text.append("b")
    return text


def style_with_meta(meta):
    style = lk.Style(color="red")
    style._meta = meta
    return style


REFUSALS = [
    ("C repr", lambda: collections.deque([1])),
    ("C repr", WithDeque),
    ("class dict with non-str keys", non_str_class_key),
    ("custom __class__", CustomClass),
    ("attribute of a str", NameAttribute),
    ("unset slot", Slotted),
    ("missing attribute", MissingAttr),
    ("attribute is a method or other descriptor", Method),
    ("str of a non-builtin", lambda: Str([1])),
    ("str of a type", ClassStr),
    ("format", lambda: Percent((1,))),
    ("shared recursion guard", self_guarded),
    ("method shadowed by instance attribute", shadowed_get_all),
    ("non-str context key", lambda: lk.Context({1: 2}, {"a": 1}, "ctx")),
    ("context dicts", lambda: lk.Context(collections.OrderedDict(), {}, "ctx")),
    ("text parts not joined", text_in_parts),
    ("style meta", lambda: style_with_meta(b"m")),
]


@pytest.mark.parametrize("reason, make", REFUSALS, ids=[f"{r}-{i}" for i, (r, _) in enumerate(REFUSALS)])
def test_refusals_name_their_reason(handle, reason, make):
    settle(handle, make())
    result = handle.record(make())  # one that no real repr has touched
    assert (result["outcome"], result["reason"]) == ("refused", reason)


ACCEPTED = [
    lambda: Str(True), lambda: Str(None), lambda: Str(1.5), lambda: Str(2**1999), lambda: Str("text"),
    TypeName, lambda: PercentSign((1, "b")), lambda: lk.Context({1: 2}, {}, "ctx"),
    lambda: lk.Context({}, {"a": [1]}, "ctx"), lambda: lk.Context({"a": 1}, {"a": 2, "b": 3}, lk.Named("n")),
    lambda: lk.Named(("n", 1)), lambda: lk.Style(color="red", bold=True, dim=False, link="https://x"),
    lambda: lk.Style(), lambda: style_with_meta(b""), lambda: lk.Color("red", 1, 9, None),
    lambda: lk.Color("rgb", 2, None, (1, 2, 3)), lambda: lk.Member(2.5), lambda: lk.Text("plain"),
    lambda: lk.Guarded([1, lk.Guarded("inner")]), lambda: PropertyLike.__new__(PropertyLike),
    lambda: collections.namedtuple("Pair", "a b")(1, Shown(2)),
]


@pytest.mark.parametrize("make", ACCEPTED)
def test_recipes_record_then_serve_the_real_text(handle, repr_stats, make):
    obj = make()
    text = confirm(handle, obj)
    assert text == repr(obj)
    repr_stats(reset=True)
    assert handle.repr(obj) == repr(obj)
    assert events(repr_stats()) == {"python_reprs": 1, "hits": 1}


def test_a_str_field_changing_type_deopts(handle):
    obj = Str(True)
    confirm(handle, obj)
    obj.value = [1]
    assert handle.repr(obj) == "Str([1])" and handle.entry(obj) is None


@pytest.mark.parametrize("change", [
    lambda s: setattr(s, "_attributes", s._attributes ^ 1),  # bold flips
    lambda s: setattr(s, "_set_attributes", s._set_attributes | 4),  # italic becomes set
    lambda s: setattr(s, "_color", "blue"),
    lambda s: setattr(lk.Style.__rich_repr__, "angular", True),
])
def test_style_changes_are_seen(handle, change):
    style = lk.Style(color="red", bold=True)
    confirm(handle, style)
    try:
        change(style)
        assert served_fresh(handle, style)
    finally:
        vars(lk.Style.__rich_repr__).pop("angular", None)


def test_rich_repr_angular_must_be_a_bool(handle):
    style = lk.Style(color="red")
    try:
        lk.Style.__rich_repr__.angular = True
        assert confirm(handle, style) == repr(style) == "<Style color='red'>"
        lk.Style.__rich_repr__.angular = 1
        assert recorded(handle, style)["reason"] == "angular"
    finally:
        del lk.Style.__rich_repr__.angular


@pytest.mark.parametrize("make, change", [
    (lambda: lk.Text("a"), lambda t: t._text.__setitem__(0, "b")),
    (lambda: lk.Member(1), lambda m: setattr(m, "_value_", 2)),
    (lambda: lk.Context({"a": 1}, {"b": 2}, "c"), lambda c: c.vars.update(a=3)),
    (lambda: lk.Context({"a": 1}, {}, "c"), lambda c: c.vars.update(b=3)),
    (lambda: lk.Named("n"), lambda n: setattr(n, "name", "m")),
    (lambda: lk.Guarded("g"), lambda g: setattr(g, "label", "h")),
])
def test_lookalike_changes_are_seen(handle, make, change):
    obj = make()
    confirm(handle, obj)
    change(obj)
    assert served_fresh(handle, obj)


def test_a_recursion_guard_in_use_refuses(handle):
    inner = lk.Guarded("inner")
    settle(handle, inner)
    seen = []

    class Probe:
        def __repr__(self):
            seen.append(handle.record(inner)["reason"])
            return "probe"

    assert repr(lk.Guarded(Probe())) == "Guarded(probe)"
    assert seen == ["recursive repr in progress"]


def test_a_function_certified_as_something_else_is_not_a_repr(handle):
    class Getter:
        def __repr__(self):
            return self.x

    repr_overrides.OVERRIDES[Getter.__repr__.__code__] = (4, "x")
    assert recorded(handle, Getter())["reason"] == "not a repr"


def test_recipe_globals_must_be_the_builtins(handle):
    namespace = {}
    exec("class Typed:\n    def __repr__(self):\n        return f'{type(self).__name__}()'\n", namespace)
    obj = namespace["Typed"]()
    confirm(handle, obj)
    namespace["type"] = lambda o: int  # the module rebinds the global
    assert handle.repr(obj) == "int()" and handle.entry(obj) is None
    assert recorded(handle, obj)["reason"] == "global rebound"


def test_dataclass_and_named_tuple_fields(handle):
    Point = collections.namedtuple("Point", "x y")

    @dataclasses.dataclass
    class Box:
        corner: Point
        tags: set
        data: bytes = b"\x00"

    box = Box(Point(1, -2.0), {"a"}, b"xyz")
    assert confirm(handle, box) == repr(box)
    box.tags.add("b")
    assert served_fresh(handle, box)


def test_refusals_are_counted_by_type_and_reason(handle, repr_stats):
    inner = lk.Guarded("inner")

    class Probe:
        def __repr__(self):
            return handle.repr(inner)

    def angular_style():
        lk.Style.__rich_repr__.angular = 1
        return lk.Style(color="red")

    cases = [(Percent((1,)), "format"), (shadowed_get_all(), "method shadowed by instance attribute"),
             (Slotted(), "unset slot"), (Shown(nested_lists(39)), "graph too deep"), (WithDeque(), "C repr")]
    try:
        cases.append((angular_style(), "angular"))
        for obj, _ in cases:
            settle(handle, obj)
        # The class's code is classified through another object: settling may repr the object it
        # settles, and `inner` must be seen exactly once, so that its next repr is recorded.
        settle(handle, lk.Guarded("classified"))
        handle.repr(inner)
        assert handle.entry(inner) is None
        repr_stats(reset=True)
        for obj, _ in cases:
            for _ in range(2):  # seen, then recorded
                try:
                    assert handle.repr(obj) == repr(obj)
                except AttributeError:
                    assert isinstance(obj, Slotted)
        assert repr(lk.Guarded(Probe())) == "Guarded(Guarded('inner'))"
    finally:
        vars(lk.Style.__rich_repr__).pop("angular", None)
    cases.append((inner, "recursive repr in progress"))
    reasons = repr_stats()["uncertifiable_reasons"]
    # An object whose repr raised is never recorded: the unset slot is not reached by a recording.
    assert reasons == {f"{type(obj).__name__}: {reason}": 1 for obj, reason in cases if type(obj) is not Slotted}
    assert recorded(handle, Slotted())["reason"] == "unset slot"
