"""Parsing the classifier's answers into verdicts, and the process-wide verdict table."""

import json
import os
import subprocess
import sys

import pytest

# Verdict kinds in their declared order.
FIELDS, THREAD_MODULE, GET_IDENT, ATTR_GETTER, TUPLE_FORMAT, CONTEXT_REPR = range(6)


def code():
    def f(self):
        return self.a.b.c.name  # co_names: a, b, c, name

    return f.__code__


def field(path, mode, from_type):
    return ([*path], mode, from_type)


@pytest.mark.parametrize(
    "result, expected",
    [
        ((1, ((), [])), (FIELDS, False, [])),
        ((1, (["type", "type"], [(1, [0, 2], 2)])), (FIELDS, True, [field([0, 2], 2, True)])),
        ((1, ([], [(0, [3], 0), (1, [], 3)])), (FIELDS, False, [field([3], 0, False), field([], 3, True)])),
        ((2, (1, 2)), (THREAD_MODULE, False, [])),
        ((3, [0, 5]), (GET_IDENT, False, [])),
        ((5, (4,)), (TUPLE_FORMAT, False, [])),
        ((10, None), (CONTEXT_REPR, False, [])),
    ],
)
def test_well_formed_recipes(tt, result, expected):
    verdict = tt.repr_parse_verdict(code(), result)
    assert (verdict["kind"], verdict["uses_type"], verdict["fields"]) == expected


def test_indices_of_wrappers_and_formats(tt):
    assert tt.repr_parse_verdict(code(), (2, (1, 2)))["indices"] == (1, 2)
    assert tt.repr_parse_verdict(code(), (3, (7, 0)))["indices"] == (7, 0)
    assert tt.repr_parse_verdict(code(), (5, (4,)))["indices"][0] == 4


def test_attribute_getter_names_its_co_names_index(tt):
    verdict = tt.repr_parse_verdict(code(), (4, "name"))
    assert verdict["kind"] == ATTR_GETTER and verdict["indices"][0] == 3
    with pytest.raises(ValueError):
        tt.repr_parse_verdict(code(), (4, "missing"))


@pytest.mark.parametrize(
    "variant, kind", [(10, 5), (11, 6), (12, 7), (20, 8), (21, 9), (22, 10), (23, 11), (26, 12), (30, 13)]
)
def test_variants_without_payload(tt, variant, kind):
    assert tt.repr_parse_verdict(code(), (variant, object()))["kind"] == kind


@pytest.mark.parametrize(
    "result",
    [
        (1, (["len"], [])),
        (1, (["type", "len"], [(0, [0], 0)])),
        (1, ([], [(0, [0], 0), (2, [0], 0)])),
        (1, ([], [(0, [0], 4), (0, [1], 0)])),
        (7, None),
        (0, None),
        *[(n, None) for n in (6, 8, 9, 13, 19, 24, 25, 27, 29, 31, 1000)],
    ],
)
def test_uncertifiable_recipes(tt, result):
    assert tt.repr_parse_verdict(code(), result) is None


@pytest.mark.parametrize(
    "result, error",
    [
        ((1, ([], [(0, [-1], 0)])), OverflowError),
        ((1, ([], [(0, [0], 256)])), OverflowError),
        ((1, ([], [(2**32, [0], 0)])), OverflowError),
        ((2**32, None), OverflowError),
        (("1", None), TypeError),
        ((1, ([1], [])), TypeError),
        ((1, (["len", 1], [])), TypeError),
        ((1, ([], [(0, [0])])), IndexError),
        ((10,), IndexError),
        ((2, (1,)), IndexError),
        ((1, None), TypeError),
    ],
)
def test_misshaped_recipes_are_errors(tt, result, error):
    with pytest.raises(error):
        tt.repr_parse_verdict(code(), result)


def test_the_classifier_answers_parse(tt):
    import dataclasses

    from tarn import _repr_audit

    @dataclasses.dataclass
    class Point:
        x: int
        y: str

    inner = Point.__repr__.__wrapped__.__code__
    verdict = tt.repr_parse_verdict(inner, _repr_audit.classify(inner))
    assert verdict["kind"] == FIELDS and not verdict["uses_type"]
    names = [[inner.co_names[i] for i in path] for path, _, _ in verdict["fields"]]
    assert names == [["__class__", "__qualname__"], ["x"], ["y"]]
    wrapper = Point.__repr__.__code__
    assert tt.repr_parse_verdict(wrapper, _repr_audit.classify(wrapper))["kind"] == GET_IDENT


def run(code_text):
    proc = subprocess.run(
        [sys.executable, "-c", code_text], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_slots_of_live_code_never_change_and_dead_ones_wait_for_pruning():
    out = run("""
import gc, json, _tarn_testing as tt
codes = [compile(f"x = {i}", "<verdict>", "exec") for i in range(4096)]
for i, c in enumerate(codes):
    tt.repr_verdict_store(c, i % 2 == 0)
kept = codes[0]
tt.repr_verdict_store(kept, False)  # a later verdict for live code is dropped
steps = {"full": tt.repr_verdict_table(), "kept": tt.repr_verdict_slot(kept), "odd": tt.repr_verdict_slot(codes[1])}
dead = [id(c) for c in codes[4000:4010]]
del codes[4000:4010]
gc.collect()
steps["dead_still_counted"] = tt.repr_verdict_table()
steps["pruned"] = tt.repr_verdict_table(True)
late = compile("late = 1", "<verdict>", "exec")
steps["unknown"] = tt.repr_verdict_slot(late)
tt.repr_verdict_store(late, True)
steps["stored"] = tt.repr_verdict_slot(late)
print(json.dumps(steps))
""")
    assert out == {"full": 4096, "kept": True, "odd": False, "dead_still_counted": 4096, "pruned": 4086,
                   "unknown": None, "stored": True}


def test_a_stale_slot_is_replaced_by_new_code_at_its_address():
    out = run("""
import gc, json, _tarn_testing as tt
first = compile("a = 1", "<verdict>", "exec")
template = first.replace()
address = id(first)
tt.repr_verdict_store(first, True)
del first
gc.collect()
# Make code objects (all kept) until one lands where the dead one lived.
others = []
for i in range(50000):
    candidate = template.replace(co_name=f"n{i}")
    if id(candidate) == address:
        break
    others.append(candidate)
else:
    print(json.dumps("no address reuse"))
    raise SystemExit
stale = tt.repr_verdict_slot(candidate)
tt.repr_verdict_store(candidate, False)
print(json.dumps([stale, tt.repr_verdict_slot(candidate), tt.repr_verdict_table()]))

""")
    if out == "no address reuse":
        pytest.skip("the allocator never reused the address")
    assert out == [None, False, 1]
