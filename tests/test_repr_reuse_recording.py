"""Repr reuse on the recording path: a front end's records show the real repr of every value,
served from the cache once it is confirmed; stopping a recording releases the cache. A value is
seen once, recorded at its next repr, confirmed by the one after, then served."""

import dataclasses

import pytest

from conftest import run_script
from repr_support import events, grouping_locale, local_texts
from tarn import _tarn, monitoring


@dataclasses.dataclass
class Point:
    x: int
    label: str


def use(point):
    return 1


def recorded_points(data, co_name="use"):
    """The `point` local of every record of `co_name`, in order."""
    return local_texts(data, co_name, "point")


def test_a_dataclass_local_is_recorded_then_served_and_released(db_path, repr_stats):
    point = Point(10**6, "far")
    stages = []

    def stage():
        stats = repr_stats(reset=True)
        stages.append(events(stats))

    with monitoring.recording(db_path) as monitor:
        for _ in range(6):
            use(point)
        stage()
        point.x = 2
        use(point)
        stage()
        monitor.set_active(False)  # stops recording: the cache is released
        monitor.set_active(True)
        use(point)
        stage()
        data = monitor.build_trace()
    # The wrapper's code is shared by every dataclass: an earlier test may have had it classified.
    pending = stages[0]["pending_audits"]
    assert pending in (1, 2)
    assert stages == [
        {"python_reprs": 12, "misses": pending + 2, "pending_audits": pending, "inserted": 1, "confirmations": 1,
         "hits": 9 - pending},
        {"python_reprs": 2, "deopts": 1, "inserted": 1, "confirmations": 1},
        {"python_reprs": 2, "misses": 2, "inserted": 1},
    ]
    assert recorded_points(data) == ["Point(x=1000000, label='far')"] * 12 + ["Point(x=2, label='far')"] * 4


def test_plain_values_never_enter_the_cache_path(db_path, repr_stats):
    class NoRepr:
        pass

    def take(a, b, c):
        return a

    with monitoring.recording(db_path):
        for _ in range(3):
            take(1, NoRepr(), [2**80, "s"])
    assert repr_stats()["python_reprs"] == 0


@dataclasses.dataclass
class Spot:
    """A class of its own, so its repr waits for the classifier whatever ran before."""

    x: int
    label: str


def use_spot(point):
    return 1


def test_the_same_through_the_profiler(db_path, repr_stats):
    from tarn import profiler as profiling

    point = Spot(10**6, "far")
    stages = []

    def stage():
        stats = repr_stats(reset=True)
        stages.append(events(stats))

    recorder = profiling.start(db_path)
    try:
        for _ in range(6):
            use_spot(point)
        stage()
        point.x = 2
        use_spot(point)
        stage()
        recorder.rust_profiler.release_repr_reuse()  # as after recording stopped
        use_spot(point)
        stage()
    finally:
        recorder.stop()
    data = recorder.rust_profiler.build_trace()
    pending = stages[0]["pending_audits"]
    assert pending in (1, 2)
    assert stages == [
        {"python_reprs": 12, "misses": pending + 2, "pending_audits": pending, "inserted": 1, "confirmations": 1,
         "hits": 9 - pending},
        {"python_reprs": 2, "deopts": 1, "inserted": 1, "confirmations": 1},
        {"python_reprs": 2, "misses": 2, "inserted": 1},
    ]
    assert recorded_points(data, "use_spot") == ["Spot(x=1000000, label='far')"] * 12 + ["Spot(x=2, label='far')"] * 4


SIGNAL_FLIP_SCRIPT = r"""
import json, os, signal, tempfile

from repr_support import local_texts, record_through

FRONT_END, TRIES, LEAVES = sys.argv[1], 400, 250


class Leaf:
    def __init__(self, owner, sets):
        self.owner, self.sets = owner, sets

    def __repr__(self):
        return f"L({self.sets!r})"


class Flip:
    # Leaves before and after the field, so that a handler may run on either side of its read.
    def __init__(self):
        self.x = "steady"
        self.before = [Leaf(self, "changed") for _ in range(LEAVES)]
        self.after = [Leaf(self, "steady") for _ in range(LEAVES)]

    def __repr__(self):
        return f"Flip({self.before!r}, {self.x!r}, {self.after!r})"


def handler(signum, frame):
    # Inside a leaf's repr: the field changes while the leaves before it are shown, and changes back
    # while those after it are.
    if frame is not None and frame.f_code is Leaf.__repr__.__code__:
        leaf = frame.f_locals["self"]
        leaf.owner.x = leaf.sets


def use(flip):
    return 1


# A class of its own for each try, so that no try waits for another's entries to pay.
flips = [type("Flip", (Flip,), {})() for _ in range(TRIES)]


def body():
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.00003, 0.00003)
    for flip in flips:
        for _ in range(6):  # seen, recorded, confirmed, then served
            use(flip)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)
    for flip in flips:
        flip.x = "steady"
    for flip in flips:  # nothing meddles any more: each shows its one state
        use(flip)


data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
shown = [text.split("], ")[1].split(",")[0] for text in local_texts(data, "use", "flip", "call")]
print(json.dumps({"interrupted": shown[:-TRIES].count("'changed'"), "after": shown[-TRIES:]}))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_signal_handler_that_changes_a_field_and_back_during_reprs_never_plants_its_text(tmp_path, front_end):
    # The cost (2-8 s, 50-90 s under the sanitizers) is a timer signal every 30 us over 2,400 reprs,
    # enough for the handler to land inside reprs. The timer runs on the clock, so a process that
    # gets less of a core runs the handler more often for the same work, up to once at every check
    # the interpreter makes. Under the sanitizers it runs so even on an idle core (a handler run
    # there takes about 170 us of CPU, against 30 us between signals), so beside other tests the
    # run is no weaker and costs no more CPU, only more time: tests/long_tests.txt starts it first,
    # and the timeout allows for a shared core.
    out = run_script(tmp_path, SIGNAL_FLIP_SCRIPT.replace("sys.argv[1]", repr(front_end)), timeout=600)
    assert out["interrupted"] > 0  # the handler did run inside reprs
    assert out["after"] == ["'steady'"] * 400


LOCALE_FLIP_SCRIPT = r"""
import json, locale, os, sys, tempfile

from repr_support import local_texts, record_through

FRONT_END, TRIES = sys.argv[1], 400
os.environ["LOCPATH"] = LOCPATH


class Money:
    def __init__(self, amount):
        self.amount = amount

    def __repr__(self):
        return f"Money({self.amount:n})"


def use(money):
    return 1


money = Money(1234567)
expected = []


def body():
    # The locale changes every few reprs: each record must show the text of the locale it was
    # recorded under, whatever the cache had seen before.
    for i in range(TRIES):
        locale.setlocale(locale.LC_NUMERIC, "tarn_grouped.UTF-8" if i % 2 else "C")
        for _ in range(4):
            expected.append(repr(money))
            use(money)
    locale.setlocale(locale.LC_NUMERIC, "C")


data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
shown = local_texts(data, "use", "money", "call")
print(json.dumps({"shown": shown, "expected": expected}))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_text_that_the_locale_decides_is_recorded_as_the_locale_gives_it(tmp_path, front_end):
    env = grouping_locale(tmp_path)
    script = LOCALE_FLIP_SCRIPT.replace("sys.argv[1]", repr(front_end)).replace(
        'os.environ["LOCPATH"] = LOCPATH', f'os.environ["LOCPATH"] = {env["LOCPATH"]!r}')
    out = run_script(tmp_path, script, timeout=120)
    assert len(set(out["expected"])) == 2  # the locale did change the real text
    wrong = [i for i, (got, want) in enumerate(zip(out["shown"], out["expected"])) if got != want]
    assert len(out["shown"]) == len(out["expected"]) == 1600 and wrong == []


AUDIT_HOOK_SCRIPT = r"""
import dataclasses, json, os, sys, tempfile

from repr_support import local_texts, record_through
from tarn import _tarn

FRONT_END = sys.argv[1]


@dataclasses.dataclass
class Tally:
    seen: int = 0


class Label:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Label({self.name!r})"


def use(tally, label):
    return 1


tally, label = Tally(), Label("quiet")
TALLY = id(tally)


def hook(event, args):
    # Runs inside every real repr of the tally, at the event its recursion guard raises by taking
    # the tally's id: each repr shows one more.
    if event == "builtins.id" and args[0] == TALLY:
        tally.seen += 1


def body():
    for _ in range(6):  # seen, recorded, confirmed, then served
        use(tally, label)
    sys.addaudithook(hook)
    _tarn._repr_reuse_stats(reset=True)
    for _ in range(6):
        use(tally, label)


_tarn._repr_reuse_configure(stats=True)
data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
print(json.dumps({"tallies": local_texts(data, "use", "tally"),
                  "label_hits": _tarn._repr_reuse_stats()["per_type"]["Label"][0]}))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_an_audit_hook_added_after_an_entry_served_runs_in_every_later_repr(tmp_path, front_end):
    out = run_script(tmp_path, AUDIT_HOOK_SCRIPT.replace("sys.argv[1]", repr(front_end)))
    assert out["tallies"] == ["Tally(seen=0)"] * 12 + [f"Tally(seen={n})" for n in range(1, 13)]
    # A repr that raises no event is recorded again under the new hook, and served.
    assert out["label_hits"] > 0
