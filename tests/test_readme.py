"""The README's commands work as written: its install steps in a fresh virtual environment give a
release build that records a program, and its lines of Python read a trace's calls."""

import os
import pathlib
import re
import subprocess
import sys

import msgpack
import pytest

from conftest import exported_symbols
from v3reader import read_container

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


def plain_env():
    """A user's shell: no paths of this suite, no sanitizer preloads."""
    drop = ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore", CMAKE_BUILD_PARALLEL_LEVEL="4")
    return env


@pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1",
                    reason="builds an unsanitized release module; the ordinary run checks it")
def test_the_install_steps_give_a_release_build_that_records(tmp_path):
    steps = readme_block("## Installing")
    assert re.search(r"-m venv .*\.venv", steps) and "pip install" in steps
    venv = tmp_path / "venv"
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


def test_the_reading_snippet_prints_the_calls(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    subprocess.run([sys.executable, "-m", "tarn", "run", str(ROOT / "examples" / "orders.py")], cwd=tmp_path, env=env,
                   check=True, capture_output=True, timeout=120)
    (container,) = (tmp_path / ".tarn" / "raw").iterdir()
    snippet = tmp_path / "calls.py"
    snippet.write_text(readme_block("These lines of Python print the calls"))
    out = subprocess.run([sys.executable, str(snippet), str(container)], env=env, check=True, capture_output=True,
                         text=True, timeout=60).stdout.splitlines()
    # Each thread's calls in the order they were made, as the independent reader sees them.
    c = read_container(container.read_bytes())
    expected = []
    for token, frames in c.thread_frames().items():
        records = [msgpack.unpackb(f, strict_map_key=False) for f in frames]
        expected += [(str(token), r["qualname"], r["path"]) for r in records if r["type"] == "frame" and r["event"] == "call"]
    assert [tuple(line.split(" ")[:3]) for line in out] == expected
    names = {name for _, name, _ in expected}
    assert {"__main__.main", "__main__.price", "__main__.Line.total", "__main__.check_order"} <= names
