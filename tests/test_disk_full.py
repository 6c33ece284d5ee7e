"""A full disk: every recording thread's flush fails, and so does the final save. What the program
is shown stays one warning per failed capture or flush, each naming its trace, its path and the
operating system's error, however many threads record.

The trace directory is a tiny tmpfs filled up before recording starts, mounted in a mount
namespace of the recorded process's own (`unshare`), so nothing outside it sees the mount."""

import errno
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

import profiler_support
from tarn import _tarn, monitoring


PROGRAM = r"""
import json, os, sqlite3, sys, threading
from tarn import {driver} as driver
DIR = sys.argv[1]
DB = os.path.join(DIR, "db.sqlite")

if {fill}:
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
    for _ in range({rounds}):
        branch(20)

recorder = driver.start(DB, {{"flush_subtree_mb": 20000 / 2**20, "threading": True}})
threads = [threading.Thread(target=work) for _ in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
driver.stop(recorder)
print("ended")
if os.path.exists(DB):
    paths = [path for (path,) in sqlite3.connect(DB).execute("SELECT path FROM trace_files")]
    print(json.dumps([p for p in paths if not os.path.exists(os.path.join(DIR, p))]))
"""


def namespace_prefix():
    """The command that runs another in a mount namespace of its own, or None when there is none."""
    if shutil.which("unshare") is None:
        return None
    for prefix in (["unshare", "-m"], ["unshare", "-Urm"]):
        if subprocess.run([*prefix, "true"], capture_output=True).returncode == 0:
            return prefix
    return None


def run_on_a_full_disk(tmp_path, front_end, threads, fill=True, rounds=20, size="256k"):
    """Records with `threads` threads on a disk of `size`, filled up first (`fill`) or as the
    threads record; the program prints "ended", then the rows that name a missing file."""
    prefix = namespace_prefix()
    if prefix is None:
        pytest.skip("no mount namespace can be made here")
    directory = tmp_path / "full"
    directory.mkdir()
    script = tmp_path / "script.py"
    script.write_text(PROGRAM.format(driver="monitoring" if front_end == "monitor" else "profiler", threads=threads,
                                     fill=fill, rounds=rounds))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    command = f'mount -t tmpfs -o size={size} tmpfs "$1" && exec "$2" "$3" "$1"'
    proc = subprocess.run([*prefix, "sh", "-c", command, "sh", str(directory), sys.executable, str(script)],
                          env=env, capture_output=True, text=True, timeout=120)
    return proc, directory


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_full_disk_gives_one_warning_per_failed_trace_naming_it(tmp_path, front_end):
    proc, directory = run_on_a_full_disk(tmp_path, front_end, threads=8)
    assert (proc.returncode, proc.stdout.splitlines()[0]) == (0, "ended"), proc.stderr[-3000:]
    warnings = [line for line in proc.stderr.splitlines() if line.startswith(("Tarn", "Failed to save trace"))]
    assert warnings, proc.stderr[-3000:]
    assert "frame locals" not in proc.stderr
    named = []
    for warning in warnings:
        assert "unexpected exception in its native code" not in warning, proc.stderr[-3000:]
        (trace_id,) = set(re.findall(r"trc_[0-9A-Z]{26}", warning))
        assert str(directory) in warning and "No space left on device" in warning, warning
        named.append(trace_id)
    assert len(named) == len(set(named)), warnings


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_a_disk_that_fills_while_stores_go_on_is_told_by_its_cause_alone(tmp_path, front_end):
    # The disk fills while eight threads flush: containers and the database's journal fail to be
    # written. Each failure is told by its own cause (SQLite's rollback of its own is not undone
    # once more over it), and every stored row still names its file.
    proc, _ = run_on_a_full_disk(tmp_path, front_end, threads=8, fill=False, rounds=100, size="1m")
    assert proc.returncode == 0 and proc.stdout.splitlines()[0] == "ended", proc.stderr[-3000:]
    assert json.loads(proc.stdout.splitlines()[1]) == []  # rows that name a missing file
    assert "cannot rollback" not in proc.stderr and "During handling" not in proc.stderr, proc.stderr[-3000:]
    told = [line for line in proc.stderr.splitlines() if line.startswith(("Tarn", "Failed", "could not"))]
    assert told, proc.stderr[-3000:]
    for line in told:
        assert "No space left on device" in line or "database or disk is full" in line, line


# One line per failed capture, whichever side meets the failure first: recording (a chunk that
# cannot be written) or the save (too little recorded for a chunk, or the final sync). It names the
# trace, its container's path and the operating system's error.

def raw_is_a_file(raw):
    raw.write_text("a file where the directory should be")


def failing_write(code):
    return lambda tt: tt.fail_next_write(code)


STORAGE_FAILURES = [
    # (name, errno, arrange the directory, inject a failure, records that fill chunks)
    ("ENOTDIR while recording", errno.ENOTDIR, raw_is_a_file, None, True),
    ("ENOENT while recording", errno.ENOENT, None, failing_write(errno.ENOENT), True),
    ("ENOSPC while recording", errno.ENOSPC, None, failing_write(errno.ENOSPC), True),
    ("EIO while recording", errno.EIO, None, failing_write(errno.EIO), True),
    ("ENOTDIR at the save", errno.ENOTDIR, raw_is_a_file, None, False),
    ("ENOENT at the save", errno.ENOENT, None, failing_write(errno.ENOENT), False),
    ("ENOSPC at the save", errno.ENOSPC, None, failing_write(errno.ENOSPC), False),
    ("EIO at the save", errno.EIO, None, lambda tt: tt.fail_next_sync(errno.EIO), False),
]


def measures(payload):
    return len(payload)


def record_until_told(big, caplog):
    """Records a few calls; with `big`, each fills a chunk, until a failure is reported (the writer
    meets an injected one on its own thread, so the recording learns of it a little later)."""
    for _ in range(400 if big else 3):
        measures("x" * 600_000 if big else "x")
        if big and caplog.records:
            return
        if big:
            time.sleep(0.005)


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize("code, arrange, inject, big", [row[1:] for row in STORAGE_FAILURES],
                         ids=[row[0] for row in STORAGE_FAILURES])
def test_a_failed_capture_logs_one_failed_save_line_with_its_path_and_cause(
        tmp_path, tt, caplog, front_end, code, arrange, inject, big):
    raw = tmp_path / "raw"
    if arrange:
        arrange(raw)
    db_path = str(tmp_path / "tarn.sqlite")
    with caplog.at_level(logging.WARNING, logger="tarn"):
        if front_end == "monitor":
            recorder = monitoring.start(db_path)
            trace_id = recorder.trace_id
            if inject:
                inject(tt)
            try:
                record_until_told(big, caplog)
            finally:
                monitoring.stop(recorder)
        else:
            companion = profiler_support.Companion(db_path)
            trace_id = companion.trace_id
            if inject:
                inject(tt)
            _tarn.register_profiler(companion)
            try:
                record_until_told(big, caplog)
            finally:
                sys.setprofile(None)
            assert companion.rust_profiler.save() is None
    lines = [r.getMessage() for r in caplog.records if r.name == "tarn"]
    cause = f"{os.strerror(code)} ({errno.errorcode[code]})"
    prefix = f"Failed to save trace {trace_id} to file: OSError: {raw / trace_id}.tarn: {cause}"
    assert len(lines) == 1 and re.fullmatch(re.escape(prefix) + r"(: .+)?", lines[0]), lines


def assigns(i):
    doubled = i * 2
    shifted = doubled + 1
    return shifted


@pytest.mark.parametrize("front_end, config", [("monitor", {}), ("monitor", {"line_events": True}), ("profiler", {})],
                         ids=["monitor", "monitor with line events", "profiler"])
def test_once_a_write_failed_each_later_event_is_refused_without_an_error_of_its_own(
        tmp_path, tt, caplog, front_end, config):
    """A failed write fails the recording thread's store, and every later call and assignment of the
    thread meets that store until the save. Each is refused as the first was and the failure is
    told once; none raises an error of its own, which made every event cost microseconds, many times
    what recording it costs."""
    db_path = str(tmp_path / "tarn.sqlite")
    with caplog.at_level(logging.WARNING, logger="tarn"):
        if front_end == "monitor":
            recorder = monitoring.start(db_path, config)
        else:
            companion = profiler_support.Companion(db_path)
            _tarn.register_profiler(companion)
        try:
            tt.fail_next_write(errno.ENOSPC)
            record_until_told(True, caplog)
            assert caplog.records, "the injected failure was never met"
            before = tt.failed_store_errors()
            total = sum(assigns(i) for i in range(2000))
            errors = tt.failed_store_errors() - before
        finally:
            if front_end == "monitor":
                monitoring.stop(recorder)
            else:
                sys.setprofile(None)
                companion.rust_profiler.save()
    assert total == 2000 * 2000
    assert errors < 10, errors
    lines = [r.getMessage() for r in caplog.records if r.name == "tarn"]
    assert len(lines) == 1 and "No space left on device" in lines[0], lines
