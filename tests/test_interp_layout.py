"""How the module reads the interpreter: through its private layout, checked at import against what
the public interfaces answer, or through public interfaces only (the public mode, which
TARN_INTERP_LAYOUT=public forces). Either way the records are the same."""

import os
import pathlib
import re
import subprocess
import sys

import msgpack

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_import_check_finds_the_layout_the_module_reads():
    import _tarn_testing as tt

    import tarn._tarn as native

    assert tt.interp_layout() == ("private", None)
    assert native._interp_layout == ("private", None)


IMPORT = """
import logging, sys
logging.basicConfig(stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
import tarn._tarn as native
print(native._interp_layout)
"""


def test_the_module_says_which_way_it_reads_the_interpreter_and_asked_for_public_warns_nothing():
    for layout, said in [(None, "('private', None)"), ("public", "('public', 'TARN_INTERP_LAYOUT=public')")]:
        env = dict(os.environ)
        env.pop("TARN_INTERP_LAYOUT", None)
        if layout is not None:
            env["TARN_INTERP_LAYOUT"] = layout
        proc = subprocess.run([sys.executable, "-c", IMPORT], env=env, capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert (proc.stdout, proc.stderr) == (said + "\n", "")  # the user who asked knows: no warning


def test_a_layout_that_differs_is_said_once_naming_the_fact(caplog):
    import types

    import _tarn_testing as tt

    module = types.ModuleType("stand_in")
    with caplog.at_level("WARNING", logger="tarn"):
        tt.report_interp_layout(module, False, "a frame's caller", False)
    assert module._interp_layout == ("public", "a frame's caller")
    (warning,) = [r for r in caplog.records if r.name == "tarn"]
    version = sys.version.split()[0]
    assert warning.getMessage() == (
        "Tarn records through the interpreter's public interfaces only, several times slower: a frame's caller "
        f"is not as this build of Tarn reads it, on Python {version}")
    caplog.clear()
    with caplog.at_level("WARNING", logger="tarn"):
        tt.report_interp_layout(module, True, None, False)
        tt.report_interp_layout(module, False, "TARN_INTERP_LAYOUT=public", True)
    assert caplog.records == []


# Records `template_path_workload` (tests/test_recording_path.py) under each front end and configuration,
# with the template-path witness on, and tells what the module switched: repr reuse, the line-table probe,
# the construction walk.
RECORDING = r"""
import pathlib, sys, tempfile
import msgpack
sys.path.insert(0, sys.argv[1])
import test_recording_path as recording_path
import profiler_support
import tarn.db
import tarn._tarn as native
from tarn import monitoring
import _tarn_testing as tt

MONITOR_CONFIGS = [{}, {"omit_return_locals": True}, {"lightweight_repr": True}, {"max_value_mb": 0.0001},
                   {"line_events": True}]
PROFILER_CONFIGS = [{}, {"omit_return_locals": True}, {"lightweight_repr": True}, {"max_value_mb": 0.0001}]
out = {"layout": list(tt.interp_layout()), "monitor": [], "profiler": [], "witnessed": 0}
with tempfile.TemporaryDirectory() as directory:
    db = pathlib.Path(directory) / "db.sqlite3"
    for config in MONITOR_CONFIGS:
        with monitoring.recording(db, config) as monitor:
            tt.monitor_witness_template_path(monitor, True)
            recording_path.template_path_workload()
            out["witnessed"] += len(tt.monitor_witness_template_path(monitor, False) or [])
        _, threads = recording_path.frames_by_thread_name(tarn.db.load_trace(db, monitor.trace_id))
        out["monitor"].append(threads["MainThread"])
    for config in PROFILER_CONFIGS:
        _, raws = profiler_support.record(db, recording_path.template_path_workload, config=config)
        out["profiler"].append([profiler_support.decode(raw) for raw in raws])
    seen, _ = recording_path.witnessed_by_the_profiler(db, {}, recording_path.template_path_workload)
    out["witnessed"] += len(seen or [])
out["repr_reuse"] = tt.repr_canon() is not None
out["line_probe"] = tt.run_line_probe(0)
native._validated_objects_under_construction()
out["construction_walk"] = native._native_construction_walk_state()
sys.stdout.buffer.write(msgpack.packb(out, default=repr))
"""


def recorded(layout=None):
    env = dict(os.environ)
    env.pop("TARN_INTERP_LAYOUT", None)
    if layout is not None:
        env["TARN_INTERP_LAYOUT"] = layout
    proc = subprocess.run([sys.executable, "-c", RECORDING, str(ROOT / "tests")], env=env, capture_output=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return msgpack.unpackb(proc.stdout, raw=False, strict_map_key=False)


def comparable(records):
    """The records without what differs from run to run: timestamps, frame ids (numbered in the
    order they first appear, so that which records share an id still counts) and addresses in
    reprs (in hexadecimal, or in decimal in the light ones)."""
    ids = {}

    def same(value):
        if isinstance(value, dict):
            return {k: same(v) for k, v in value.items() if k != "timestamp"}
        if isinstance(value, list):
            return [same(v) for v in value]
        if isinstance(value, msgpack.ExtType):
            return ("ext", value.code, same(value.data))
        if isinstance(value, str):
            value = re.sub(r"frm_[0-9A-Z]{26}", lambda m: f"<frame {ids.setdefault(m.group(0), len(ids))}>", value)
            return re.sub(r"0x[0-9a-f]{6,}|(?<= object )[0-9]+(?=>)", "<address>", value)
        if isinstance(value, bytes):
            return re.sub(rb"0x[0-9a-f]{6,}|(?<= object )[0-9]+(?=>)", b"<address>", value)
        return value

    return [same(r) for r in records]


def test_the_public_interfaces_record_what_the_private_layout_does():
    private, public = recorded(), recorded("public")
    assert private["layout"] == ["private", None]
    assert public["layout"] == ["public", "TARN_INTERP_LAYOUT=public"]
    # The whole module switched: no record on the template path, no repr reuse, no native line
    # tables, no native construction walk.
    assert private["witnessed"] > 0 and public["witnessed"] == 0
    assert (private["repr_reuse"], private["line_probe"], private["construction_walk"]) == (True, True, "valid")
    assert (public["repr_reuse"], public["line_probe"], public["construction_walk"]) == (False, False, "invalid")
    for front_end in ("monitor", "profiler"):
        assert len(private[front_end]) == len(public[front_end])
        for fast, slow in zip(private[front_end], public[front_end]):
            assert len(fast) > 100
            assert comparable(slow) == comparable(fast)
