"""The per-thread repr cache, through a front end's repr-reuse handle: recording, confirmation,
hits and deopts, back-off, the negative type table, eviction, the size limit and the context
check. Every text handed out must be the interpreter's own repr."""

import gc
import itertools
import json
import signal
import sys
import threading

import pytest

from repr_support import confirm, events, grouping_locale, record_entry, settle

CONSTANT = (1, ([], []))  # a recipe without fields: the text never depends on the object


class Pair:
    def __init__(self, left, right):
        self.left = left
        self.right = right

    def __repr__(self):
        return f"Pair({self.left!r}, {self.right!r})"


def test_an_object_is_seen_recorded_confirmed_by_a_real_repr_then_served(handle, repr_stats):
    class Unseen(Pair):  # repr code of its own: no test that ran before had it classified
        def __repr__(self):
            return f"Pair({self.left!r}, {self.right!r})"

    pair = Unseen(10**6, "right")
    real = repr(pair)
    steps = []
    for _ in range(5):
        text = handle.repr(pair)
        assert text == real
        entry = handle.entry(pair)
        steps.append((events(repr_stats(reset=True)), entry and entry["confirmed"]))
    assert steps == [
        ({"python_reprs": 1, "misses": 1}, None),  # seen once: not recorded
        ({"python_reprs": 1, "misses": 1, "pending_audits": 1}, None),  # its code goes to the classifier
        ({"python_reprs": 1, "misses": 1, "inserted": 1}, False),  # recorded
        ({"python_reprs": 1, "confirmations": 1}, True),  # the guards held, the real repr gave the same text
        ({"python_reprs": 1, "hits": 1}, True),
    ]
    hit = handle.repr(pair)
    assert hit == real and hit is not real
    stats = repr_stats()
    assert stats["avoided_ns"] > 0 and stats["hit_validate_ns"] > 0
    assert stats["per_type"]["Unseen"][0:2] == [1, stats["per_type"]["Unseen"][1]]
    assert [stats["per_type"]["Unseen"][i] for i in (0, 2, 4, 6)] == [1, 0, 0, 0]


def test_a_change_the_text_depends_on_is_never_served(handle, repr_stats):
    pair = Pair([1, 2], {"k": 1.5})
    changes = [
        lambda: setattr(pair, "left", [1, 2]),  # an equal list is another object
        lambda: pair.left.append(3),
        lambda: pair.right.update(k=-pair.right["k"]),  # 1.5, -1.5, 1.5: each time another float
        lambda: setattr(Pair, "unrelated", 1),  # the class changes
    ]
    for change in changes:
        confirm(handle, pair)
        assert handle.repr(pair) == repr(pair) and repr_stats(reset=True)["hits"] == 1
        change()
        assert handle.repr(pair) == repr(pair)
        # The entry had served: it is recorded again at once.
        assert events(repr_stats(reset=True)) == {"python_reprs": 1, "deopts": 1, "inserted": 1, "snapshot_dicts": 1}
        assert handle.entry(pair)["confirmed"] is False
        confirm(handle, pair)
        repr_stats(reset=True)
        change()
        # The new entry had not served yet: the object is watched until it holds still.
        assert handle.repr(pair) == repr(pair) and handle.entry(pair) is None
        assert events(repr_stats(reset=True)) == {"python_reprs": 1, "deopts": 1, "negative_skips": 1}
    del Pair.unrelated
    # A new attribute the text does not show leaves the entry valid.
    confirm(handle, pair)
    pair.extra = 1
    repr_stats(reset=True)
    assert handle.repr(pair) == repr(pair) and events(repr_stats()) == {"python_reprs": 1, "hits": 1}


def test_a_text_that_changes_on_every_call_never_serves(handle, repr_stats, overrides):
    calls = itertools.count(1)

    class Counted:
        def __repr__(self):  # wrongly certified below as a constant
            return f"Counted({next(calls)})"

    overrides[Counted.__repr__.__code__] = CONSTANT
    obj = Counted()
    texts = [handle.repr(obj) for _ in range(8)]
    assert texts == [f"Counted({n})" for n in range(1, 9)]
    # Seen; classified at the second call; recorded at the third, whose entry the fourth (a real
    # repr with another text) drops with a strike; then never the same text twice in a row.
    assert events(repr_stats()) == {"python_reprs": 8, "misses": 3, "pending_audits": 1, "inserted": 1,
                                    "confirmations": 1, "negative_skips": 4}
    assert handle.entry(obj) is None and handle.backoff(obj) == (1, 1, 2)


class Loud(str):
    pass


def test_a_str_subclass_repr_is_never_recorded_and_always_the_real_repr(handle, repr_stats, overrides):
    class Shouting:
        def __repr__(self):
            return Loud("SHOUT")

    overrides[Shouting.__repr__.__code__] = CONSTANT
    obj = Shouting()
    settle(handle, obj)
    repr_stats(reset=True)
    results = [handle.repr(obj) for _ in range(9)]
    assert all(type(r) is Loud and r == "SHOUT" for r in results)
    # Its text is never seen as an exact str: never once, so never recorded.
    assert events(repr_stats()) == {"python_reprs": 9, "misses": 9}
    assert handle.backoff(obj) is None and handle.entry(obj) is None


def test_the_stable_reprs_wanted_after_failures_double_to_64_and_strikes_saturate(handle):
    obj = object()
    wanted = []
    for _ in range(7):
        handle.strike(obj)
        wanted.append(handle.backoff(obj)[2])
    assert wanted == [2, 4, 8, 16, 32, 64, 64]
    for _ in range(300):
        handle.strike(obj)
    assert handle.backoff(obj) == (0, 255, 64)


def test_after_a_failure_an_object_is_recorded_once_its_text_held(handle, repr_stats):
    pair = Pair(1, "held")
    settle(handle, pair)
    handle.strike(pair)
    handle.strike(pair)  # four reprs of one text wanted
    repr_stats(reset=True)
    for held in range(1, 4):
        handle.repr(pair)
        assert handle.backoff(pair)[0] == held
    pair.right = "moved"
    handle.repr(pair)
    assert handle.backoff(pair)[0] == 1  # another text: counted anew
    for _ in range(3):
        handle.repr(pair)
    assert events(repr_stats(reset=True)) == {"python_reprs": 7, "negative_skips": 7}
    assert handle.entry(pair) is None
    handle.repr(pair)
    assert handle.entry(pair)["confirmed"] is False
    assert events(repr_stats()) == {"python_reprs": 1, "misses": 1, "inserted": 1}


def test_an_unconfirmed_entry_whose_real_repr_differs_is_dropped(handle, repr_stats, overrides):
    loud = []

    class Flaky:
        def __repr__(self):
            return Loud("x") if loud else "x"

    overrides[Flaky.__repr__.__code__] = CONSTANT
    obj = Flaky()
    assert record_entry(handle, obj)["confirmed"] is False
    loud.append(True)  # nothing the recipe reads
    repr_stats(reset=True)
    assert type(handle.repr(obj)) is Loud  # equal text, but not an exact str: not the recorded repr
    assert events(repr_stats()) == {"python_reprs": 1, "confirmations": 1, "cheap_skips": 1}
    assert handle.entry(obj) is None and handle.backoff(obj) == (0, 1, 2)


def test_uncertifiable_classes_answer_from_the_negative_table(handle, repr_stats):
    class Opaque:
        def __repr__(self):
            return "".join(["op", "aque"])

    obj = Opaque()
    assert handle.repr(obj) == "opaque"  # seen
    assert handle.repr(obj) == "opaque"  # classified now: uncertifiable
    assert handle.repr(obj) == "opaque"  # the verdict table says so; the class is remembered
    assert handle.cache()["type_negative"] == 1
    assert handle.repr(Opaque()) == "opaque"
    assert events(repr_stats()) == {"python_reprs": 4, "misses": 2, "pending_audits": 1, "negative_skips": 2}

    Opaque.__repr__.__code__ = (lambda self: "plain").__code__  # new code: asked again
    repr_stats(reset=True)
    assert handle.repr(obj) == "plain"
    assert events(repr_stats()) == {"python_reprs": 1, "misses": 1, "pending_audits": 1}


def test_eviction_drops_the_oldest_quarter_at_8192_entries(handle, repr_stats):
    objs = [Pair(i, None) for i in range(8192)]
    settle(handle, objs[0])
    for obj in objs[:8191]:
        for _ in range(7):  # seen, recorded, confirmed, four hits: the class's entries pay
            handle.repr(obj)
    assert handle.cache()["entries"] == 8191
    handle.repr(objs[8191])
    repr_stats(reset=True)
    handle.repr(objs[8191])
    assert repr_stats()["evicted"] == 2049
    assert handle.cache()["entries"] == 8192 - 2049
    assert handle.entry(objs[2048]) is None and handle.entry(objs[2049]) is not None
    assert handle.entry(objs[8191]) is not None


def test_an_entry_of_exactly_131072_words_is_stored_one_more_is_not(handle, repr_stats):
    class Long:
        def __init__(self, text):
            self.text = text

        def __repr__(self):
            return f"L{self.text}"

    def sized(words):
        # Each character adds about one word (half for the guarded field, half for the text).
        start = 120000 + words - handle.record(Long("a" * 120000))["words"]
        for n in range(start - 4, start + 4):
            obj = Long("".join(["a"] * n))
            if handle.record(obj)["words"] == words:
                return obj
        raise AssertionError(f"no text gives {words} words")

    settle(handle, Long("x"))
    fits, too_big = sized(131072), sized(131073)
    handle.repr(fits)
    handle.repr(too_big)
    repr_stats(reset=True)
    handle.repr(fits)
    handle.repr(too_big)
    assert handle.entry(fits)["words"] == 131072 and handle.entry(too_big) is None
    assert events(repr_stats()) == {"python_reprs": 2, "misses": 2, "inserted": 1, "oversized": 1}
    assert handle.backoff(too_big) == (0, 1, 2)


def test_no_entry_is_served_or_recorded_while_a_repr_is_in_progress(handle, repr_stats):
    pair = Pair(1, 2)
    confirm(handle, pair)
    other = Pair(3, 4)
    seen = []

    class Probe:
        def __repr__(self):
            seen.append((handle.repr(pair), handle.repr(other)))
            return "probe"

    repr_stats(reset=True)
    assert repr([Probe()]) == "[probe]"  # a list repr keeps itself in the thread's running list
    assert seen == [(repr(pair), repr(other))]
    # `other`, seen for the first time, is only watched.
    assert events(repr_stats(reset=True)) == {"python_reprs": 2, "misses": 1, "context_refusals": 1}
    assert repr([Probe()]) == "[probe]"  # now it would be recorded, but not inside another repr
    assert events(repr_stats()) == {"python_reprs": 2, "misses": 1, "context_refusals": 2}
    assert handle.entry(other) is None
    assert handle.repr(pair) == repr(pair) and repr_stats()["hits"] == 1


def test_the_context_check_wants_recursion_headroom(tt):
    assert tt.repr_context_ok(0) and tt.repr_context_ok(40)

    def deep(n):
        return deep(n - 1) if n else (tt.repr_context_ok(0), tt.repr_context_ok(40))

    # About 200 levels are left there: enough for depth 0 (64 wanted), not for depth 40 (384).
    assert deep(sys.getrecursionlimit() - 200) == (True, False)


def test_a_nested_repr_on_the_same_thread_is_served_by_the_real_repr(handle, repr_stats, overrides):
    inner = Pair(5, 6)
    confirm(handle, inner)

    class Outer:
        def __repr__(self):
            return f"Outer({handle.repr(inner)})"

    overrides[Outer.__repr__.__code__] = (1, ([], []))
    outer = Outer()
    settle(handle, outer)
    repr_stats(reset=True)
    # The outer record step has given the cache back before the real repr runs.
    assert handle.repr(outer) == "Outer(Pair(5, 6))"
    assert repr_stats()["hits"] == 1 and repr_stats()["inserted"] == 1


def test_release_flushes_this_thread_now_and_others_at_their_next_repr(handle, repr_stats):
    here, there = Pair(1, "here"), Pair(2, "there")
    confirm(handle, here)
    steps = []
    go, done = threading.Event(), threading.Event()

    def worker():
        confirm(handle, there)
        steps.append(handle.entry(there) is not None)
        go.wait()
        steps.append(handle.entry(there) is not None)  # not flushed until it reprs again
        handle.repr(there)
        steps.append(handle.entry(there))
        done.set()

    thread = threading.Thread(target=worker)
    thread.start()
    while not steps:
        pass
    handle.release()
    assert handle.entry(here) is None and handle.cache()["entries"] == 0
    repr_stats(reset=True)
    go.set()
    done.wait()
    thread.join()
    assert steps[:2] == [True, True]
    assert steps[2] is None  # forgotten: only seen anew, not served
    assert handle.repr(here) == repr(here) and handle.entry(here) is None
    assert repr_stats()["hits"] == 0


def test_an_object_at_a_dead_objects_address_is_served_only_when_its_guards_hold(handle, repr_stats):
    def same_address(make):
        address = id(probe[0])
        del probe[0]
        gc.collect()
        for _ in range(200):
            obj = make()
            if id(obj) == address:
                return obj
            keep.append(obj)
        pytest.skip("the allocator did not reuse the address")

    keep = []
    probe = [Pair(1, "same")]
    confirm(handle, probe[0])
    twin = same_address(lambda: Pair(1, "same"))
    repr_stats(reset=True)
    assert handle.repr(twin) == "Pair(1, 'same')" and repr_stats()["hits"] == 1

    probe = [twin]
    confirm(handle, probe[0])
    del twin
    other = same_address(lambda: Pair(2, "other"))
    repr_stats(reset=True)
    assert handle.repr(other) == "Pair(2, 'other')"
    assert events(repr_stats()) == {"python_reprs": 1, "deopts": 1, "inserted": 1}


def test_the_cache_keeps_neither_objects_nor_their_classes_alive(handle):
    import weakref

    def make():
        namespace = {}  # compiled here, so that nothing but the class holds its code
        exec("class Local:\n"
             "    def __init__(self):\n"
             "        self.parts = [1.5, 'part']\n"
             "    def __repr__(self):\n"
             "        return f'Local({self.parts!r})'\n", namespace)
        return namespace["Local"]()

    obj = make()
    confirm(handle, obj)
    assert handle.repr(obj) == repr(obj)
    refs = [weakref.ref(obj), weakref.ref(type(obj)), weakref.ref(type(obj).__repr__.__code__)]
    del obj
    gc.collect()
    assert [r() for r in refs] == [None, None, None]
    assert handle.cache()["entries"] == 1  # the entry stays until its address is reused or evicted


class Interloper:
    """What other code does while a repr runs: another thread, a collection's finaliser, a signal
    handler, or another tool's monitoring callback. The field changes, is read, and changes back
    before the repr returns. The repr below makes it happen itself (the classifier is told it only
    reads `x`, as a repr interrupted by such code would), while `armed` holds."""

    TOOL = 5  # a monitoring tool id of its own

    def __init__(self, kind):
        self.kind = kind
        self.armed = 0
        self.target = self.value = None
        if kind == "thread":
            self.go, self.back = threading.Semaphore(0), threading.Semaphore(0)
            self.thread = threading.Thread(target=self.other_thread)
            self.thread.start()
        elif kind == "signal handler":
            self.previous = signal.signal(signal.SIGUSR1, lambda signum, frame: self.change())
        elif kind == "tool callback":
            monitoring = sys.monitoring
            monitoring.use_tool_id(self.TOOL, "interloper")
            monitoring.register_callback(self.TOOL, monitoring.events.PY_START, lambda code, offset: self.change())
            monitoring.set_local_events(self.TOOL, poke.__code__, monitoring.events.PY_START)

    def change(self):
        if self.target is not None:
            self.target.x = self.value

    def other_thread(self):
        while True:
            self.go.acquire()
            if self.target is None:
                return
            self.change()
            self.back.release()

    def close(self):
        if self.kind == "thread" and self.thread.is_alive():
            self.target = None
            self.go.release()
            self.thread.join()
        elif self.kind == "signal handler" and self.previous is not None:
            signal.signal(signal.SIGUSR1, self.previous)
            self.previous = None
        elif self.kind == "tool callback" and sys.monitoring.get_tool(self.TOOL) is not None:
            sys.monitoring.set_local_events(self.TOOL, poke.__code__, 0)
            sys.monitoring.free_tool_id(self.TOOL)

    def set(self, target, value):
        self.target, self.value = target, value
        if self.kind == "thread":  # the repr waits while the other thread changes the field
            self.go.release()
            self.back.acquire()
        elif self.kind == "collection":  # a collection whose finaliser changes it
            self.target = None
            Finalised(target, value)
            gc.collect()
        elif self.kind == "signal handler":
            signal.raise_signal(signal.SIGUSR1)  # its handler runs before this returns
        else:
            poke()  # the tool's callback runs as the function starts
        assert target.x == value, self.kind
        self.target = None


def poke():
    return None


class Finalised:
    def __init__(self, target, value):
        self.target, self.value, self.cycle = target, value, self

    def __del__(self):
        self.target.x = self.value


class Watched:
    interloper = None

    def __init__(self, x):
        self.x = x

    def __repr__(self):
        meddler = Watched.interloper
        if meddler is None or not meddler.armed:
            return f"Watched({self.x!r})"
        meddler.armed -= 1
        meddler.set(self, "changed")
        text = f"Watched({self.x!r})"
        meddler.set(self, "steady")
        return text


WATCHED_FIELDS = (1, ([], [(0, [Watched.__repr__.__code__.co_names.index("x")], 2)]))  # self.x, shown with !r


@pytest.mark.parametrize("kind", ["thread", "collection", "signal handler", "tool callback"])
def test_a_change_and_change_back_during_the_recorders_repr_is_never_served(handle, overrides, kind):
    overrides[Watched.__repr__.__code__] = WATCHED_FIELDS
    # Another tool's callbacks run only where the interpreter is not inside one already.
    interrupted = handle.repr_outside_callbacks if kind == "tool callback" else handle.repr
    Watched.interloper = meddler = Interloper(kind)
    try:
        classified = Watched("steady")
        settle(handle, classified)
        obj = Watched("steady")  # new to the cache (the other one keeps its own address)
        meddler.armed = 3  # seen, recorded, then confirmed: each repr interrupted, as a recording's may be
        assert [interrupted(obj) for _ in range(3)] == ["Watched('changed')"] * 3
        meddler.close()
        # Nothing runs in between any more: every text served is the one of the state it is in.
        assert [handle.repr(obj) for _ in range(4)] == ["Watched('steady')"] * 4
        assert handle.entry(obj)["text"] == "Watched('steady')"
    finally:
        Watched.interloper = None
        meddler.close()


@pytest.mark.parametrize("kind", ["thread", "collection", "signal handler"])
def test_verify_mode_reports_no_mismatch_when_other_code_ran_during_its_real_repr(handle, overrides, repr_stats,
                                                                                   kind):
    from tarn import _tarn

    overrides[Watched.__repr__.__code__] = WATCHED_FIELDS
    Watched.interloper = meddler = Interloper(kind)
    try:
        obj = Watched("steady")
        confirm(handle, obj)
        _tarn._repr_reuse_configure(verify=True)
        repr_stats(reset=True)
        # The served text is the one of the state the object is in before and after; only the real
        # repr that checks it sees the field changed meanwhile.
        meddler.armed = 1
        assert handle.repr(obj) == "Watched('changed')"
        stats = repr_stats()
        assert (stats["hits"], stats["verify_checks"], stats["verify_mismatches"]) == (1, 1, 0)
        assert stats["mismatch_examples"] == []
        assert handle.entry(obj)["confirmed"] and handle.repr(obj) == "Watched('steady')"
    finally:
        Watched.interloper = None
        meddler.close()


class Queueing:
    """A repr that queues a pending call (which sets `x`) and then runs code at which the interpreter
    would take it up."""

    def __init__(self, tt, main_thread_only):
        self.tt, self.main_thread_only = tt, main_thread_only
        self.x = "steady"

    def __repr__(self):
        self.tt.repr_add_pending_call(lambda: setattr(self, "x", "changed"), self.main_thread_only)
        for _ in range(3):
            poke()
        return f"Queueing({self.x!r})"


@pytest.mark.parametrize("main_thread_only", [True, False], ids=["main thread's queue", "interpreter's queue"])
def test_pending_calls_wait_for_the_end_of_a_watched_repr(tt, main_thread_only):
    obj = Queueing(tt, main_thread_only)
    assert repr(obj) == "Queueing('changed')"  # unwatched, the call runs inside the repr
    obj.x = "steady"
    watched = tt.repr_watched(obj)
    assert watched["open"] and not watched["others"]
    assert watched["text"] == "Queueing('steady')"  # held off while the repr ran
    assert obj.x == "changed"  # and taken up at the first check after it


class RingTurner:
    """A repr during which a C thread queues a whole turn of the interpreter's ring of pending calls:
    the first hundred set `x` to "changed" (the interpreter takes them up at the check after the
    call that queued them, before `x` is read), the rest set it back (at the checks after the two
    `hash` calls); taken up outside the repr, they do nothing. No Python frame starts but the repr's
    own."""

    def __init__(self, tt):
        self.tt, self.armed, self.x = tt, False, "steady"

    def __repr__(self):
        if self.armed:
            self.tt.repr_queue_flips(self, RingTurner.__repr__.__code__, 100, 300)
        text = f"RingTurner({self.x!r})"
        hash(text)
        hash(text)
        return text


def test_a_turn_of_the_pending_call_ring_inside_a_repr_never_plants_its_text(tt, handle, overrides):
    overrides[RingTurner.__repr__.__code__] = (1, ([], [(0, [RingTurner.__repr__.__code__.co_names.index("x")], 2)]))
    settle(handle, RingTurner(tt))
    obj = RingTurner(tt)
    assert repr(obj) == "RingTurner('steady')"
    obj.armed = True
    assert repr(obj) == "RingTurner('changed')" and obj.x == "steady"  # the turn lands inside a plain repr
    # Seen, recorded, confirmed, served: in the cache's reprs the calls wait for the end of the repr.
    texts = []
    for armed in [True] * 6 + [False] * 2:
        obj.armed = armed
        texts.append(handle.repr(obj))
        for _ in range(3):
            poke()  # calls that waited are taken up, a hundred at each check
    assert obj.x == "steady" and texts[1:] == ["RingTurner('steady')"] * 7
    assert handle.entry(obj)["confirmed"] and handle.entry(obj)["text"] == "RingTurner('steady')"


def test_a_watch_counts_the_frames_a_repr_starts(tt):
    pair = Pair(1, Pair(2, "b"))
    assert tt.repr_watched(pair) | {"text": None} == {
        "text": None, "watchable": True, "open": True, "frames": 2, "others": False}
    assert tt.repr_watched([pair, pair, 3])["frames"] == 4


LOCALE_SCRIPT = r"""
import json, locale
import _tarn_testing as tt


class Money:
    def __init__(self, amount):
        self.amount = amount

    def __repr__(self):
        return f"Money({self.amount:n})"


handle = tt.ReprReuseHandle()
money = Money(1234567)
before = [handle.repr(money) for _ in range(8)]  # enough to be recorded, confirmed and served
try:
    locale.setlocale(locale.LC_NUMERIC, "tarn_grouped.UTF-8")
except locale.Error:
    before = None
print(json.dumps({"before": before, "after": [handle.repr(money), repr(money)]}))
"""


def test_a_text_that_the_locale_decides_is_never_served_after_the_locale_changed(subpython, tmp_path):
    out = json.loads(subpython(LOCALE_SCRIPT, env=grouping_locale(tmp_path)).stdout)
    if out["before"] is None:
        pytest.skip("the C library here does not load a locale made with localedef")
    assert out["before"] == ["Money(1234567)"] * 8
    assert out["after"] == ["Money(1.234.567)"] * 2


def test_an_entry_left_by_an_object_of_another_type_says_nothing_of_a_new_one(handle, repr_stats):
    class Other:
        def __init__(self, x):
            self.x = x

        def __repr__(self):
            return f"Other({self.x!r})"

    settle(handle, Other(0))  # its code classified
    first = [Pair(1, "served")]
    confirm(handle, first[0])
    assert handle.repr(first[0]) == "Pair(1, 'served')"  # the entry served
    address = id(first[0])
    del first[0]
    keep = []
    for _ in range(200):
        obj = Other(2)
        if id(obj) == address:
            break
        keep.append(obj)
    else:
        pytest.skip("the allocator did not reuse the address")
    repr_stats(reset=True)
    assert handle.repr(obj) == "Other(2)"
    # The stale entry is dropped; the new object is only seen, not recorded at once.
    assert handle.entry(obj) is None
    assert events(repr_stats()) == {"python_reprs": 1, "deopts": 1, "misses": 1}


class Kept:
    def __init__(self, n):
        self.n = n

    def __repr__(self):
        return f"Kept({self.n!r})"


def test_a_class_whose_entries_never_serve_is_recorded_only_now_and_then(handle, repr_stats):
    settle(handle, Kept(-1))
    objs = [Kept(i) for i in range(200)]  # kept alive: no object takes another's address
    repr_stats(reset=True)
    for obj in objs:
        handle.repr(obj)  # seen
        handle.repr(obj)  # recorded while the class may be; its entry never serves
    inserted = repr_stats()["inserted"]
    # Eight recordings that earned nothing, then probes after 16, 32 and 64 reprs that could have been.
    assert 8 <= inserted <= 12, inserted


def test_a_class_whose_entries_pay_well_is_recorded_at_first_sight(handle, repr_stats):
    settle(handle, Kept(-1))
    earning = [Kept(i) for i in range(20)]
    for obj in earning:
        for _ in range(8):  # recorded, confirmed, then served
            handle.repr(obj)
    repr_stats(reset=True)
    new = Kept(100)
    assert handle.repr(new) == "Kept(100)"
    assert events(repr_stats()) == {"python_reprs": 1, "misses": 1, "inserted": 1}
    assert handle.entry(new)["confirmed"] is False
