"""Repr reuse on both front ends while other code changes a field and changes it back inside reprs:
an audit hook (Python code, or a C function that starts no frame), pending calls queued from a C thread, a signal handler inside an asyncio program,
another tool's profile function on another thread, another monitoring tool. No entry may keep a
text that its object no longer has: once the meddling stops, every text served is the object's
(and in verify mode, every hit matches the real repr)."""

import json

import pytest

from conftest import run_script

FLIP_SCRIPT = r"""
import asyncio, dataclasses, json, os, signal, sys, tempfile, threading

import _tarn_testing as tt
from repr_support import local_texts, record_through
from tarn import _tarn

FRONT_END, VERIFY, KIND, TRIES = "FRONT_END", VERIFY_MODE, "KIND", 100
# A round of pending calls is spread over 300 leaves at most: it fits in one repr.
LEAVES = 200 if KIND == "pending calls from a C thread" else 120
_tarn._repr_reuse_configure(verify=VERIFY)


class Leaf:
    def __init__(self, owner, sets):
        self.owner, self.sets = owner, sets

    def __repr__(self):
        return f"L({self.sets!r})"


# A dataclass's repr reads `id(self)` in its recursion guard: an audit event for each leaf shown.
@dataclasses.dataclass
class GuardedLeaf:
    owner: object = dataclasses.field(repr=False)
    sets: str


LEAF = GuardedLeaf if KIND.endswith("audit hook") else Leaf


class Flip:
    # Leaves before and after the field, so that the meddler may run on either side of its read.
    def __init__(self):
        self.x = "steady"
        self.before = [LEAF(self, "changed") for _ in range(LEAVES)]
        self.after = [LEAF(self, "steady") for _ in range(LEAVES)]

    def __repr__(self):
        return f"Flip({self.before!r}, {self.x!r}, {self.after!r})"


def use(flip):
    return 1


def step():
    return 2


# A class of its own for each try, so that no try waits for another's entries to pay.
flips = [type("Flip", (Flip,), {})() for _ in range(TRIES)]
leaves = {id(leaf): leaf for flip in flips for leaf in flip.before + flip.after}
leaf_codes = (Leaf.__repr__.__code__, GuardedLeaf.__repr__.__wrapped__.__code__)
armed = False


def meddle(leaf):
    if armed:
        leaf.owner.x = leaf.sets


def in_leaf(frame):
    # The leaf whose repr `frame` runs, or None.
    return frame.f_locals["self"] if frame is not None and frame.f_code in leaf_codes else None


if KIND == "audit hook":
    def hook(event, args):
        if event == "builtins.id" and args[0] in leaves:
            meddle(leaves[args[0]])

    sys.addaudithook(hook)
elif KIND == "C audit hook":
    hooked = {}  # a leaf's id: (its owner, what it sets), while armed
    sys.addaudithook(tt.repr_c_audit_hook(hooked))
elif KIND.startswith("signal handler"):
    def handler(signum, frame):
        leaf = in_leaf(frame)
        if leaf is not None:
            meddle(leaf)
elif KIND == "profile function on another thread":
    main = threading.get_ident()

    def profile(frame, event, arg):
        leaf = in_leaf(sys._current_frames().get(main))
        if leaf is not None:
            meddle(leaf)

    def spin():
        threading.setprofile(None)
        sys.setprofile(profile)
        while armed:
            step()

elif KIND == "another monitoring tool":
    tool = 4
    sys.monitoring.use_tool_id(tool, "meddler")
    sys.monitoring.register_callback(tool, sys.monitoring.events.PY_START,
                                     lambda code, offset: meddle(sys._getframe(1).f_locals["self"]))
    sys.monitoring.set_local_events(tool, Leaf.__repr__.__code__, sys.monitoring.events.PY_START)


def start():
    global armed
    armed = True
    if KIND == "C audit hook":
        hooked.update((key, (leaf.owner, leaf.sets)) for key, leaf in leaves.items())
    elif KIND == "pending calls from a C thread":
        tt.repr_flood_start(Leaf.__repr__.__code__, 300)
    elif KIND.startswith("signal handler"):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.00003, 0.00003)
    elif KIND == "profile function on another thread":
        global spinner
        sys.setswitchinterval(0.00001)
        spinner = threading.Thread(target=spin)
        spinner.start()


def stop():
    global armed
    armed = False
    if KIND == "C audit hook":
        hooked.clear()
    elif KIND == "pending calls from a C thread":
        tt.repr_flood_stop()
    elif KIND.startswith("signal handler"):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    elif KIND == "profile function on another thread":
        spinner.join()
        sys.setswitchinterval(0.005)


outcome = {}


def meddled():
    start()
    for flip in flips:
        for _ in range(6):  # seen, recorded, confirmed, then served
            use(flip)
    stop()


def body():
    if KIND == "signal handler in an asyncio program":
        async def main():
            meddled()

        asyncio.run(main())
    else:
        meddled()
    for flip in flips:
        flip.x = "steady"
    _tarn._repr_reuse_stats(reset=True)
    for flip in flips:  # nothing meddles any more: each shows its one state
        use(flip)
    stats = _tarn._repr_reuse_stats()
    outcome.update(hits=stats["hits"], mismatches=stats["verify_mismatches"])


data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
shown = [text.split("], ")[1].split(",")[0] for text in local_texts(data, "use", "flip", "call")]
print(json.dumps(dict(outcome, meddled=shown[:-TRIES].count("'changed'"), after=shown[-TRIES:])))
"""

# Each meddler, and whether entries serve once it stops: most do where it never ran inside a watched
# repr (pending calls wait for its end; another tool's callbacks do not run inside the recorder's);
# none where it runs in every repr (an audit hook, once added, runs at the `id` of every dataclass
# repr; one that starts no frame keeps anything from being recorded); where it lands at random (a timer's signal, another thread), as many as it left alone.
KINDS = {
    "audit hook": "none",
    "C audit hook": "none",
    "pending calls from a C thread": "most",
    "signal handler in an asyncio program": "some",
    "profile function on another thread": "some",
    "another monitoring tool": "most",
}


@pytest.mark.parametrize("verify", [False, True], ids=["served", "verify mode"])
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_field_changed_and_changed_back_inside_reprs_never_leaves_its_text_in_an_entry(tmp_path, kind, front_end,
                                                                                        verify):
    # Each run is 100 objects of 240 or 400 leaves shown seven times (about 1 s; the timer's every
    # 30 us).
    script = FLIP_SCRIPT.replace('"FRONT_END"', repr(front_end)).replace("VERIFY_MODE", repr(verify))
    out = run_script(tmp_path, script.replace('"KIND"', repr(kind)), timeout=240)
    if kind in ("audit hook", "C audit hook", "signal handler in an asyncio program"):
        assert out["meddled"] > 0  # the meddler did change texts inside reprs
    assert out["after"] == ["'steady'"] * 100
    assert out["mismatches"] == 0
    served = {"none": out["hits"] == 0, "most": out["hits"] > 60, "some": True}
    assert served[KINDS[kind]], out["hits"]


ASYNCIO_SCRIPT = r"""
import asyncio, dataclasses, json, os, tempfile

from repr_support import record_through
from tarn import _tarn

FRONT_END = "FRONT_END"


def make_class():
    @dataclasses.dataclass
    class Point:
        x: int
        label: str

    return Point


def use(point):
    return 1


def served(points, rounds):
    # The share of these reprs served from the cache.
    before = _tarn._repr_reuse_stats()
    for _ in range(rounds):
        for point in points:
            use(point)
    after = _tarn._repr_reuse_stats()
    return (after["hits"] - before["hits"]) / (after["python_reprs"] - before["python_reprs"])


outside, inside = make_class(), make_class()  # neither class's entries pay for the other's
rates = {}


def body():
    rates["outside"] = served([outside(i, "p") for i in range(30)], 40)

    async def main():
        await asyncio.sleep(0)
        rates["inside"] = served([inside(i, "p") for i in range(30)], 40)

    asyncio.run(main())


record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
print(json.dumps(rates))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_an_asyncio_program_is_served_as_often_as_the_same_code_outside_it(tmp_path, front_end):
    # asyncio's runner installs a Python-level signal handler: its runs would be counted in any
    # repr they interrupted, so it refuses nothing.
    rates = run_script(tmp_path, ASYNCIO_SCRIPT.replace('"FRONT_END"', repr(front_end)))
    assert rates["outside"] > 0.8 and rates["inside"] >= 0.9 * rates["outside"], rates


RING_SCRIPT = r"""
import json, os, tempfile

import _tarn_testing as tt
import repr_overrides
from repr_support import local_texts, record_through
from tarn import _tarn

FRONT_END, VERIFY, TRIES = "FRONT_END", VERIFY_MODE, 100
_tarn._repr_reuse_configure(verify=VERIFY)
repr_overrides.install(tt)


class RingTurner:
    # While armed, a C thread queues a whole turn of the interpreter's ring of pending calls inside
    # each repr: the first hundred set `x` to "changed" before it is read (the interpreter takes them
    # up at the check after the call that queued them), the rest set it back at the checks after
    # the `hash` calls; taken up outside the repr, they do nothing. No Python frame starts but the
    # repr's own; the classifier is told it reads `x`.
    def __init__(self):
        self.armed, self.x = False, "steady"

    def __repr__(self):
        if self.armed:
            tt.repr_queue_flips(self, RingTurner.__repr__.__code__, 100, 300)
        text = f"RingTurner({self.x!r})"
        hash(text)
        hash(text)
        return text


code = RingTurner.__repr__.__code__
repr_overrides.OVERRIDES[code] = (1, ([], [(0, [code.co_names.index("x")], 2)]))


def use(turner):
    return 1


turners = [RingTurner() for _ in range(TRIES)]
outcome = {}


def body():
    for turner in turners:
        turner.armed = True
        for _ in range(6):  # seen, recorded, confirmed, then served
            use(turner)
        turner.armed = False
    _tarn._repr_reuse_stats(reset=True)
    for turner in turners:
        use(turner)
    stats = _tarn._repr_reuse_stats()
    outcome.update(hits=stats["hits"], mismatches=stats["verify_mismatches"])


data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
shown = local_texts(data, "use", "turner", "call")
print(json.dumps(dict(outcome, meddled=shown[:-TRIES].count("RingTurner('changed')"), after=shown[-TRIES:])))
"""


@pytest.mark.parametrize("verify", [False, True], ids=["served", "verify mode"])
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_turn_of_the_pending_call_ring_inside_reprs_never_leaves_its_text_in_an_entry(tmp_path, front_end, verify):
    script = RING_SCRIPT.replace('"FRONT_END"', repr(front_end)).replace("VERIFY_MODE", repr(verify))
    out = run_script(tmp_path, script)
    # The turn did change texts inside reprs, those not watched; watched ones show another text, so
    # few entries are made.
    assert out["meddled"] > 0
    assert out["after"] == ["RingTurner('steady')"] * 100 and out["mismatches"] == 0
