"""The repr entry point: its gates, statistics per type, the classifier drain after a recording,
and verify mode's report of a cached text that is no longer the real one."""

import dataclasses
import json

import pytest

import repr_overrides
from repr_support import confirm, events, record_entry, settle
from tarn import _tarn


@dataclasses.dataclass
class Item:
    name: str
    price: float


class Plain:
    pass


@pytest.fixture
def overrides():
    before = repr_overrides.OVERRIDES
    repr_overrides.OVERRIDES = dict(before)
    yield repr_overrides
    repr_overrides.OVERRIDES = before


def test_only_python_level_reprs_enter_the_cache_path(handle, repr_stats):
    for obj in (1, 2**70, "text", Plain(), [Item("a", 1.0)], Plain):
        assert handle.repr(obj) == repr(obj)
    assert repr_stats()["python_reprs"] == 0 and repr_stats()["per_type"] == {}
    with pytest.raises(ValueError, match="boom"):
        handle.repr(type("Raising", (), {"__repr__": lambda self: (_ for _ in ()).throw(ValueError("boom"))})())
    assert repr_stats()["python_reprs"] == 1


@pytest.mark.parametrize("gate", ["disabled", "eval frame"])
def test_closed_gates_serve_the_plain_repr_and_count_nothing(tt, handle, repr_stats, gate):
    item = Item("a", 1.0)
    confirm(handle, item)
    repr_stats(reset=True)
    try:
        if gate == "disabled":
            _tarn._repr_reuse_configure(enabled=False)
        else:
            tt.repr_forward_eval_frame(True)
        assert handle.repr(item) == repr(item)
    finally:
        _tarn._repr_reuse_configure(enabled=True)
        tt.repr_forward_eval_frame(False)
    assert events(repr_stats()) == {} and repr_stats()["per_type"] == {}
    assert handle.repr(item) == repr(item) and repr_stats()["hits"] == 1


def test_a_repr_asked_while_the_cache_is_in_use_is_plain(handle, repr_stats):
    item = Item("busy", 2.0)
    confirm(handle, item)
    repr_stats(reset=True)
    assert handle.repr_while_busy(item) == repr(item)
    stats = repr_stats()
    assert events(stats) == {"python_reprs": 1}
    assert stats["per_type"]["Item"][6] == 1 and sum(stats["per_type"]["Item"][0:6:2]) == 0


def test_per_type_numbers_by_outcome(handle, repr_stats):
    item = Item("x", 1.0)
    record_entry(handle, item)
    repr_stats(reset=True)
    handle.repr(item)  # confirmed by the real repr (class 3)
    handle.repr(item)  # hit (class 1)
    item.price = 2.0
    handle.repr(item)  # the entry had served: deopt, recorded again (class 2)
    item.price = 3.0
    handle.repr(item)  # this one had not: deopt, only watched (class 2)
    handle.repr(Item("y", 1.0))  # seen once (class 4)
    numbers = repr_stats()["per_type"]["Item"]
    assert len(numbers) == 11
    assert [numbers[i] for i in (0, 2, 4, 6)] == [1, 2, 1, 1]
    assert all(numbers[i] > 0 for i in (1, 3, 5, 7)) and numbers[10] == repr_stats()["avoided_ns"] > 0
    # What reuse cost beyond the real reprs it made, and those reprs: the five calls' time.
    assert numbers[8] > 0 and numbers[9] > 0 and numbers[8] + numbers[9] == sum(numbers[1:8:2])


def test_native_dump_msgpack_keeps_the_plain_repr(repr_stats):
    item = Item("dump", 3.0)
    for _ in range(4):
        _tarn._native_dump_msgpack(item)
    assert repr_stats()["python_reprs"] == 0


class TableRaising(dict):
    """A classifier test table whose lookup raises, so `classify` raises."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def __contains__(self, code):
        raise self.error


@pytest.mark.parametrize("error, slot", [(TypeError("bad"), False), (KeyboardInterrupt(), None)])
def test_a_raising_classifier(tt, handle, repr_stats, overrides, error, slot):
    Fresh = type("Fresh", (), {"__repr__": eval("lambda self: 'fresh'")})  # new code for each case

    overrides.OVERRIDES = TableRaising(error)
    fresh = Fresh()
    assert handle.repr(fresh) == "fresh"  # seen: its next repr is recorded, and its code classified
    if isinstance(error, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            handle.repr(fresh)  # the classifier's interrupt replaces the repr's result
    else:
        assert handle.repr(fresh) == "fresh"
    assert tt.repr_verdict_slot(Fresh.__repr__.__code__) is slot
    assert repr_stats()["pending_audits"] == 1


def test_a_classifier_answer_that_does_not_parse_is_uncertifiable(tt, handle, overrides):
    class Odd:
        def __repr__(self):
            return "odd"

    overrides.OVERRIDES[Odd.__repr__.__code__] = (10,)  # no payload item
    odd = Odd()
    assert handle.repr(odd) == handle.repr(odd) == "odd"
    assert tt.repr_verdict_slot(Odd.__repr__.__code__) is False


def test_the_real_repr_error_survives_the_drain(tt, handle):
    class Failing:
        fail = False

        def __repr__(self):
            if self.fail:
                raise LookupError("real")
            return "fine"

    obj = Failing()
    assert handle.repr(obj) == "fine"  # seen
    obj.fail = True
    with pytest.raises(LookupError, match="real"):
        handle.repr(obj)  # recorded, its code classified after the real repr raised
    assert tt.repr_verdict_slot(Failing.__repr__.__code__) is False


def test_a_drain_prunes_dead_code_slots_past_4096(tt, handle):
    codes = [compile(f"x = {i}", "<dead>", "exec") for i in range(4100)]
    for code in codes:
        tt.repr_verdict_store(code, False)
    del codes
    assert tt.repr_verdict_table() >= 4096

    class Fresh:
        def __repr__(self):
            return "fresh"

    fresh = Fresh()
    handle.repr(fresh)
    handle.repr(fresh)
    assert tt.repr_verdict_table() < 4096 and tt.repr_verdict_slot(Fresh.__repr__.__code__) is True


VERIFY_SCRIPT = r"""
import json, os
import _tarn_testing as tt
import repr_overrides as table
from tarn import _tarn

table.install(tt)

class Point:
    def __init__(self, x):
        self.x = x
        self.fail = False

    def __repr__(self):
        if self.fail:
            raise ValueError("boom")
        return f"Point(x={self.x})"

table.OVERRIDES[Point.__repr__.__code__] = (1, ([], []))  # wrong on purpose: the text shows x
_tarn._repr_reuse_configure(stats=True)
h = tt.ReprReuseHandle()
p = Point(1)
for _ in range(3):
    h.repr(p)
same = h.repr(p)  # a verified hit
out = {"same": [same, same is not h.entry(p)["text"]]}
p.x = 2
out["changed"] = [h.repr(p), h.entry(p)]
for _ in range(3):
    h.repr(p)
p.fail = True
try:
    h.repr(p)
except ValueError as e:
    out["raised"] = str(e)
p.fail = False
for i in range(3, 25):
    for _ in range(6):  # recorded, confirmed, hits enough to pay for the recording
        h.repr(p)
    p.x = i
    h.repr(p)
out["stats"] = _tarn._repr_reuse_stats()
print(json.dumps(out))
"""


def test_verify_mode_reports_a_stale_cached_text(subpython, tmp_path):
    log = tmp_path / "verify.log"
    proc = subpython(VERIFY_SCRIPT, env={"TARN_REPR_REUSE_VERIFY": "1", "TARN_REPR_REUSE_VERIFY_LOG": str(log)})
    out = json.loads(proc.stdout)
    assert out["same"] == ["Point(x=1)", True]
    assert out["changed"] == ["Point(x=2)", None]
    assert out["raised"] == "boom"
    examples = ['Point: cached "Point(x=1)" != real "Point(x=2)"',
                'Point: cached "Point(x=2)" != real raised ValueError: boom']
    examples += [f'Point: cached "Point(x={i - 1})" != real "Point(x={i})"' for i in range(3, 25)]
    lines = [line for line in proc.stderr.splitlines() if line.startswith("tarn repr reuse MISMATCH ")]
    assert lines == ["tarn repr reuse MISMATCH " + e for e in examples]
    assert log.read_text() == "".join(e + "\n" for e in examples)
    stats = out["stats"]
    assert stats["mismatch_examples"] == examples[:20]
    assert stats["verify_mismatches"] == 24 and stats["verify_checks"] >= 24 and stats["verify_repr_ns"] > 0
    assert stats["per_type"]["Point"][0] == stats["hits"] and stats["per_type"]["Point"][10] == stats["avoided_ns"]


def test_verify_mode_without_a_writable_log_reports_on_standard_error_only(subpython, tmp_path):
    proc = subpython(VERIFY_SCRIPT, env={"TARN_REPR_REUSE_VERIFY": "1", "TARN_REPR_REUSE_VERIFY_LOG": str(tmp_path)})
    assert json.loads(proc.stdout)["changed"][0] == "Point(x=2)"
    assert proc.stderr.count("tarn repr reuse MISMATCH ") == 24


def test_verify_mode_counts_checks_of_unchanged_objects(handle, repr_stats):
    item = Item("v", 1.0)
    confirm(handle, item)
    _tarn._repr_reuse_configure(verify=True)
    cached = handle.entry(item)["text"]
    fresh = handle.repr(item)
    assert fresh == cached and fresh is not cached
    stats = repr_stats()
    assert (stats["hits"], stats["verify_checks"], stats["verify_mismatches"]) == (1, 1, 0)
