"""Repr-reuse switches and statistics: the environment, `_repr_reuse_configure` and
`_repr_reuse_stats`, each in a fresh process."""

import inspect
import json
import os
import subprocess
import sys

import pytest

import tarn._tarn as native

COUNTERS = [
    "verify_repr_ns", "python_reprs", "hits", "deopts", "misses", "uncertifiable", "pending_audits",
    "negative_skips", "cheap_skips", "confirmations", "changed_during_repr", "oversized", "inserted", "evicted",
    "context_refusals", "verify_checks", "verify_mismatches", "hit_validate_ns", "deopt_validate_ns", "record_ns",
    "miss_repr_ns", "avoided_ns", "uncert_repr_ns", "snapshot_dicts",
]
TABLES = ["enabled", "verify", "uncertifiable_reasons", "mismatch_examples", "per_type"]
SWITCH_VARIABLES = ("TARN_REPR_REUSE", "TARN_REPR_REUSE_VERIFY", "TARN_REPR_REUSE_STATS")


def run_json(code, env=None):
    """Runs `code` in a fresh interpreter with this suite's path and the given switch variables
    (bytes allowed); returns what it printed as JSON."""
    full_env = {k.encode(): v.encode() for k, v in os.environ.items() if k not in SWITCH_VARIABLES}
    full_env[b"PYTHONPATH"] = os.pathsep.join(sys.path).encode()
    for key, value in (env or {}).items():
        full_env[key.encode()] = value if isinstance(value, bytes) else value.encode()
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_signatures():
    assert str(inspect.signature(native._repr_reuse_configure)) == "(enabled=None, verify=None, stats=None)"
    assert str(inspect.signature(native._repr_reuse_stats)) == "(reset=False)"


def test_fresh_process_statistics():
    stats = run_json("import json, tarn._tarn as t; print(json.dumps(t._repr_reuse_stats()))")
    assert list(stats) == COUNTERS + TABLES
    assert all(stats[key] == 0 for key in COUNTERS)
    assert stats["enabled"] is True and stats["verify"] is False
    assert stats["uncertifiable_reasons"] == {} and stats["mismatch_examples"] == [] and stats["per_type"] == {}


def test_reset_returns_the_values_before_it_and_clears_everything():
    out = run_json("""
import json, _tarn_testing as tt
class Point: pass
kept = [tt.repr_fill_stats(i, i + 1, Point, "graph too deep", "Point: cached \\"a\\" != real \\"b\\"", 1 + i % 4,
                           100, 7, 60) for i in range(24)]
before = tt.repr_stats(True)
after = tt.repr_stats(False)
print(json.dumps({"kept": kept, "before": before, "after": after}))
""")
    before, after = out["before"], out["after"]
    assert [before[key] for key in COUNTERS] == list(range(1, 25))
    assert before["uncertifiable_reasons"] == {"Point: graph too deep": 24}
    assert before["mismatch_examples"] == ['Point: cached "a" != real "b"'] * 20
    assert out["kept"] == [True] * 20 + [False] * 4
    # Six calls each of classes 1 to 4: a count and the elapsed time per class; then what reuse cost
    # beyond the real reprs (40 of each 100), those reprs (60 each), and the saved time of hits.
    assert before["per_type"] == {"Point": [6, 600, 6, 600, 6, 600, 6, 600, 960, 1440, 42]}
    assert list(after) == COUNTERS + TABLES
    assert all(after[key] == 0 for key in COUNTERS)
    assert after["uncertifiable_reasons"] == {} and after["mismatch_examples"] == [] and after["per_type"] == {}


@pytest.mark.parametrize(
    "env, switches",
    [
        ({}, [True, False, False]),
        ({"TARN_REPR_REUSE": "0"}, [False, False, False]),
        ({"TARN_REPR_REUSE": ""}, [True, False, False]),
        ({"TARN_REPR_REUSE": "false"}, [True, False, False]),
        ({"TARN_REPR_REUSE": "00"}, [True, False, False]),
        ({"TARN_REPR_REUSE": b"\xff"}, [True, False, False]),
        ({"TARN_REPR_REUSE_VERIFY": "1"}, [True, True, False]),
        ({"TARN_REPR_REUSE_VERIFY": "00"}, [True, True, False]),
        ({"TARN_REPR_REUSE_VERIFY": "0"}, [True, False, False]),
        ({"TARN_REPR_REUSE_VERIFY": ""}, [True, False, False]),
        ({"TARN_REPR_REUSE_VERIFY": b"\xff"}, [True, False, False]),
        ({"TARN_REPR_REUSE_STATS": "yes"}, [True, False, True]),
        ({"TARN_REPR_REUSE_STATS": "0"}, [True, False, False]),
        ({"TARN_REPR_REUSE_STATS": b"\xc3("}, [True, False, False]),
    ],
)
def test_environment_switches(env, switches):
    out = run_json("""
import json, tarn._tarn as t, _tarn_testing as tt
s = t._repr_reuse_stats()
print(json.dumps({"switches": tt.repr_switches(), "enabled": s["enabled"], "verify": s["verify"]}))
""", env)
    assert out["switches"] == switches
    assert out["enabled"] is switches[0] and out["verify"] is switches[1]


def test_configure_arguments():
    out = run_json("""
import json, tarn._tarn as t, _tarn_testing as tt
steps = []
def step(label, *args, **kwargs):
    try:
        result = repr(t._repr_reuse_configure(*args, **kwargs))
    except TypeError as e:
        result = "TypeError: " + str(e)
    steps.append([label, result, tt.repr_switches(), t._repr_reuse_stats()["enabled"]])
step("nothing")
step("all None", None, None, None)
step("verify only", verify=True)
step("refused enabled", verify=False, enabled=1)
step("refused stats", stats="yes", verify=False, enabled=False)
step("positional", False, False, True)
step("enabled again", enabled=True, stats=False)
step("unknown keyword", bogus=True, verify=True)
step("too many", True, True, True, True)
step("twice", False, enabled=False)
print(json.dumps(steps))
""")
    by_label = {label: (result, switches, enabled) for label, result, switches, enabled in out}
    assert by_label["nothing"] == ("None", [True, False, False], True)
    assert by_label["all None"] == ("None", [True, False, False], True)
    assert by_label["verify only"] == ("None", [True, True, False], True)
    for label, name in (("refused enabled", "enabled"), ("refused stats", "stats")):
        result, switches, _ = by_label[label]
        assert result.startswith("TypeError") and f"'{name}'" in result
        assert switches == [True, True, False], "a refused call changes nothing"
    assert by_label["positional"] == ("None", [False, False, True], False)
    assert by_label["enabled again"] == ("None", [True, False, False], True)
    for label in ("unknown keyword", "too many", "twice"):
        assert by_label[label][0].startswith("TypeError")
        assert by_label[label][1:] == ([True, False, False], True)


def test_environment_off_cannot_be_switched_on():
    out = run_json("""
import json, tarn._tarn as t, _tarn_testing as tt
t._repr_reuse_configure(enabled=True)
print(json.dumps([tt.repr_switches(), t._repr_reuse_stats()["enabled"], tt.repr_canon() is None]))
""", {"TARN_REPR_REUSE": "0"})
    assert out == [[True, False, False], False, True]


@pytest.mark.parametrize("reset", [None, 1, "yes"])
def test_stats_takes_only_a_bool(reset):
    with pytest.raises(TypeError, match="reset"):
        native._repr_reuse_stats(reset)
    with pytest.raises(TypeError, match="reset"):
        native._repr_reuse_stats(reset=reset)


def test_stats_reset_is_positional_or_keyword():
    assert list(native._repr_reuse_stats(False)) == COUNTERS + TABLES
    assert list(native._repr_reuse_stats(reset=False)) == COUNTERS + TABLES


def test_a_second_module_execution_keeps_the_environment_off():
    # The classic initialisation path runs the execution step again; switching the enabled
    # switch on in between must still not take the snapshot.
    out = run_json("""
import ctypes, importlib.machinery, json, tarn._tarn as native
native._repr_reuse_configure(enabled=True)
lib = ctypes.PyDLL(native.__file__)
lib.PyInit__tarn.restype = ctypes.py_object
definition = lib.PyInit__tarn()
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.py_object]
module = api.PyModule_FromDefAndSpec2(definition, importlib.machinery.ModuleSpec("tarn._tarn", None), 1013)
assert api.PyModule_ExecDef(module, definition) == 0
print(json.dumps([native._repr_reuse_stats()["enabled"], module._repr_reuse_stats()["enabled"]]))
""", {"TARN_REPR_REUSE": "0"})
    assert out == [False, False]
