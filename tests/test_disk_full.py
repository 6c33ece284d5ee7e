"""A full disk: every recording thread's flush fails, and so does the final save. What the program
is told stays one warning per failed capture or flush, each naming its trace, its path and the
operating system's error, however many threads record.

The trace directory is a tiny tmpfs filled up before recording starts, mounted in a mount
namespace of the recorded process's own (`unshare`), so nothing outside it sees the mount."""

import os
import re
import shutil
import subprocess
import sys

import pytest


PROGRAM = r"""
import os, sys, threading
from tarn import {driver} as driver
DIR = sys.argv[1]
DB = os.path.join(DIR, "db.sqlite")

fd = os.open(os.path.join(DIR, "filler"), os.O_WRONLY | os.O_CREAT)
try:
    while True:
        os.write(fd, b"\0" * 4096)
except OSError:
    pass
os.close(fd)

def leaf(i):
    return "x" * 200

def branch(n):
    for i in range(n):
        leaf(i)

def work():
    for _ in range(20):
        branch(20)

recorder = driver.start(DB, {{"flush_subtree_mb": 20000 / 2**20, "threading": True}})
threads = [threading.Thread(target=work) for _ in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
driver.stop(recorder)
print("ended")
"""


def namespace_prefix():
    """The command that runs another in a mount namespace of its own, or None when there is none."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-m"], ["unshare", "-Urm"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return None


def run_on_a_full_disk(tmp_path, backend, threads):
    prefix = namespace_prefix()
    if prefix is None:
        pytest.skip("no mount namespace can be made here")
    directory = tmp_path / "full"
    directory.mkdir()
    script = tmp_path / "script.py"
    script.write_text(PROGRAM.format(driver="monitoring" if backend == "monitor" else "profiler", threads=threads))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    command = f'mount -t tmpfs -o size=256k tmpfs "$1" && exec "$2" "$3" "$1"'
    proc = subprocess.run([*prefix, "sh", "-c", command, "sh", str(directory), sys.executable, str(script)],
                          env=env, capture_output=True, text=True, timeout=120)
    return proc, directory


@pytest.mark.parametrize("backend", ["monitor", "profiler"])
def test_a_full_disk_gives_one_warning_per_failed_trace_naming_it(tmp_path, backend):
    proc, directory = run_on_a_full_disk(tmp_path, backend, threads=8)
    assert (proc.returncode, proc.stdout) == (0, "ended\n"), proc.stderr[-3000:]
    warnings = [line for line in proc.stderr.splitlines() if line.startswith("Tarn")]
    assert warnings, proc.stderr[-3000:]
    assert "frame locals" not in proc.stderr
    named = []
    for warning in warnings:
        assert "unexpected exception in its native code" not in warning, proc.stderr[-3000:]
        (trace_id,) = set(re.findall(r"trc_[0-9A-Z]{26}", warning))
        assert str(directory) in warning and "No space left on device" in warning, warning
        named.append(trace_id)
    assert len(named) == len(set(named)), warnings
