"""What a class's entries earn decides whether its objects are recorded: objects made fresh and
shown a few times never pay for their recordings, so their class stops being recorded (and its
objects watched) but for probes at growing intervals, and is recorded again once its entries earn.
Every text handed out is the interpreter's own."""

import pytest

from repr_support import settle

RECORD_COST = 4  # a recording, in real reprs of its object
ALLOWANCE = 32  # what a class may owe and still be recorded
FLOOR = -64  # what it can owe at most


class Fresh:
    def __init__(self, n):
        self.n = n
        self.label = "reading"

    def __repr__(self):
        return f"Fresh({self.n!r}, {self.label!r})"


def shown(handle, obj, times):
    for _ in range(times):
        assert handle.repr(obj) == repr(obj)


@pytest.mark.parametrize("kept", [False, True], ids=["dropped", "kept alive"])
def test_objects_shown_three_times_stop_their_class_being_recorded(handle, repr_stats, kept):
    settle(handle, Fresh(-1))
    keep = []
    repr_stats(reset=True)
    for n in range(600):
        obj = Fresh(n)
        shown(handle, obj, 3)  # seen or recorded, confirmed, served once at most: never pays
        if kept:
            keep.append(obj)
    stats = repr_stats()
    # A few recordings while the class still could owe, then probes after 16, 32, 64, ... reprs.
    # (Objects dropped at once leave their addresses to the next ones, whose texts differ: those
    # addresses are soon watched until a text holds longer, which also keeps them from recording.)
    assert stats["inserted"] <= ALLOWANCE // (RECORD_COST - 1) + 8, stats
    assert stats["python_reprs"] == 1800
    if kept:
        credit, _, gap = handle.budget(Fresh)
        assert FLOOR <= credit <= -ALLOWANCE and gap >= 64


def owing(handle):
    """Objects of `Fresh` shown three times each and kept: the class owes too much afterwards."""
    settle(handle, Fresh(-1))
    kept = [Fresh(n) for n in range(100)]
    for obj in kept:
        shown(handle, obj, 3)
    assert handle.budget(Fresh)[0] <= -ALLOWANCE
    return kept


def test_a_class_that_owes_has_its_objects_neither_recorded_nor_watched(handle, repr_stats):
    kept = owing(handle)
    watched = handle.cache()["backoff"]
    objs = [Fresh(1000 + n) for n in range(10)]
    repr_stats(reset=True)
    for obj in objs:
        assert handle.repr(obj) == repr(obj)
    assert handle.cache()["backoff"] == watched and all(handle.backoff(obj) is None for obj in objs)
    assert repr_stats()["inserted"] == 0


def test_a_class_whose_objects_start_to_live_long_is_recorded_again(handle, repr_stats):
    kept = owing(handle)
    for n in range(2000):
        shown(handle, Fresh(n), 3)
    # Now a working set shown again and again: a probe's entry pays, probes come early again, and
    # the class is recorded as before.
    working = [Fresh(n) for n in range(20)]
    repr_stats(reset=True)
    rounds = 0
    while handle.budget(Fresh)[0] <= -ALLOWANCE:
        for obj in working:
            assert handle.repr(obj) == repr(obj)
        rounds += 1
        assert rounds < 400, handle.budget(Fresh)
    repr_stats(reset=True)
    for _ in range(20):
        for obj in working:
            assert handle.repr(obj) == repr(obj)
    assert repr_stats()["hits"] >= 300


def test_waiting_for_the_classifier_costs_the_class_nothing(handle, repr_stats, overrides):
    class Waiting:
        def __repr__(self):
            return "Waiting()"

    overrides[Waiting.__repr__.__code__] = (1, ([], []))
    obj = Waiting()
    handle.repr(obj)  # seen
    repr_stats(reset=True)
    handle.repr(obj)  # its code goes to the classifier
    assert repr_stats()["pending_audits"] == 1 and handle.budget(Waiting) is None
    handle.repr(obj)  # recorded
    assert handle.budget(Waiting) == (-RECORD_COST, 0, 0)
