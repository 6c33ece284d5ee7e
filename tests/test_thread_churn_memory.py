"""Memory over thread churn: what a recorded thread leaves goes when the thread ends, not at the
next save, and per-thread buffers do not leave the heap fragmented as threads come and go. Each
case is measured in a fresh process by `bench/thread_churn.py` at a size that shows the fault
well clear of the noise; the full-size figures are the benchmark's."""

import json
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import tarn.db
from tarn import monitoring

ROOT = pathlib.Path(__file__).resolve().parent.parent


# The sanitizer's allocator is not glibc's: the allocator's figures and the resident set say
# nothing about the recorder there.
glibc_allocator = pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1",
                                     reason="measures glibc's allocator, which the sanitizer replaces")


def churn(case, front_end, **options):
    args = [sys.executable, str(ROOT / "bench" / "thread_churn.py"), "--json", "--cases", case, "--front-ends", front_end]
    for name, value in options.items():
        args += [f"--{name.replace('_', '-')}", str(value)]
    proc = subprocess.run(args, capture_output=True, text=True, timeout=120)
    (line,) = proc.stdout.splitlines()
    result = json.loads(line)
    assert "error" not in result, result["error"]
    return result


@glibc_allocator
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_ended_threads_leave_no_memory_behind_without_a_save(front_end):
    # 500 short threads, no save: 64 KiB kept per ended thread would be 32 MiB.
    result = churn("unsaved", front_end, threads=500)
    assert result["growth_mib"] < 4


@glibc_allocator
@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_resident_memory_stays_flat_over_thread_churn_with_saves(front_end):
    # 6,000 short threads, each recording four calls with a 4 kB string, saved every 500: the
    # resident set at the end against after the first 500 (unrecorded: no growth). The cost (about
    # 10 s a front end) is the threads' starts and the twelve saves: fewer would not show the
    # fragmentation well clear of the noise.
    result = churn("saved", front_end, threads=6000, save_every=500, calls=4, value_bytes=4000)
    assert result["growth_mib"] < 8


def traced(i):
    return i


def test_trace_point_markers_go_with_their_thread(db_path, tt):
    monitor = monitoring.start(db_path, {"trace_points": {"on_return": ["traced"]}})
    try:
        for i in range(20):
            t = threading.Thread(target=traced, args=(i,))
            t.start()
            t.join()
        markers = tt.monitor_state(monitor)["markers"]
    finally:
        monitoring.stop(monitor)
    assert len(tarn.db.trace_points(db_path)) == 20  # each thread's call was a trace point
    assert markers == 0
