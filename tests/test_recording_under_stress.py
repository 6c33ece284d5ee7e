"""One short run of `bench/stress.py` per front end: eight threads recording while another saves
every few milliseconds, subtree flushing at a small threshold, forks, and a signal handler that
saves. Every call is recorded exactly once across the recording's traces, each child's trace
holds its own calls once and flushes under its own id, and nothing hangs or crashes: a run that
goes on storing is slow, not hung, whatever the machine's load. The benchmark runs the same check
twenty times per front end."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(
    os.environ.get("TARN_SANITIZE") == "1",
    reason="the sanitizer runtime's allocator lock is not made fresh in a forked child, and this run forks "
    "while other threads allocate",
)
@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_every_call_is_recorded_once_under_saves_flushes_forks_and_signals(front_end):
    # A run fails as hung once 30 s pass with nothing stored and no step of its own (its stacks then
    # in the result): on a loaded machine a run is slow, and only a cap far beyond that ends it.
    proc = subprocess.run(
        [sys.executable, str(ROOT / "bench" / "stress.py"), "--json", "--runs", "1", "--seconds", "1",
         "--front-ends", front_end, "--stall", "30", "--child-timeout", "30", "--timeout", "900"],
        capture_output=True, text=True, timeout=960)
    (line,) = proc.stdout.splitlines()
    result = json.loads(line)
    assert result["problems"] == [], result.get("stderr", "")
    assert result["calls"] > 0 and result["children"] > 0 and result["flushed"] > 0
