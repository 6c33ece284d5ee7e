"""The resident-byte budget, back-pressure and the writer circuit breaker (each in its own process:
the breaker stays open until the process ends)."""

import json

from conftest import run_python, run_script

PRELUDE = """
import json, os, time, _tarn_testing as tt
from conftest import new_trace_id
from tarn.container import read_prefix
DB = os.path.join(TMP, "db.sqlite")
CHUNK = b"c" * 524288  # one record fills and seals a chunk

def wait_written(store):
    while not all(s[3] for s in store.info()["spans"]):
        time.sleep(0.01)

def fill_until_blocked(store):
    '''Appends chunks while the writer is paused; returns (chunks accepted, used, error, seconds).'''
    n = 0
    while True:
        used = tt.resident_used()
        start = time.monotonic()
        try:
            store.append(CHUNK)
        except OSError as e:
            return n, used, e, time.monotonic() - start
        n += 1
        if n > 100:
            raise AssertionError("the budget never filled")
"""


def run(tmp_path, body):
    proc = run_python(f"TMP = {str(tmp_path)!r}\n" + PRELUDE + body)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_back_pressure_waits_for_writer_progress(tmp_path):
    # The cost (1-4 s) is filling the writer's 16 MiB budget and the 300 ms the writer is held.
    out = run(
        tmp_path,
        """
cap = tt.capture_for_trace(DB, new_trace_id(), 1.0)
store = tt.frame_store(cap, 1)
tt.set_writers_paused(True)
accepted = 0
while tt.resident_used() + 524548 <= 16 * 2**20:
    store.append(CHUNK)
    accepted += 1
used = tt.resident_used()
tt.resume_writers_after_ms(300)
start = time.monotonic()
store.append(CHUNK)  # waits until the writer frees room
waited = time.monotonic() - start
after = tt.resident_used()
cap.finish([], b"\\x80", [store])
print(json.dumps({"accepted": accepted, "used": used, "waited": waited, "after": after,
                  "open": tt.writer_circuit_open(), "final": os.path.exists(cap.info()["final_path"])}))
""",
    )
    # Each chunk costs its buffer (512 KiB), its end offsets (4 bytes per frame) and 256 bytes of overhead.
    assert out["accepted"] == 31 and out["used"] == 31 * (524288 + 4 + 256)
    assert out["waited"] >= 0.25
    # Woken only once the budget is down to half, not at the first chunk written: on a core it
    # shares with the writer, the thread records a run of chunks before it waits again instead of
    # taking turns with the writer chunk by chunk.
    assert out["after"] <= 8 * 2**20 + 524548
    assert out["open"] is False and out["final"] is True


def test_circuit_breaker_abandons_the_capture_and_keeps_its_prefix(tmp_path):
    # The cost (1.5-5 s) is filling the writer's 16 MiB budget, waiting out the 400 ms stall, and
    # the paused writer's catching up.
    out = run(
        tmp_path,
        """
tt.set_stall_timeout_ms(400)
cap = tt.capture_for_trace(DB, new_trace_id(), 1.0)
store = tt.frame_store(cap, 1)
store.append(CHUNK)
wait_written(store)
tt.set_writers_paused(True)
accepted, used, err, waited = fill_until_blocked(store)
info = cap.info()
result = {"accepted": accepted, "used": used, "error": type(err).__name__, "message": str(err.strerror),
          "waited": waited, "open": tt.writer_circuit_open(), "recovered": info["recovered_path"],
          "temp": info["temp_path"], "closed": info["closed"]}
# Queued chunks are still written once the writer runs again; then the file is kept.
tt.set_writers_paused(False)
while tt.resident_used():
    time.sleep(0.01)
time.sleep(0.2)
prefix = read_prefix(open(info["temp_path"], "rb").read())
result["prefix_chunks"] = len(prefix.of_kind("chunk"))
result["torn"] = prefix.torn_tail
result["final_exists"] = os.path.exists(info["final_path"])
try:
    cap.finish([], b"\\x80", [])
except OSError as e:
    result["finish_again"] = str(e.strerror)
# A capture made now starts closed, and every reservation fails at once.
late = tt.capture_for_trace(DB, new_trace_id(), 1.0)
result["late_closed"] = late.info()["closed"]
start = time.monotonic()
try:
    tt.frame_store(late, 1).append(CHUNK)
except OSError as e:
    result["late_error"] = (type(e).__name__, str(e.strerror), time.monotonic() - start < 0.2)
# Saving loose parts fails too, as a plain OSError, and publishes nothing.
try:
    tt.save_from_parts([], [], "trc_" + "3" * 26, None, "t", 1.0, "k", {}, True, None, [(1, b"\\xc0")], DB, 5)
except OSError as e:
    result["parts_error"] = (type(e).__name__, e.args)
result["parts_file"] = os.path.exists(os.path.join(TMP, "raw", "trc_" + "3" * 26 + ".tarn"))
# The prefix stays in use while this process lives: nothing that clears up left-over files takes it.
import fcntl
fd = os.open(info["temp_path"], os.O_RDONLY)
result["prefix_in_use"] = False
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    result["prefix_in_use"] = True
os.close(fd)
print(json.dumps(result))
""",
    )
    # 31 chunks fill the budget; a writer already waiting for its next command takes one more.
    assert out["accepted"] in (31, 32) and out["error"] == "TimeoutError"
    assert 16 * 2**20 - out["used"] < 524548
    assert out["waited"] >= 0.3
    assert out["recovered"] == out["temp"] and out["closed"] is True
    assert out["message"] == (
        "Tarn trace writer circuit breaker opened; the capture was abandoned and a recovered prefix is "
        f"available at {out['temp']}. Tracing is disabled until process restart"
    )
    assert out["open"] is True
    assert out["prefix_chunks"] == 1 + out["accepted"] and out["torn"] is False and out["final_exists"] is False
    assert out["finish_again"] == out["message"] and out["prefix_in_use"] is True
    assert out["late_closed"] is True
    # Its capture starts closed, so the first publish reports that.
    assert out["parts_error"] == ["OSError", ["trace writer closed"]] and out["parts_file"] is False
    assert out["late_error"] == [
        "TimeoutError",
        "Tarn trace writer circuit breaker opened before a recoverable prefix could be published; the capture "
        "was abandoned. Tracing is disabled until process restart",
        True,
    ]


def test_the_test_extension_acts_on_the_shipped_modules_state(tmp_path):
    # The breaker opened through the test extension is the one the shipped module reports: both
    # modules run on one copy of the core.
    out = run(
        tmp_path,
        """
import tarn._tarn as shipped
before = shipped.writer_circuit_open()
tt.set_stall_timeout_ms(200)
store = tt.frame_store(tt.capture_for_trace(DB, new_trace_id(), 1.0), 1)
tt.set_writers_paused(True)
fill_until_blocked(store)
print(json.dumps({"before": before, "after": shipped.writer_circuit_open(), "testing": tt.writer_circuit_open()}))
""",
    )
    assert out == {"before": False, "after": True, "testing": True}


HEARTBEAT = """
import json, os, threading, time
import tarn._tarn as native
import _tarn_testing as tt
from tarn import monitoring
TMP = {tmp!r}
DB = os.path.join(TMP, "db.sqlite")
ticks = [0]
stop = threading.Event()

def heartbeat():
    native.set_current_thread_tarn_worker(True)  # never recorded
    while not stop.is_set():
        ticks[0] += 1
        time.sleep(0.005)

def ticks_over(seconds):
    before = ticks[0]
    time.sleep(seconds)
    return ticks[0] - before

threading.Thread(target=heartbeat, daemon=True).start()
"""


def test_a_thread_waiting_for_budget_lets_the_others_run(tmp_path):
    out = run_script(
        tmp_path,
        HEARTBEAT.format(tmp=str(tmp_path))
        + """
monitor = monitoring.start(DB)
held = tt.hold_budget(16 * 2**20 - 256)  # writers a whole budget behind
calls = [0]

def work(i, payload):
    return len(payload)

def recorder():
    for i in range(100):
        work(i, str(i) + "x" * 20000)
        calls[0] += 1

thread = threading.Thread(target=recorder)
thread.start()
seen = -1
while calls[0] != seen:  # until the recorder waits for budget
    seen = calls[0]
    time.sleep(0.2)
during = ticks_over(0.5)
blocked = calls[0] == seen and thread.is_alive()
del held
thread.join(10)
stop.set()
monitoring.stop(monitor)
print(json.dumps({"blocked": blocked, "during": during, "calls": calls[0], "open": native.writer_circuit_open()}))
""",
        timeout=20,
    )
    assert out["blocked"] is True and out["during"] >= 20
    assert out["calls"] == 100 and out["open"] is False


def test_dropping_a_capture_waits_for_its_writer_without_stopping_the_others(tmp_path):
    out = run_script(
        tmp_path,
        HEARTBEAT.format(tmp=str(tmp_path))
        + """
from conftest import new_trace_id
cap = tt.capture_for_trace(DB, new_trace_id(), 1.0)
store = tt.frame_store(cap, 1)
tt.set_writers_paused(True)
store.append(b"c" * 524288)  # the writer has a chunk it cannot write yet
tt.resume_writers_after_ms(500)
before = ticks[0]
start = time.monotonic()
del store, cap  # waits for the writer to finish and removes the temporary file
waited = time.monotonic() - start
during = ticks[0] - before
stop.set()
print(json.dumps({"waited": waited, "during": during, "raw": os.listdir(os.path.join(TMP, "raw"))}))
""",
        timeout=20,
    )
    assert out["waited"] >= 0.3 and out["during"] >= 20
    assert out["raw"] == []
