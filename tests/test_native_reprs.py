import abc
import math
import random
import struct
import types

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _encoding import decode, dump, oracle, text

import _tarn_testing as testing


class Plain:
    def method(self):
        pass


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class Abstract(abc.ABC):
    pass


# A class made where the globals have no __name__ gets no __module__ entry.
_scope = {}
exec("NoModule = type('NoModule', (), {})", _scope)
NoModule = _scope["NoModule"]
assert "__module__" not in NoModule.__dict__
InBuiltins = type("InBuiltins", (), {"__module__": "builtins"})


def outer():
    def inner():
        pass

    return inner


class CallableFunc:
    """Stands in for a function without __qualname__ or __name__."""

    def __call__(self, *args):
        pass

    def __getattr__(self, name):
        raise AttributeError(name)

    def __repr__(self):
        return "CallableFunc()"


class SelfRepr:
    def __repr__(self):
        return "custom self"

    def m(self):
        pass


VALUES = {
    "object": object(),
    "instance": Plain(),
    "nested-class-instance": outer,
    "no-module-instance": NoModule(),
    "builtins-module-instance": InBuiltins(),
    "class": Plain,
    "builtin-class": int,
    "dotted-builtin-class": types.SimpleNamespace,
    "metaclass-class": WithMeta,
    "abc-class": Abstract,
    "no-module-class": NoModule,
    "function": outer,
    "inner-function": outer(),
    "lambda": lambda: None,
    "builtin-function": len,
    "builtin-method": [].append,
    "builtin-method-dotted-type": types.SimpleNamespace().__reduce__ if False else {}.get,
    "bound-method": Plain().method,
    "bound-method-custom-self": SelfRepr().m,
    "bound-method-of-class": Plain.__init_subclass__,
    "bound-method-no-name": types.MethodType(CallableFunc(), Plain()),
    "module": types,
}


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
def test_native_repr_is_byte_for_byte_repr(value):
    assert dump(value) == msgpack.packb(msgpack.ExtType(0, repr(value).encode()))


@pytest.mark.parametrize("value", VALUES.values(), ids=VALUES.keys())
def test_lightweight_form(value):
    assert dump(value, lightweight_repr=True) == text(f"<{value.__class__.__qualname__} object {id(value)}>")


def test_function_with_lone_surrogate_qualname_is_formatted_by_the_interpreter():
    def f():
        pass

    f.__qualname__ = "f\udc80"
    # The text holds the surrogate, so writing it fails; the careful pass then names the type.
    assert dump(f) == text("builtins.function", 127) == oracle(f)


def test_bound_method_whose_self_repr_raises_takes_the_fallback():
    class Bad:
        def __repr__(self):
            raise LookupError("self")

        def m(self):
            pass

    # Named by its own type, not by what it forwards to its function.
    assert dump(Bad().m) == text("builtins.method", 127) == oracle(Bad().m)


def test_memo_keeps_the_first_text_of_an_object_for_the_encoders_life():
    p = Plain()

    class Switch:
        def __repr__(self):
            p.__class__ = SelfRepr
            return "switch"

    out = decode(dump([p, Switch(), p]))
    assert out[0] == out[2]
    assert out[0].data.startswith(b"<" + __name__.encode() + b".Plain object at 0x")
    p.__class__ = Plain


def _functions(n):
    # Functions' reprs go through the memo (a default object repr is written without one).
    return [(lambda: i) for i in range(n)]


def test_memo_is_capped_and_indexed():
    few = _functions(16)
    out, count, indexed = testing.encode_values([few])
    assert (count, indexed) == (16, False)
    more = _functions(1100)
    out, count, indexed = testing.encode_values([more, more[:3], more[-3:]])
    assert (count, indexed) == (1024, True)
    # Memoized and unmemoized objects give the same text.
    assert decode(out[1]) == decode(out[0])[:3]
    assert decode(out[2]) == decode(out[0])[-3:]
    assert decode(out[2])[0].data == repr(more[-3]).encode()


def _classes_sharing_a_set(count):
    """`count` classes whose name texts are kept in the same set, made one after another as a
    program makes them (their addresses differ by multiples of the class object's size)."""
    made = {}
    for i in range(4096):
        cls = type(f"Shared{i}", (), {})
        group = made.setdefault(testing.class_text_set(cls), [])
        group.append(cls)
        if len(group) == count:
            return group
    raise AssertionError("no set took three classes")


@pytest.mark.parametrize(
    ("shown", "kept"),
    [
        # Two classes shown by turns (an object and the object it holds) both stay kept.
        ([0, 1, 0, 1], [True, True]),
        ([0, 1, 1, 0], [True, True]),
        # A third class in the same set takes the place of the one kept first.
        ([0, 1, 2], [False, True, True]),
        ([0, 1, 0, 2], [False, True, True]),
        ([0, 1, 2, 0], [True, False, True]),
    ],
)
def test_classes_sharing_a_set_keep_their_texts(shown, kept):
    classes = _classes_sharing_a_set(3)
    objects = [classes[i]() for i in shown]
    answers = dict(zip(shown, testing.kept_class_texts(objects)))
    assert [answers[i] for i in sorted(answers)] == kept
    # The kept texts are the interpreter's own reprs.
    assert [decode(b).data for b in testing.encode_values(objects)[0]] == [repr(o).encode() for o in objects]


def test_repeated_object_costs_one_memo_entry():
    p = Plain()
    out, count, _ = testing.encode_values([[p] * 50, p, p.method])
    assert count == 2  # p and the bound method
    assert decode(out[2]).data == repr(p.method).encode()


def test_class_renamed_during_an_encode_changes_the_next_objects_text():
    cls = type("Renamed", (), {"__module__": "first"})
    a, b, c = cls(), cls(), cls()

    class Rename:
        def __init__(self, **attrs):
            self.attrs = attrs

        def __repr__(self):
            for k, v in self.attrs.items():
                setattr(cls, k, v)
            return "rename"

    out = decode(dump([a, Rename(__module__="second"), b, Rename(__qualname__="Other"), c]))
    assert [x.data.decode().split(" object at ")[0] for x in out[::2]] == [
        "<first.Renamed",
        "<second.Renamed",
        "<second.Other",
    ]
    assert out[4].data == repr(c).encode()


def test_class_without_a_module_renamed_during_an_encode_shows_its_new_name():
    cls = type("Declared", (), {"__module__": "builtins"})
    a, b = cls(), cls()

    class Rename:
        def __repr__(self):
            cls.__name__ = "Declared2"
            return "rename"

    out = decode(dump([a, Rename(), b]))
    assert [x.data for x in out] == [repr(a).replace("Declared2", "Declared").encode(), b"rename", repr(b).encode()]
    assert repr(b).startswith("<Declared2 object at ")


def _shown(obj):
    return obj


def _shower():
    """A `show(obj)` that records `obj` through `_shown`, and the list of its reprs when shown."""
    expected = []

    def show(obj):
        _shown(obj)
        expected.append(repr(obj))

    return show, expected


def _shown_objects(data):
    """The recorded `obj` of each call of `_shown` in a built trace, in order."""
    from tarn.container import read_container

    shown = []
    for frames in read_container(data).thread_frames().values():
        for frame in frames:
            record = msgpack.unpackb(frame, raw=False, strict_map_key=False)
            if record.get("co_name") == "_shown" and record.get("event") == "call":
                shown.append(record["locals"]["obj"])
    return shown


def test_class_changes_between_records_change_the_recorded_default_repr(db_path):
    """A class's name text is cached from record to record; every change of the class that its
    default repr shows must show in the next record, and a class made where a freed one was
    must not get the freed one's name."""
    from tarn import monitoring

    cls = type("Kept", (), {"__module__": "first"})
    builtin_named = type("Declared", (), {"__module__": "builtins"})
    show, expected = _shower()

    with monitoring.recording(db_path) as monitor:
        obj = cls()
        show(obj)
        show(obj)
        cls.__module__ = "second"
        show(obj)
        cls.__qualname__ = "Outer.Kept"
        show(obj)
        cls.__name__ = "Renamed"  # the qualname is shown, not the name
        show(obj)
        other = builtin_named()
        show(other)
        builtin_named.__name__ = "Declared2"
        show(other)
        del obj, cls
        for i in range(20):
            fresh = type(f"Fresh{i}", (), {"__module__": "third"})
            show(fresh())
            del fresh
        data = monitor.build_trace()
    assert [obj.data.decode() for obj in _shown_objects(data)] == expected
    assert expected[2].startswith("<second.Kept object at ") and expected[3].startswith("<second.Outer.Kept ")


def test_objects_shown_in_turn_keep_their_own_addresses_in_the_recorded_default_repr(db_path):
    """The address part of a default repr is cached for the objects shown last; objects shown in
    turns of one, two and three, objects of other classes and new objects at a freed one's address
    must each show their own."""
    from tarn import monitoring

    other = type("Other", (), {"__module__": "elsewhere"})
    show, expected = _shower()

    with monitoring.recording(db_path) as monitor:
        a, b, c = Shown(), Shown(), other()
        for turn in ([a], [a, b], [a, b, c], [c, b, a, a, c], [b]):
            for obj in turn * 3:
                show(obj)
        for i in range(30):  # freed each time: later ones often take an earlier one's address
            show(Shown() if i % 2 else other())
        data = monitor.build_trace()
    assert [obj.data.decode() for obj in _shown_objects(data)] == expected
    assert len(set(expected[:3])) == 1 and len(set(expected[3:9])) == 2


@pytest.mark.parametrize("count", [7, 8, 9, 12, 17])
def test_more_objects_shown_in_turn_than_addresses_kept_each_show_their_own(db_path, count):
    """Objects shown round after round, as many as the address texts kept and more: each object
    must show its own address however the texts are replaced, also when the objects are freed and
    others take their addresses."""
    from tarn import monitoring

    other = type("Other", (), {"__module__": "elsewhere"})
    show, expected = _shower()

    with monitoring.recording(db_path) as monitor:
        objects = [Shown() if i % 3 else other() for i in range(count)]
        for _ in range(3):
            for obj in objects:
                show(obj)
        for obj in reversed(objects):
            show(obj)
        del objects
        objects = [other() if i % 3 else Shown() for i in range(count)]  # often at the freed addresses
        for _ in range(2):
            for obj in objects:
                show(obj)
        data = monitor.build_trace()
    assert [obj.data.decode() for obj in _shown_objects(data)] == expected
    assert len(set(expected[:count])) == count


class Shown:  # a short qualified name: its name text is cached
    pass


def test_repr_set_on_a_class_or_its_base_between_records_reaches_the_recorded_repr(db_path):
    """An object's whole default repr is kept from record to record by its address; a repr set on
    its class or on a base class, and taken away again, must show in the next record."""
    from tarn import monitoring

    base = type("Base", (), {"__module__": "m"})
    cls = type("Derived", (base,), {"__module__": "m"})
    show, expected = _shower()
    with monitoring.recording(db_path) as monitor:
        obj = cls()
        show(obj)
        show(obj)
        cls.__repr__ = lambda self: "own repr"
        show(obj)
        del cls.__repr__
        show(obj)
        base.__repr__ = lambda self: "base repr"
        show(obj)
        del base.__repr__
        show(obj)
        show(obj)
        data = monitor.build_trace()
    shown = _shown_objects(data)
    assert [obj.data.decode() if isinstance(obj, msgpack.ExtType) else obj for obj in shown] == expected
    assert expected[2] == "own repr" and expected[4] == "base repr" and expected[5] == expected[0]


@pytest.mark.parametrize("length", [0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 111, 112, 113, 200])
def test_class_name_texts_of_every_length_show_whole_in_the_recorded_default_repr(db_path, length):
    """A cached name text is copied in whole blocks that may run past its end; names at and around
    the block and slot sizes, shown again from the cached text and then for another object, must
    each show exactly as the interpreter's repr."""
    from tarn import monitoring

    if length <= 1:
        cls = type("Q" * length, (), {"__module__": "builtins"})  # the declared name alone
    else:
        cls = type("Q" * (length - 2), (), {"__module__": "m"})
    show, expected = _shower()
    with monitoring.recording(db_path) as monitor:
        first, second = cls(), cls()
        for obj in (first, first, second, first):
            show(obj)
        data = monitor.build_trace()
    assert [obj.data.decode() for obj in _shown_objects(data)] == expected
    assert len(expected[0].split(" object at ")[0]) == 1 + length


def test_rebinding_the_serializer_globals_between_records_reaches_the_recorded_default_repr(db_path, monkeypatch):
    """Whether a class is plain is cached beside its name text from record to record; a change of
    the serializer's globals (here its Decimal class) must reach the next record."""
    from tarn import monitoring, serialize

    obj = Shown()
    with monitoring.recording(db_path) as monitor:
        _shown(obj)
        _shown(obj)
        monkeypatch.setattr(serialize, "Decimal", Shown)
        _shown(obj)
        monkeypatch.undo()
        _shown(obj)
        data = monitor.build_trace()
    assert [obj.code for obj in _shown_objects(data)] == [0, 0, 5, 0]


class SubError(ValueError):
    pass


class OwnReprError(ValueError):
    def __repr__(self):
        return "own repr"


class RenamedError(ValueError):
    pass


RenamedError.__name__ = "Other"


class DottedError(ValueError):
    pass


DottedError.__name__ = "outer.Inner"


class Text(str):
    pass


def with_args(error, args):
    error.args = args
    return error


# (exception, stores under IN_TARN_PROFILER while encoding it): 0 when its repr is built natively;
# 2 (raised, then lowered) when the interpreter's repr runs, and for instances of classes defined
# in Python, which are first checked for being under construction (Python code may run there).
EXCEPTIONS = {
    "no-args": (ValueError(), 0),
    "str": (ValueError("plain"), 0),
    "empty-str": (ValueError(""), 0),
    "single-quote": (ValueError("it's"), 0),
    "double-quote": (ValueError('say "x"'), 0),
    "both-quotes": (ValueError("it's \"x\""), 0),
    "backslash": (ValueError("a\\b"), 0),
    "newline-tab-return-nul": (ValueError("a\nb\tc\rd\x00e\x1f"), 0),
    "del": (ValueError("\x7f"), 0),
    "latin-1": (ValueError("é\x85\xa0\xad\xff"), 0),
    "zero-width-space": (ValueError("\u200b"), 0),
    "bmp": (ValueError("日本\u0378\ufffe\u2028"), 0),
    "non-bmp": (ValueError("\U0001f600\U000e0001\U0010ffff"), 0),
    "lone-surrogate": (ValueError("a\udc80b\ud800"), 0),
    "int-zero": (ValueError(0), 0),
    "int-minus-one": (ValueError(-1), 0),
    "int-word-edges": (ValueError(2**62, -(2**63), 2**63 - 1), 0),
    "int-2**63": (ValueError(2**63), 0),
    "int-2**64-1": (ValueError(2**64 - 1), 0),
    "int-2**64": (ValueError(2**64), 2),
    "int-below-word": (ValueError(-(2**63) - 1), 2),
    "int-10**30": (ValueError(10**30), 2),
    "floats": (ValueError(0.1, 1e16, 1e-5, -0.0, 1.5, 1e22, 5e-324, 123456789.125), 0),
    # Either side of the change between positional and exponent forms, and the extremes.
    "float-forms": (ValueError(1e-4, 9.999999999999999e-05, -1.2345e-5, 1e15, 9999999999999998.0, 1.5e16,
                               123456789012345678.0, 0.0, 2.0**53 + 2, 1.7976931348623157e308, 2.2250738585072014e-308,
                               1e-310, 1.5e300, 1e100), 0),
    "float-specials": (ValueError(float("inf"), float("-inf"), float("nan")), 0),
    "bools": (ValueError(True, False), 0),
    "none": (ValueError(None), 0),
    "several": (KeyError("k", 1, 2.5, None, True), 0),
    "subclass": (SubError("x", 1), 2),
    "subclass-own-repr": (OwnReprError("x"), 2),
    "renamed": (RenamedError("x"), 2),
    "renamed-dotted": (DottedError(1), 2),
    "os-error": (OSError(2, "x"), 0),
    "args-replaced-by-a-list": (with_args(ValueError(), [1, "two"]), 0),
    "str-subclass-arg": (ValueError(Text("t")), 2),
    "python-repr-arg": (ValueError(SelfRepr()), 2),
    "default-repr-arg": (ValueError(Plain()), 2),
    "nested-exception-arg": (ValueError(KeyError("k")), 2),
    "list-arg": (ValueError([1]), 2),
    "own-repr-type": (ImportError("x"), 2),
}


@pytest.mark.parametrize("value, flag_writes", EXCEPTIONS.values(), ids=EXCEPTIONS.keys())
def test_exception_repr_is_byte_for_byte_repr(value, flag_writes):
    assert dump(value) == msgpack.packb(msgpack.ExtType(0, repr(value).encode()))
    assert testing.profiler_flag_writes(value) == flag_writes


def test_exceptions_of_several_builtin_types_in_a_row_keep_their_own_names():
    value = [ValueError(1), KeyError("k"), ValueError(2.5), ArithmeticError(), KeyError(3), ValueError()]
    assert decode(dump(value)) == [msgpack.ExtType(0, repr(error).encode()) for error in value]


def test_exception_str_argument_repr_for_every_character():
    for start in range(0, 0x110000, 0x10000):
        error = ValueError("".join(map(chr, range(start, start + 0x10000))) + "'")
        assert dump(error) == msgpack.packb(msgpack.ExtType(0, repr(error).encode())), hex(start)


@settings(max_examples=500, deadline=None)
@given(st.lists(st.floats() | st.integers(min_value=-(2**64), max_value=2**64), min_size=1, max_size=8))
def test_exception_number_argument_reprs_are_repr(numbers):
    error = ValueError(*numbers)
    assert dump(error) == msgpack.packb(msgpack.ExtType(0, repr(error).encode()))


def _short_decimals_and_neighbours():
    """Decimals of 1 to 19 digits at every positional scale, each with the doubles on either side of
    it (which need the full 17 digits) and its negation."""
    for mantissa in (1, 5, 15, 123, 999, 1515, 123456789, 999999999999999, 1234567890123456, 2**51 - 1,
                     9007199254740993, 12345678901234567891):
        for scale in range(-22, 20):
            value = float(f"{mantissa}e{scale}")
            yield from (value, -value, math.nextafter(value, math.inf), math.nextafter(value, 0.0))


def test_exception_float_argument_reprs_are_repr_for_short_decimals_and_their_neighbours():
    values = list(_short_decimals_and_neighbours())
    for at in range(0, len(values), 8):
        error = ValueError(*values[at:at + 8])
        assert dump(error) == msgpack.packb(msgpack.ExtType(0, repr(error).encode())), values[at:at + 8]


def _long_decimals():
    """Positional floats whose repr needs 16 or 17 digits: the neighbours of powers of two (where the
    gap between doubles changes), halves between two 16-digit decimals (either could be written),
    and a seeded sample of every magnitude from 1e-4 to 1e15."""
    for exponent in range(-14, 51):
        power = 2.0**exponent
        yield from (power, math.nextafter(power, 0.0), math.nextafter(power, math.inf),
                    math.nextafter(math.nextafter(power, 0.0), 0.0))
    rng = random.Random(23)
    for _ in range(500):
        yield rng.randrange(2**49, 10**15) + rng.choice((0.25, 0.75))
    low, high = (struct.unpack("<Q", struct.pack("<d", bound))[0] for bound in (1e-4, 1e15))
    for _ in range(20000):
        yield struct.unpack("<d", struct.pack("<Q", rng.randrange(low, high)))[0]


def test_exception_float_argument_reprs_are_repr_where_16_or_17_digits_are_needed():
    values = [value for magnitude in _long_decimals() for value in (magnitude, -magnitude)]
    for at in range(0, len(values), 8):
        error = ValueError(*values[at:at + 8])
        assert dump(error) == msgpack.packb(msgpack.ExtType(0, repr(error).encode())), values[at:at + 8]


def raises(error):
    raise error


def keeps(error):
    try:
        raises(error)
    except ValueError as caught:
        held = caught
    return held


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_recorded_exception_reprs_are_repr(front_end, db_path):
    from profiler_support import decode, record
    from tarn import monitoring
    from tarn.container import read_container

    error = ValueError("it's \"x\"\n\udc80", 2**63, -0.0, None)
    if front_end == "monitor":
        monitor = monitoring.start(db_path, {})
        try:
            keeps(error)
        finally:
            monitoring.stop(monitor, save=False)
        (raws,) = read_container(monitor.build_trace()).thread_frames().values()
    else:
        _, raws = record(db_path, keeps, error)
    recs = [r for r in map(decode, raws) if r["co_name"] in ("keeps", "raises")]
    shown = (0, repr(error).encode())
    assert [(r["co_name"], r["event"]) for r in recs][::3] == [("keeps", "call"), ("keeps", "return")]
    assert recs[0]["locals"] == recs[1]["locals"] == {"error": shown}
    assert recs[3]["arg"] == recs[3]["locals"]["held"] == shown
    if front_end == "monitor":
        assert recs[2]["event"] == "unwind" and recs[2]["exception"] == shown


def test_exception_class_renamed_between_records_shows_its_new_name_in_the_recorded_repr(db_path):
    """The name an exception of the program's own class shows is kept from record to record; a
    rename of its class (to a dotted name too), and a class made where a freed one was, must show
    in the next record."""
    from tarn import monitoring

    show, expected = _shower()

    def kinds():
        cls = type("Failure", (Exception,), {})
        yield cls
        cls.__name__ = "Renamed"
        yield cls
        cls.__name__ = "dotted.Name"
        yield cls
        cls.__name__ = "Renamed"
        yield cls
        del cls
        for i in range(20):  # freed each time: later ones often take an earlier one's address
            yield type(f"Fresh{i}", (ValueError,), {})

    with monitoring.recording(db_path) as monitor:
        for cls in kinds():
            error = cls(1.5, "x")
            show(error)
            show(error)
            del error, cls
        data = monitor.build_trace()
    assert [obj.data.decode() for obj in _shown_objects(data)] == expected
    assert expected[2:8:2] == ["Renamed(1.5, 'x')", "Name(1.5, 'x')", "Renamed(1.5, 'x')"]
