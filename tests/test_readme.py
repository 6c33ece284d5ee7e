"""The README's commands work as written: its install steps in a fresh virtual environment give a
release build that records a program, and its lines of Python read a trace's calls, those of the
runs flushed out of it included."""

import fcntl
import os
import pathlib
import re
import subprocess
import sys

import msgpack
import pytest

import tarn.db

from conftest import exported_symbols, plain_env
from test_subtree_flush import WORKLOAD, record
from tarn.container import read_container

ROOT = pathlib.Path(__file__).resolve().parent.parent


def readme_block(after: str) -> str:
    """The first indented block of the README after the line that starts with `after`."""
    text = (ROOT / "README.md").read_text()
    rest = text[text.index("\n" + after) + 1 :].splitlines()[1:]
    block, started = [], False
    for line in rest:
        if line.startswith("    ") or (started and not line.strip()):
            block.append(line[4:])
            started = True
        elif started:
            break
    return "\n".join(block).strip("\n") + "\n"


def snippet_command(start: str, calls: pathlib.Path, db_path, trace_id, venv=None) -> str:
    """The README's command that runs the reading snippet, the one that starts with `start`, for
    the given files and trace."""
    text = " ".join((ROOT / "README.md").read_text().split())
    (command,) = re.findall(rf"`({re.escape(start)}[^`]*)`", text)
    assert " calls.py .tarn/db.sqlite3 trc_..." in command
    command = command.replace(" calls.py .tarn/db.sqlite3 trc_...", f" {calls} {db_path} {trace_id}")
    return command.replace(".venv/", f"{venv}/") if venv else command


def read_calls(command, cwd):
    """What the README's command prints, run as a user's shell would in `cwd`."""
    proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=plain_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1",
                    reason="builds an unsanitized release module; the ordinary run checks it")
def test_the_install_steps_give_a_release_build_that_records(tmp_path):
    # The cost is pip's release build. Its build directory, build-wheel/ in the checkout, is kept
    # from one run to the next (as the README says), so a run compiles only what changed since the
    # last (about 10 s when nothing did; a fresh checkout compiles everything, a minute or more).
    # .ci/run makes that build beside its others, holding the lock this test waits for.
    steps = readme_block("## Installing")
    assert re.search(r"-m venv .*\.venv", steps) and "pip install" in steps
    venv = tmp_path / "venv"
    (ROOT / "build-wheel").mkdir(exist_ok=True)
    with open(ROOT / "build-wheel" / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc = subprocess.run(["bash", "-euo", "pipefail", "-c", steps.replace(".venv", str(venv))], cwd=ROOT,
                              env=plain_env(), capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr

    site = venv / "lib" / "python3.15" / "site-packages"
    module = site / "tarn" / "_tarn.cpython-315-x86_64-linux-gnu.so"
    # No test-only module ships: not the test extension, not a table of the classifier's answers.
    assert module.exists() and not list(site.rglob("_tarn_testing*"))
    assert not list(site.rglob("_repr_audit_overrides*"))
    # The installed module exports its two entry points and nothing else.
    assert exported_symbols(module) == ["PyInit__tarn", "PyModExport__tarn"]
    # Release: no debug sections, and every compile line of the build keeps assertions off.
    sections = subprocess.run(["readelf", "-SW", str(module)], capture_output=True, text=True, check=True).stdout
    assert ".debug_info" not in sections
    flag_files = [p for p in (ROOT / "build-wheel").rglob("*") if p.name in ("build.ninja", "flags.make")]
    flags = "".join(p.read_text() for p in flag_files)
    assert flag_files and "-DNDEBUG" in flags and "-UNDEBUG" not in flags

    work = tmp_path / "work"
    work.mkdir()
    (work / "prog.py").write_text("import tarn._tarn\ndef twice(x):\n    return 2 * x\nprint(twice(21), tarn._tarn.__file__)\n")
    run = subprocess.run([str(venv / "bin" / "python"), "-m", "tarn", "run", "prog.py"], cwd=work, env=plain_env(),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"42 {module}\n"
    (container,) = (work / ".tarn" / "raw").iterdir()
    assert f"tarn: container: {container}" in run.stderr.splitlines()

    # The README's reading snippet runs on the installed package as the README says.
    (trace_id,) = re.findall(r"^tarn: trace id: (trc_\w+)$", run.stderr, re.M)
    (work / "calls.py").write_text(readme_block("These lines of Python print the calls"))
    command = snippet_command(".venv/bin/python calls.py", pathlib.Path("calls.py"), ".tarn/db.sqlite3", trace_id, venv)
    assert [line.split(" ")[1:3] for line in read_calls(command, work)] == [["__main__.<module>", "prog.py:0"],
                                                                            ["__main__.twice", "prog.py:2"]]


def reader_calls(db_path, trace_id):
    """The calls of each thread of a trace, by the independent reader, placeholders left as they are."""
    calls, placeholders = [], 0
    for path in tarn.db.trace_files(db_path, trace_id):
        for token, frames in read_container(path.read_bytes()).thread_frames().items():
            for r in (msgpack.unpackb(f, strict_map_key=False) for f in frames):
                placeholders += r["type"] == "subtree_flushed"
                if r["type"] == "frame" and r["event"] == "call":
                    calls.append((str(token), r["qualname"], r["path"]))
    return calls, placeholders


@pytest.mark.parametrize("program", ["orders", "flushing"])
def test_the_reading_snippet_prints_the_calls(tmp_path, program):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    if program == "orders":
        db_path = tmp_path / ".tarn" / "db.sqlite3"
        run = subprocess.run([sys.executable, "-m", "tarn", "run", str(ROOT / "examples" / "orders.py")], cwd=tmp_path,
                             env=env, check=True, capture_output=True, text=True, timeout=120)
        (trace_id,) = re.findall(r"^tarn: trace id: (trc_\w+)$", run.stderr, re.M)
    else:
        # A tiny flush threshold: closed runs of `branch` calls are saved as traces of their own.
        db_path = tmp_path / "db.sqlite3"
        trace_id = record(str(db_path), {"flush_subtree_mb": 0.04}, rounds=60, n=8).trace_id
    snippet = tmp_path / "calls.py"
    snippet.write_text(readme_block("These lines of Python print the calls"))
    # Without installing, from the clone, as the README says.
    out = read_calls(snippet_command("PYTHONPATH=python", snippet, db_path, trace_id), ROOT)
    printed = [tuple(line.split(" ")[:3]) for line in out]
    expected, placeholders = reader_calls(db_path, trace_id)
    if program == "orders":
        # Each thread's calls in the order they were made, as the independent reader sees them.
        assert placeholders == 0 and printed == expected
        names = {name for _, name, _ in expected}
        assert {"__main__.main", "__main__.price", "__main__.Line.total", "__main__.check_order"} <= names
    else:
        # Runs were flushed out of the recording, and the snippet put each run's calls back where its
        # placeholder stands: every call of the program, in the order it made them, on its thread.
        assert placeholders > 0 and tarn.db.flushed_trace_files(db_path, trace_id)
        assert len(expected) < len(printed)
        (thread,) = {token for token, _, _ in expected}
        workload = [(token, name.split(".")[-1]) for token, name, _ in printed if name.split(".")[-1] in WORKLOAD]
        assert workload == [(thread, "trunk")] + 60 * ([(thread, "branch")] + 8 * [(thread, "leaf")])
