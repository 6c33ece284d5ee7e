"""Recording under an address-space limit the untraced program lives within: the recorder maps less
(no region of slots, no staging buffer, a writer thread with a smaller stack, arenas that wait for
written chunks' storage), keeps every record, says so once, and never stops as after an internal
fault."""

import os

import pytest

from conftest import run_script

# The limit is set from inside: the process as it is once everything a recording and its save need
# is imported, plus a few MiB, less than the region of slots or two threads' stacks.
PROGRAM = """
import json, logging, os, resource, sys, tempfile, threading
import msgpack
import tarn.db
from tarn import monitoring, profiler
from tarn.container import read_container

FRONT_END, HEADROOM_MIB, THREADS = {front_end!r}, {headroom}, {threads}
ROUNDS = 20000
warnings = []
handler = logging.Handler()
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("tarn").addHandler(handler)
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(f"{{u.exc_type.__name__}}: {{u.exc_value}}")


def size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def f(i, text):
    return len(text) + i


def work():
    text = "x" * 200
    for i in range(ROUNDS):
        f(i, text)


db_path = os.path.join(tempfile.mkdtemp(), "db.sqlite3")
driver = profiler if FRONT_END == "profiler" else monitoring
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size() + HEADROOM_MIB * 2**20, hard))
recorder = driver.start(db_path, {{"flush_subtree_mb": False, "threading": True}})
threads = [threading.Thread(target=work) for _ in range(THREADS)]
for t in threads:
    t.start()
work()
for t in threads:
    t.join()
driver.stop(recorder)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
calls = sum(msgpack.unpackb(raw, raw=False, strict_map_key=False).get("co_name") == "f"
            for part in tarn.db.load_trace_parts(db_path, recorder.trace_id)
            for frames in read_container(part).thread_frames().values() for raw in frames)
print(json.dumps({{"calls": calls, "warnings": warnings, "unraisable": unraisable}}))
"""


@pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1", reason="the sanitizers' shadow memory needs the room")
@pytest.mark.parametrize(
    "front_end, headroom, threads",
    [("monitor", 12, 0), ("profiler", 12, 0), ("monitor", 24, 1)],
    ids=["monitor", "profiler", "monitor, two threads"],
)
def test_a_recording_under_an_address_space_limit_keeps_every_record(tmp_path, front_end, headroom, threads):
    out = run_script(tmp_path, PROGRAM.format(front_end=front_end, headroom=headroom, threads=threads))
    assert out["unraisable"] == []  # no internal fault: recording went on
    assert out["calls"] == 2 * 20000 * (threads + 1)  # a call and a return each, all kept
    # One warning at most, naming what was refused and why.
    assert len(out["warnings"]) <= 1, out["warnings"]
    for warning in out["warnings"]:
        assert warning.startswith("Tarn could not have the memory it asks for (") and "Cannot allocate memory" in warning
