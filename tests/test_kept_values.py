"""Plain data at the top of a record met again is copied from what the thread last wrote for it:
always the bytes a fresh encode writes, never those of a value that changed since."""

import gc
import signal
import threading

import msgpack
import pytest

import _tarn_testing as testing
from conftest import run_python
from tarn import _tarn


def fresh(value, budget=None):
    """What an encoder that keeps nothing writes."""
    if budget is None:
        return _tarn._native_dump_msgpack(value)
    return testing.encode_with_budget(value, budget)[0]


def orders(n, start=0):
    return [{"id": i, "customer": f"c-{i % 7}", "total": i * 1.5} for i in range(start, start + n)]


def grow(v):
    v.append({"id": len(v), "customer": "late", "total": 0.5})


def mutate_nested(v):
    v[0]["customer"] = "changed"


def replace_item(v):
    v[1] = dict(v[1])  # equal contents, another object


def reorder(v):
    d = v[0]
    d["id"] = d.pop("id")  # the same entries, another order


def shrink(v):
    v.pop()


def swap_leaf(v):
    v[2]["total"] = 2.25  # another float at the same place


def grow_inner(v):
    v[0].setdefault("tags", []).append("x")


def clear_and_refill(v):
    d = v[1]
    items = list(d.items())
    d.clear()
    d.update(reversed(items))  # the same objects, another order


def update_in_place(v):
    v[2] |= {"customer": "merged"}


def reinit(v):
    dict.__init__(v[3], total=9.75)


def pop_last_entry(v):
    v[4].popitem()


CHANGES = [grow, mutate_nested, replace_item, reorder, shrink, swap_leaf, grow_inner, clear_and_refill,
           update_in_place, reinit, pop_last_entry]


@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("locals_map", [False, True], ids=["value", "locals"])
def test_each_write_is_a_fresh_encode(change, locals_map):
    """Unchanged, changed, then unchanged again: every write equals a fresh encode of the value as
    it is at that moment (a stale copy would repeat an earlier one)."""
    h = testing.InterningHarness()
    value = orders(5)
    other = {"mode": ("fast", 3, None), "limits": [1, 2, 3]}

    def write():
        if locals_map:
            got = h.encode_locals_kept({"done": value, "other": other})
            assert got == fresh({"done": value, "other": other})
        else:
            assert h.encode_kept(value) == fresh(value)

    for _ in range(3):
        write()
    entries, _, watched = h.kept_stats()
    assert entries >= 1 and watched >= 5  # kept after its second write, its dicts watched
    for _ in range(2):
        change(value)
        write()
        write()


def test_growing_list_keeps_pace():
    """A list that grows between writes: each write is fresh, and what is kept grows with it."""
    h = testing.InterningHarness()
    value = orders(3)
    for _ in range(40):
        assert h.encode_kept(value) == fresh(value)
        grow(value)
    entries, nodes, watched = h.kept_stats()
    assert entries == 1 and nodes >= 7 * 40 and watched >= 40


class Record:
    def __init__(self, i):
        self.id = i
        self.customer = "c"


def test_dicts_changed_by_attribute_stores():
    """Dicts that are objects' attribute dicts, changed by attribute stores the interpreter has
    specialised: every write still sees the change."""
    h = testing.InterningHarness()
    records = [Record(i) for i in range(4)]
    value = [vars(r) for r in records]

    def store(r, i):
        r.customer = f"c{i}"

    for i in range(60):
        store(records[i % 4], i)
        assert h.encode_kept(value) == fresh(value), i
        assert h.encode_kept(value) == fresh(value), i
    assert h.kept_stats()[2] == 4


def test_watched_dicts_past_their_limit_and_their_release():
    """Past the thread's limit of watched dicts the rest are read item by item; both kinds see a
    change; the watches end with the encoder."""
    before = testing.dict_watches()[0]
    h = testing.InterningHarness()
    limit = 1 << 15
    value = orders(limit + 40)
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    assert h.kept_stats()[2] == limit
    assert testing.dict_watches()[0] == before + limit
    for at in (0, limit - 1, limit + 5):
        value[at]["total"] = -2.5
        assert h.encode_kept(value) == fresh(value), at
    del h
    gc.collect()
    assert testing.dict_watches()[0] == before


@pytest.mark.parametrize("n", [1020, 1023, 1024, 1500])
def test_shared_references_past_the_threshold(n):
    """Lists of many containers: the shared-reference rule starts inside the kept bytes, and a
    later local refers back to a container copied from them."""
    h = testing.InterningHarness()
    value = orders(n)
    for step in range(4):
        loc = {"done": value, "last": value[-1], "again": [value[3], value[3]]}
        assert h.encode_locals_kept(loc) == fresh(loc), step
        grow(value)


def test_a_later_local_refers_back_only_to_containers_the_rule_kept():
    """A local after a copied list holds one of its items: written as a back-reference only when the
    item completed after the rule started keeping containers, else in full, as a fresh encode
    writes it (the items around where the rule starts)."""
    value = orders(1100)
    for at in range(1016, 1026):
        h = testing.InterningHarness()
        for step in range(3):
            loc = {"done": value, "again": value[at]}
            assert h.encode_locals_kept(loc) == fresh(loc), (at, step)


class Emptier:
    """An item whose repr empties the list it is in."""

    def __init__(self, target):
        self.target = target

    def __repr__(self):
        del self.target[:]
        return "Emptier()"


def test_a_list_emptied_while_its_later_items_are_written():
    """A copied list past the rule's start whose new item empties it: the rule keeps it as the
    size it has when done, so a later local holding it is written as a fresh encode writes it."""
    h = testing.InterningHarness()
    items = orders(1100)
    value = list(items)
    for _ in range(3):
        h.encode_locals_kept({"done": value})
    for step in range(3):
        value[:] = items + [Emptier(value)]
        loc = {"done": value, "again": value}
        expected = fresh(loc)  # the repr runs here too
        value[:] = items + [Emptier(value)]
        assert h.encode_locals_kept(loc) == expected, step
    assert h.kept_stats()[0] == 1


def test_a_list_grown_by_an_item_larger_than_the_thread_keeps():
    """A kept list gains a plain item of more bytes than the thread keeps in all: written as a
    fresh encode writes it, and the write ends (making room for the grown entry ran forever)."""
    run_python("""
        import _tarn_testing as testing
        from tarn import _tarn

        h = testing.InterningHarness()
        value = [1, "a"]
        for _ in range(3):
            assert h.encode_kept(value) == _tarn._native_dump_msgpack(value)
        value.append(["x" * 4000] * 5000)  # 20 MB
        for _ in range(2):
            assert h.encode_kept(value) == _tarn._native_dump_msgpack(value)
        assert h.kept_stats()[0] == 1
    """, timeout=60)


class Leaver:
    """An item whose repr runs `change` (given the item) before it is shown."""

    def __init__(self, change):
        self.change = change

    def __repr__(self):
        self.change(self)
        return "Leaver()"


def bump(d):
    d["k"] += 1


def item_replaced(h, d):
    value = [d, None]

    def change(_):
        bump(d)
        value[1] = 5

    for _ in range(2):
        value[1] = Leaver(change)
        h.encode_kept(value)
    return value


def key_removed(h, d, through=lambda change, me: change(me)):
    value = {"a": d}

    def change(_):
        bump(d)
        del value["b"]

    for _ in range(2):
        value["b"] = Leaver(lambda me: through(change, me))
        h.encode_kept(value)
    return value


def key_removed_by_another_thread(h, d):
    return key_removed(h, d, through=run_in_thread)


def run_in_thread(f, *args):
    t = threading.Thread(target=f, args=args)
    t.start()
    t.join()


def new_item_emptied(h, d):
    value = [1, 2]
    for _ in range(3):
        h.encode_kept(value)
    inner = []
    inner.append(Leaver(lambda me: (bump(d), inner.remove(me))))
    value += [d, inner]
    h.encode_kept(value)
    return value


@pytest.mark.parametrize("scenario", [item_replaced, key_removed, key_removed_by_another_thread, new_item_emptied],
                         ids=lambda f: f.__name__)
def test_a_value_changed_while_it_was_written(scenario):
    """An item's repr changes a dict written before it, then takes the item out: the value, plain
    data now, was written as it was before. Kept with those bytes, it was copied so from then on;
    every later write must be what a fresh encode writes."""
    h = testing.InterningHarness()
    d = {"k": 0, "j": "x"}
    value = scenario(h, d)
    assert d["k"] > 0
    for _ in range(2):
        assert h.encode_kept(value) == fresh(value)


def test_a_container_held_twice_is_never_kept():
    h = testing.InterningHarness()
    inner = {"a": 1, "b": 2}
    value = [inner] * 3 + orders(1100)
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    inner["a"] = 5
    assert h.encode_kept(value) == fresh(value)


@pytest.mark.parametrize("budget", [40, 200, 10_000])
def test_budget_decides_as_for_a_fresh_encode(budget):
    h = testing.InterningHarness()
    h.set_kept_budget(budget)
    value = orders(2)
    for _ in range(12):
        assert h.encode_kept(value) == fresh(value, budget)
        grow(value)


def test_tuples_and_their_mutable_insides():
    h = testing.InterningHarness()
    inner = [1, 2]
    value = {"t": (1, "x", (2.5, None)), "held": (inner, b"raw")}
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    inner.append(3)
    assert h.encode_kept(value) == fresh(value)


class Shown:
    """An item whose repr changes the item written just before it."""

    def __init__(self, target):
        self.target = target

    def __repr__(self):
        self.target[-2]["customer"] = "changed by a repr"
        return "Shown()"


def test_items_changed_by_python_code_run_while_writing():
    """A plain list is kept; then a plain item and one whose repr changes that item are added: the
    plain item is written before the repr runs, and what is kept must never pair its new contents
    with the bytes written before."""
    h = testing.InterningHarness()
    value = orders(3)
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    grow(value)
    value.append(Shown(value))
    for i in range(4):
        value[-2]["customer"] = f"reset {i}"
        expected = fresh(value)  # the repr runs here too
        value[-2]["customer"] = f"reset {i}"
        assert h.encode_kept(value) == expected


def test_changes_from_other_threads_signals_and_finalisers():
    h = testing.InterningHarness()
    value = orders(4)
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)

    t = threading.Thread(target=grow, args=(value,))
    t.start()
    t.join()
    assert h.encode_kept(value) == fresh(value)

    previous = signal.signal(signal.SIGUSR1, lambda *_: mutate_nested(value))
    try:
        signal.raise_signal(signal.SIGUSR1)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert h.encode_kept(value) == fresh(value)

    class Finaliser:
        def __del__(self):
            value[1]["total"] = -1.0

    Finaliser()
    gc.collect()
    assert value[1]["total"] == -1.0
    assert h.encode_kept(value) == fresh(value)


def test_kept_objects_are_released_with_the_encoder():
    import sys

    h = testing.InterningHarness()
    value = orders(3)
    leaf, container = value[0]["customer"], value[0]
    before = sys.getrefcount(leaf), sys.getrefcount(container)
    for _ in range(3):
        h.encode_kept(value)
    assert h.kept_stats()[0] == 1
    assert sys.getrefcount(leaf) > before[0]
    assert sys.getrefcount(container) == before[1]  # a dict is known by its address only
    del h
    gc.collect()
    assert sys.getrefcount(leaf) == before[0]


@pytest.mark.parametrize("make, put", [
    (lambda: orders(3), lambda v, o: v.append(o)),
    (lambda: orders(3), lambda v, o: v[0].update(extra=o)),
    (lambda: orders(3), lambda v, o: v[1].setdefault("tags", []).append(o)),
    (lambda: [f"s{i}" for i in range(3)], lambda v, o: v.append(o)),
    (lambda: {"n": 1, "s": "x" * 9}, lambda v, o: v.update(extra=o)),
], ids=["list", "dict", "new inner list", "list of leaves", "dict of leaves"])
def test_what_a_kept_value_comes_to_hold_dies_with_it(make, put):
    """A kept value later comes to hold an object with a finalizer, then the program lets go of
    it: the object dies at once, as it would unrecorded (the entry holds no list or dict)."""
    died = []

    class Resource:
        def __del__(self):
            died.append(True)

    h = testing.InterningHarness()
    value = make()
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    assert h.kept_stats()[0] == 1
    put(value, Resource())
    del value
    assert died == [True]


def test_only_plain_data_is_kept():
    h = testing.InterningHarness()
    big = "x" * 5000
    for value in ([object()], [big], [2**70], {"s": {1, 2}}, ["\ud800"]):
        for _ in range(3):
            assert msgpack.unpackb(h.encode_kept(value), strict_map_key=False) is not None
    assert h.kept_stats()[0] == 0


# Leaves whose bytes follow from what they are: builtin functions and methods, functions, and tuple
# subclasses written as tuples (a lexer's state table holds all three).
def lexer_table():
    """A table like a lexer's, with a token kind class and a callback of its own (the changes below
    change them)."""
    import re

    class Kind(tuple):
        """A token kind: a tuple subclass with a repr of its own, written as the tuple of its items."""

        def __new__(cls, items, hook=None):
            return super().__new__(cls, items)

        def __init__(self, items, hook=None):
            if hook is not None:
                hook(self)

        def __repr__(self):
            return "Kind." + ".".join(self)

    def callback(lexer, match):
        return match

    name, keyword = Kind(("Name",)), Kind(("Keyword", "Reserved"))
    return {
        "root": [(re.compile(r"\s+").match, Kind(("Text",)), None), (re.compile(r"def\b").match, keyword, "def"),
                 (re.compile(r"\w+").match, name, ("#push", "x"))],
        "def": [(re.compile(r"\w+").match, callback, "#pop"), (len, name, -1), (divmod, keyword, None)],
        "callbacks": [callback, len, re.compile("x").match],
    }


def test_a_table_of_methods_functions_and_tuple_subclasses_is_kept():
    h = testing.InterningHarness()
    table = lexer_table()
    for _ in range(4):
        assert h.encode_kept(table) == fresh(table)
    assert h.kept_stats()[0] == 1
    for _ in range(2):
        assert h.encode_locals_kept({"tokendefs": table, "state": table["root"]}) == fresh(
            {"tokendefs": table, "state": table["root"]})


def callback_renamed(table):
    table["def"][0][1].__qualname__ = "renamed"


def kind_renamed(table):
    type(table["root"][1][1]).__name__ = "Renamed"  # its bytes do not show its class


def kind_class_changed(table):
    class Other(tuple):
        def __iter__(self):
            return iter(("else",))

        def __len__(self):
            return 1

    table["root"][1][1].__class__ = Other


def kind_iterates_otherwise(table):
    kind = type(table["root"][1][1])
    kind.__iter__ = lambda self: iter(("changed",))
    kind.__len__ = lambda self: 1


def method_replaced(table):
    import re

    table["root"][0] = (re.compile(r"\s+", re.MULTILINE).match, *table["root"][0][1:])


def leaves_replaced(table):
    import re

    def callback(lexer, match):
        return match

    callback.__qualname__ = table["callbacks"][0].__qualname__  # only its address tells them apart
    table["callbacks"][0] = callback
    table["callbacks"][2] = re.compile("y").match


LEAF_CHANGES = [callback_renamed, kind_renamed, kind_class_changed, kind_iterates_otherwise, method_replaced,
                leaves_replaced]


@pytest.mark.parametrize("change", LEAF_CHANGES, ids=lambda c: c.__name__)
def test_checked_leaves_changed_between_writes(change):
    h = testing.InterningHarness()
    table = lexer_table()
    for _ in range(3):
        assert h.encode_kept(table) == fresh(table)
    before = fresh(table)
    change(table)
    after = fresh(table)
    assert h.encode_kept(table) == after
    if change is not kind_renamed:
        assert after != before  # the change shows in the bytes
    assert h.encode_kept(table) == after


def test_a_builtin_method_of_a_mutable_class_is_not_kept():
    class Items(list):
        pass

    h = testing.InterningHarness()
    value = [Items().append, len]
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    assert h.kept_stats()[0] == 0
    before = fresh(value)
    Items.__name__ = "Renamed"  # named by its method's repr
    assert h.encode_kept(value) == fresh(value) != before


def test_a_function_renamed_after_its_repr_was_made_in_the_same_record():
    """The record shows the function by itself, then a repr renames it, then the kept value holds
    it: the value is written with the repr made before the rename, which is not the function's repr
    once the record is done, and must not be kept as if it were."""
    table = lexer_table()
    callback = table["def"][0][1]
    renames = []

    class Renamer:
        def __repr__(self):
            if renames:
                callback.__qualname__ = renames.pop()
            return "Renamer()"

    h = testing.InterningHarness()
    local_vars = {"first": callback, "renamer": Renamer(), "value": [(callback, "#pop"), len]}
    for name in ("a", "b", None, None, "c", None):
        saved = callback.__qualname__
        renames[:] = [name] if name else []
        expected = fresh(local_vars)
        callback.__qualname__ = saved
        renames[:] = [name] if name else []
        assert h.encode_locals_kept(local_vars) == expected


def test_a_tuple_subclass_under_construction_is_written_as_a_fresh_encode():
    from test_construction import Fragile

    Fragile()  # the frame walk agrees with the companion: matches rely on it
    h = testing.InterningHarness()
    table = lexer_table()
    kind = table["root"][1][1]
    for _ in range(3):
        assert h.encode_kept(table) == fresh(table)
    seen = []
    type(kind).__init__(kind, (), lambda self: seen.append((h.encode_kept(table), fresh(table))))
    kept, expected = seen[0]
    assert kept == expected
    assert expected != fresh(table)  # a placeholder shows it half built
    assert h.encode_kept(table) == fresh(table)


def test_checked_leaves_are_not_kept_alive():
    """What the program could see die (a function, a builtin method, a tuple subclass instance:
    their weak references' callbacks, their finalizers) dies when the program lets go of it, kept
    or not, and so does the table once the program drops it; a new object at its address is never
    taken for it."""
    import weakref

    h = testing.InterningHarness()
    table = lexer_table()
    kind = type(table["root"][2][1])
    died = []
    kind.__del__ = lambda self: died.append(tuple(self))
    for _ in range(3):
        assert h.encode_kept(table) == fresh(table)
    assert h.kept_stats()[0] == 1
    leaves = [table["def"][0][1], table["root"][0][0]]
    refs = [weakref.ref(leaf, lambda _, i=i: died.append(i)) for i, leaf in enumerate(leaves)]
    del leaves
    table["def"][0] = (lambda lexer, match: match, "#pop")
    table["root"][0] = (len, kind(("Other",)), None)
    table["callbacks"].clear()
    assert sorted(died, key=str) == [("Text",), 0, 1] and all(r() is None for r in refs)
    for _ in range(2):
        assert h.encode_kept(table) == fresh(table)
    died.clear()
    table_ref = weakref.ref(callback := table["def"][0][0])
    del table, callback
    assert table_ref() is None and ("Keyword", "Reserved") in died  # the whole table went


@pytest.mark.parametrize("make", [lambda f: {"f": f, "n": [1]}, lambda f: [f, (1, "x")], lambda f: (f, [1])],
                         ids=["dict", "list", "tuple"])
def test_a_value_known_by_its_address_and_another_there_now(make):
    """An entry that holds leaves the program could see die knows its value by address only: the
    value goes, another takes its address, and what is written is that one's fresh encode."""
    def f():
        pass

    h = testing.InterningHarness()
    value = make(f)
    for _ in range(3):
        assert h.encode_kept(value) == fresh(value)
    assert h.kept_stats()[0] == 1
    address = id(value)
    del value
    import collections

    held = collections.deque()  # takes no list's, dict's or tuple's address
    for _ in range(50):
        other = make(len)
        if id(other) == address:
            break
        held.append(other)
    else:
        pytest.skip("the allocator did not reuse the address")
    for _ in range(2):
        assert h.encode_kept(other) == fresh(other)
