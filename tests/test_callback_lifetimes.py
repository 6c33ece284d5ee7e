"""What a recording callback keeps alive while Python code runs inside it: a value's repr (or a
signal handler running inside one) may stop the recording and let the recorder go, or save and
then run recorded code; the callback must finish its event on what it holds, never on freed
memory. Each case runs in its own process, so a crash fails the test instead of the suite."""

import json

import pytest

from conftest import run_file

STOP_AND_DROP = """
import gc, json, os, signal, sys
from tarn import monitoring, profiler
FRONT_END, TRIGGER, DROP = {front_end!r}, {trigger!r}, {drop!r}
DB = os.path.join({tmp!r}, "db.sqlite")
state = {{}}

class Holder:
    '''Refers to the recorder, which refers back to it through its configuration.'''

def start():
    holder = Holder()
    config = {{"holder": holder}} if DROP == "collector" else {{}}
    if FRONT_END == "monitor":
        holder.recorder = monitoring.start(DB, config)
    else:
        holder.recorder = profiler.start(DB, config).rust_profiler
    state["holder"] = holder

def stop_and_drop():
    # The graceful shutdown: stop recording, then let go of the recorder; its last reference is
    # the one dropped here (or, through the cycle, the collector's).
    holder = state.pop("holder")
    if FRONT_END == "monitor":
        monitoring.stop(holder.recorder, save=False)
    else:
        sys.setprofile(None)
    if DROP == "dealloc":
        del holder.recorder
    del holder
    gc.collect()

class Stopper:
    fired = False
    def __repr__(self):
        if not Stopper.fired:
            Stopper.fired = True
            if TRIGGER == "repr":
                stop_and_drop()
            else:
                signal.raise_signal(signal.SIGUSR1)  # the handler runs inside this repr
        return "<stopper>"

def on_usr1(signum, frame):
    stop_and_drop()

def work(value):
    return 1

signal.signal(signal.SIGUSR1, on_usr1)
start()
work(Stopper())
work(2)
print(json.dumps("survived"))
"""

CASES = [("repr", "dealloc"), ("signal handler", "dealloc"), ("repr", "collector")]


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize(("trigger", "drop"), CASES)
def test_a_recorder_let_go_inside_its_own_callback_finishes_the_event(tmp_path, front_end, trigger, drop):
    script = tmp_path / "script.py"
    script.write_text(STOP_AND_DROP.format(front_end=front_end, trigger=trigger, drop=drop, tmp=str(tmp_path)))
    proc = run_file(script)
    assert (proc.returncode, proc.stdout.strip()) == (0, json.dumps("survived")), proc.stderr[-3000:]


SAVE_IN_A_REPR = """
import json, os
import msgpack, tarn.db
from tarn import _tarn
from tarn.container import read_container
DB = os.path.join({tmp!r}, "db.sqlite")
monitor = _tarn.register_monitor(DB, {{}}, "test", False)
monitor.set_active(True)

# The callbacks are called directly, from the frame whose event they report, as the interpreter
# would call them.
def inner():
    monitor.monitor_pystart(inner.__code__, 0)
    monitor.monitor_pyreturn(inner.__code__, 0, 5)

class SavesThenRuns:
    fired = False
    def __repr__(self):
        # Runs while the record of outer's call is being written: a save cuts the capture, then
        # recorded code makes records of its own on the same thread.
        if not SavesThenRuns.fired:
            SavesThenRuns.fired = True
            monitor.save()
            inner()
        return "<saves>"

def outer(value):
    monitor.monitor_pystart(outer.__code__, 0)
    monitor.monitor_pyreturn(outer.__code__, 0, None)

outer(SavesThenRuns())
monitor.set_active(False)
monitor.save()

def text(code, data):
    return data.decode() if code == 0 else [code, data.hex()]

records = []
for part in tarn.db.load_trace_parts(DB, monitor.trace_id):
    for _, frames in sorted(read_container(part).thread_frames().items()):
        for raw in frames:
            try:
                r = msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=text)
                records.append([r["co_name"], r["event"], r["frame_id"], r["locals"]])
            except Exception as error:
                records.append(["undecodable", repr(error), raw[:40].hex(), None])
print(json.dumps(records))
"""


def test_a_save_and_recorded_code_inside_a_repr_keep_every_record_whole_and_once(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(SAVE_IN_A_REPR.format(tmp=str(tmp_path)))
    proc = run_file(script)
    assert proc.returncode == 0, proc.stderr[-3000:]
    records = json.loads(proc.stdout.strip().splitlines()[-1])
    # Every record once and whole, wherever the save put it.
    assert sorted((name, event) for name, event, _, _ in records) == [
        ("inner", "call"), ("inner", "return"), ("outer", "call"), ("outer", "return")]
    by_event = {(name, event): (frame_id, local) for name, event, frame_id, local in records}
    assert by_event[("outer", "call")] == (by_event[("outer", "return")][0], {"value": "<saves>"})
    assert by_event[("inner", "call")][0] == by_event[("inner", "return")][0]
    order = [(name, event) for name, event, _, _ in records]
    assert order.index(("inner", "call")) < order.index(("inner", "return"))
