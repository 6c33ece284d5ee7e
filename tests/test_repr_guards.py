"""Guards of cached reprs: each kind holds on an untouched subject and fails after the one change
it watches; a guard list stops at its first failure."""

import gc

import pytest


class Plain:
    pass


class Other:
    pass


class WithMethod:
    def method(self):
        return 1


def fresh_str(text):
    # Built at run time, so it is a private object the test may overwrite.
    return "".join([text[:1], text[1:]])


def case_word():
    f = lambda: 0  # noqa: E731
    return [f], [("Word", f, "func_qualname")], lambda: setattr(f, "__qualname__", "renamed")


def case_version_tag():
    cls = type("Tagged", (), {})
    return [cls], [("VersionTag", cls)], lambda: setattr(cls, "added", 1)


def case_exact_type():
    obj = Plain()
    return [obj], [("ExactType", obj)], lambda: setattr(obj, "__class__", Other)


def case_str_equals(tt):
    s = fresh_str("text")
    return [s], [("StrEquals", s)], lambda: tt.repr_overwrite(s, ord("T"))


def case_equals():
    subject = [1, 2]
    return [subject], [("Equals", subject, [1, 2])], lambda: subject.append(3)


def case_float_bits(tt):
    f = float("1.5")
    return [f], [("FloatBits", f)], lambda: tt.repr_overwrite(f, 2.5)


def case_complex_bits(tt):
    c = complex(1.0, 2.0)
    return [c], [("ComplexBits", c)], lambda: tt.repr_overwrite(c, complex(1.0, 3.0))


def case_bytes_equal(tt):
    b = bytes([1, 2, 3, 4, 5, 6, 7, 8, 9])
    return [b], [("BytesEqual", b)], lambda: tt.repr_overwrite(b, 0)


def case_tuple_items(tt):
    t = tuple([object(), object()])
    return [t], [("TupleItems", t)], lambda: tt.repr_overwrite(t, object())


def case_weak_target():
    keep = [Plain()]
    return keep, [("WeakTarget", keep[0])], lambda: (keep.clear(), gc.collect())


def case_list_items():
    items = [object(), object()]
    return [items], [("ListItems", items)], lambda: items.__setitem__(0, object())


def case_set_members():
    a, b, c = object(), object(), object()
    s = {a, b}
    return [s, a, b, c], [("SetMembers", s)], lambda: (s.discard(a), s.add(c))


def case_dict_items():
    d = {"a": object(), "b": object()}
    return [d], [("DictItems", d)], lambda: d.__setitem__("a", object())


def case_dict_entry():
    d = {"key": object()}
    return [d], [("DictEntry", d, "key")], lambda: d.__setitem__("key", object())


def case_attr():
    obj = Plain()
    obj.name = object()
    return [obj], [("Attr", obj, "name")], lambda: setattr(obj, "name", object())


def case_bound_method():
    obj = WithMethod()
    return [obj], [("BoundMethod", obj, "method", WithMethod.method)], lambda: setattr(obj, "method", len)


CASES = {
    "Word": case_word,
    "VersionTag": case_version_tag,
    "ExactType": case_exact_type,
    "StrEquals": case_str_equals,
    "Equals": case_equals,
    "FloatBits": case_float_bits,
    "ComplexBits": case_complex_bits,
    "BytesEqual": case_bytes_equal,
    "TupleItems": case_tuple_items,
    "WeakTarget": case_weak_target,
    "ListItems": case_list_items,
    "SetMembers": case_set_members,
    "DictItems": case_dict_items,
    "DictEntry": case_dict_entry,
    "Attr": case_attr,
    "BoundMethod": case_bound_method,
}


def build(tt, name):
    make = CASES[name]
    return make(tt) if make.__code__.co_argcount else make()


@pytest.mark.parametrize("laid_out", [False, True], ids=["list", "entry"])
@pytest.mark.parametrize("name", list(CASES))
def test_each_kind_holds_until_the_change_it_watches(tt, name, laid_out):
    keep, specs, change = build(tt, name)
    guards = tt.repr_guards(specs)
    specs.clear()  # guards hold no references: `keep` alone keeps the subjects
    holds = tt.repr_guards_hold
    if laid_out:  # as a cache entry keeps and checks them
        guards, holds = tt.repr_guard_list(guards), tt.repr_guard_list_hold
    assert holds(guards)
    assert holds(guards), "checking must not change what it checks"
    change()
    assert not holds(guards)
    del keep


@pytest.mark.parametrize("laid_out", [False, True], ids=["list", "entry"])
def test_str_equals_sees_one_changed_character_anywhere(tt, laid_out):
    for text in ["abcdefgh" * 5, "\u0101bc\u0103" * 10]:  # one and two bytes per character
        for length in range(1, 41):
            for position in range(length):
                s = tt.repr_copy_str(text[:length])
                guards = tt.repr_guards([("StrEquals", s)])
                holds = tt.repr_guards_hold
                if laid_out:
                    guards, holds = tt.repr_guard_list(guards), tt.repr_guard_list_hold
                assert holds(guards)
                tt.repr_overwrite(s, ord("Z"), position)
                assert not holds(guards), (text[:length], position)


WORD, DICT_ENTRY = 0, 13


@pytest.mark.parametrize("padding", [0, 40], ids=["short", "long"])
def test_an_entry_checks_a_repeated_fact_once_and_every_distinct_one(tt, padding):
    d = {"a": object(), "b": object()}
    objs = [Plain() for _ in range(padding)]
    specs = [("ExactType", o) for o in objs] * 2 + [("DictEntry", d, "a"), ("DictEntry", d, "b"),
                                                    ("DictEntry", d, "a")]
    guards = tt.repr_guard_list(tt.repr_guards(specs))
    assert tt.repr_guard_list_kinds(guards) == [WORD] * padding + [DICT_ENTRY] * 2
    assert tt.repr_guard_list_hold(guards)
    for obj in objs[::13]:
        obj.__class__ = Other
        assert not tt.repr_guard_list_hold(guards)
        obj.__class__ = Plain
        assert tt.repr_guard_list_hold(guards)
    d["b"] = object()
    assert not tt.repr_guard_list_hold(guards)


def test_kind_numbers_follow_the_declared_order(tt):
    keeps, specs = [], []
    for name in CASES:
        keep, spec, _ = build(tt, name)
        keeps.append(keep)
        specs += spec
    assert [kind for kind, _ in tt.repr_guard_words(tt.repr_guards(specs))] == list(range(16))


def test_payload_words_per_kind(tt):
    text = fresh_str("x" * 101)
    data = bytes(range(17))
    items = [object() for _ in range(5)]
    d = {str(i): i for i in range(3)}
    keep = [text, data, items, d, tuple(items), set(items)]
    specs = [
        ("StrEquals", text),
        ("Equals", items, list(items)),
        ("BytesEqual", data),
        ("TupleItems", keep[4]),
        ("ListItems", items),
        ("SetMembers", keep[5]),
        ("DictItems", d),
        ("ExactType", text),
        ("DictEntry", d, "0"),
    ]
    words = [w for _, w in tt.repr_guard_words(tt.repr_guards(specs))]
    assert words == [50, 37, 2, 5, 5, 5, 6, 0, 0]
    del keep


def test_an_empty_list_holds(tt):
    assert tt.repr_guards_hold(tt.repr_guards([]))


def test_list_whose_storage_moved_fails_with_the_same_items(tt):
    a, b = object(), object()
    items = [a, b]
    guards = tt.repr_guards([("ListItems", items)])
    items.extend(range(10000))
    del items[2:]
    assert items[0] is a and items[1] is b
    assert not tt.repr_guards_hold(guards)


def test_dict_items_see_order_and_size(tt):
    x, y = object(), object()
    reordered = {"a": x, "b": y}
    grown = {"a": x}
    guards = tt.repr_guards([("DictItems", reordered)])
    del reordered["a"]
    reordered["a"] = x
    assert not tt.repr_guards_hold(guards)
    guards = tt.repr_guards([("DictItems", grown)])
    grown["b"] = y
    assert not tt.repr_guards_hold(guards)


def test_set_members_see_iteration_order(tt):
    s = {1, 9}  # both hash to the same slot: the first added takes it
    guards = tt.repr_guards([("SetMembers", s)])
    s.clear()
    s.add(9)
    s.add(1)
    assert s == {1, 9} and list(s) == [9, 1]
    assert not tt.repr_guards_hold(guards)


def test_dict_entry_of_a_missing_key_fails_once_added(tt):
    d = {"other": 1}
    guards = tt.repr_guards([("DictEntry", d, "key")])
    assert tt.repr_guards_hold(guards)
    d["key"] = 1
    assert not tt.repr_guards_hold(guards)


@pytest.mark.parametrize("kind", ["DictEntry", "Attr", "BoundMethod"])
def test_a_non_str_key_fails_without_a_lookup(tt, kind):
    class Key:
        looked_up = 0

        __hash__ = object.__hash__

        def __eq__(self, other):
            Key.looked_up += 1
            return False

    obj = WithMethod()
    obj.key = 1
    d = {"key": 1}
    spec = {
        "DictEntry": ("DictEntry", d, "key"),
        "Attr": ("Attr", obj, "key"),
        "BoundMethod": ("BoundMethod", obj, "method", WithMethod.method),
    }[kind]
    guards = tt.repr_guards([spec])
    assert tt.repr_guards_hold(guards)
    (d if kind == "DictEntry" else obj.__dict__)[Key()] = 2
    assert not tt.repr_guards_hold(guards)
    assert Key.looked_up == 0


def test_attr_of_a_missing_or_raising_name_holds_as_absent(tt):
    class Raising:
        @property
        def broken(self):
            raise RuntimeError("no")

    obj = Raising()
    guards = tt.repr_guards([("Attr", obj, "missing"), ("Attr", obj, "broken")])
    assert tt.repr_guards_hold(guards)
    obj.missing = 1
    assert not tt.repr_guards_hold(guards)


def test_weak_target_fails_once_the_target_died(tt):
    # Its address may well hold a new object of the same class by then.
    keep = [Plain()]
    address = id(keep[0])
    guards = tt.repr_guards([("WeakTarget", keep[0])])
    keep.clear()
    gc.collect()
    newcomers = [Plain() for _ in range(256)]
    assert not tt.repr_guards_hold(guards)
    del newcomers, address


def test_float_bits_tell_zero_from_negative_zero_and_keep_nan(tt):
    zero = float("0.0")
    guards = tt.repr_guards([("FloatBits", zero)])
    tt.repr_overwrite(zero, -0.0)
    assert not tt.repr_guards_hold(guards)
    nan = float("nan")
    assert tt.repr_guards_hold(tt.repr_guards([("FloatBits", nan)]))


def test_float_bits_of_a_subject_that_is_no_float_never_hold(tt):
    # The failed conversion answers -1.0 with an error; that must not match stored bits of -1.0.
    subject = "not a number"
    assert not tt.repr_guards_hold(tt.repr_guards([("FloatBits", subject, -1.0)]))
    assert tt.repr_guards_hold(tt.repr_guards([("FloatBits", float("-1.0"), -1.0)]))


def test_equals_that_raises_fails_and_leaves_no_error(tt):
    class Angry:
        def __eq__(self, other):
            raise ValueError("no")

        __hash__ = object.__hash__

    subject = Angry()
    assert not tt.repr_guards_hold(tt.repr_guards([("Equals", subject, 1)]))


class Spy:
    compared = 0

    def __eq__(self, other):
        Spy.compared += 1
        return True

    __hash__ = object.__hash__


def test_later_subjects_are_never_touched_after_a_failure(tt):
    obj = Plain()
    spy = Spy()
    failing = tt.repr_guards([("ExactType", obj), ("Equals", spy, 1), ("Bogus",)])
    obj.__class__ = Other
    Spy.compared = 0
    assert not tt.repr_guards_hold(failing)
    assert Spy.compared == 0
    # The same list with a holding first guard does reach the spy.
    holding = tt.repr_guards([("ExactType", obj), ("Equals", spy, 1), ("ExactType", obj)])
    assert tt.repr_guards_hold(holding)
    assert Spy.compared == 1
