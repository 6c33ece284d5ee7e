"""`python -m tarn run` runs a program exactly as `python` would: the same output, exit status and
start-up state, its own excepthook and atexit handlers, and a summary only on standard error."""

import json
import os
import pathlib
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap

import msgpack
import pytest

import tarn._tarn
from tarn.container import read_container

ROOT = pathlib.Path(__file__).resolve().parent.parent
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))

SHOW = """
import json, sys
loader = globals().get("__loader__")
print(json.dumps({
    "file": globals().get("__file__"), "argv": sys.argv, "path": sys.path, "name": __name__,
    "globals": sorted(globals()), "loader": getattr(loader, "__name__", type(loader).__name__),
    "spec": getattr(__spec__, "name", None), "main": sys.modules["__main__"].__dict__ is globals(),
}))
"""

# Forks children that a SIGTERM ends at once (the run's own watch for SIGTERM stays in the parent),
# and shows what the program sees of the signals' handlers and of the threads.
FORKS = """
import os, signal, threading, time
print(signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT).__name__, threading.active_count())
statuses = []
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    os.kill(pid, signal.SIGTERM)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print(statuses, signal.signal(signal.SIGTERM, signal.SIG_IGN))
"""

# name: (files in the working directory, the program's part of the command line, trace saved)
CASES = {
    "script, relative path, options for the program": ({"app/prog.py": SHOW}, ["app/../app/prog.py", "-x", "--dir", "y"], True),
    "script through a symlinked directory": ({"real/prog.py": SHOW, "link": "->real"}, ["link/prog.py"], True),
    "script that changes directory, then reads beside itself": (
        {"app/prog.py": "import os, pathlib\nos.chdir('/')\nprint(pathlib.Path(__file__).parent.joinpath('data.txt').read_text())\n",
         "app/data.txt": "beside"}, ["app/prog.py"], True),
    "module with -m": ({"pkg/__init__.py": "", "pkg/mod.py": SHOW}, ["-m", "pkg.mod", "-c", "arg"], True),
    "command with -c": ({}, ["-c", SHOW, "-m", "arg"], True),
    "indented command with -c": ({}, ["-c", "  import sys\n  print(sys.argv)", "a"], True),
    "directory with __main__.py": ({"app/__main__.py": SHOW}, ["app"], True),
    "sys.exit(3)": ({"prog.py": "import sys\nsys.exit(3)\n"}, ["prog.py"], True),
    "sys.exit() with a message": ({"prog.py": "import sys\nsys.exit('stopped here')\n"}, ["prog.py"], True),
    "uncaught exception": ({"prog.py": "def f():\n    raise ValueError('boom')\nf()\n"}, ["prog.py"], True),
    "chained exception from -m": ({"mod.py": "try:\n    1/0\nexcept Exception as e:\n    raise KeyError('k') from e\n"}, ["-m", "mod"], True),
    "the program's own excepthook": (
        {"prog.py": "import sys\nsys.excepthook = lambda t, v, tb: print('hook saw', t.__name__, v, tb.tb_frame.f_code.co_name)\n"
                    "def f():\n    raise ValueError('boom')\nf()\n"}, ["prog.py"], True),
    "an excepthook that fails": (
        {"prog.py": "import sys\ndef hook(*args):\n    raise RuntimeError('hook broke')\nsys.excepthook = hook\nraise ValueError('boom')\n"},
        ["prog.py"], True),
    "an excepthook that exits": (
        {"prog.py": "import sys\ndef hook(*args):\n    sys.exit(7)\nsys.excepthook = hook\nraise ValueError('boom')\n"},
        ["prog.py"], True),
    "KeyboardInterrupt": (
        {"prog.py": "import atexit\natexit.register(print, 'atexit ran')\nraise KeyboardInterrupt\n"}, ["prog.py"], True),
    "atexit handlers in order": (
        {"prog.py": "import atexit, sys\natexit.register(print, 'first registered')\natexit.register(print, 'second registered')\n"
                    "print('main done')\nsys.exit(4)\n"}, ["prog.py"], True),
    "signal handlers, threads, and forked children stopped by SIGTERM": ({"prog.py": FORKS}, ["prog.py"], True),
    "syntax error": ({"prog.py": "x = (\n"}, ["prog.py"], False),
    "missing script": ({}, ["absent.py"], False),
    "directory without __main__.py": ({"app/other.py": ""}, ["app"], False),
    "missing module": ({}, ["-m", "absent_module"], False),
    "syntax error in a module": ({"mod.py": "def (:\n"}, ["-m", "mod"], False),
    "package without __main__": ({"pkg/__init__.py": ""}, ["-m", "pkg"], False),
    "syntax error in a command": ({}, ["-c", "x = ("], False),
}


def make_files(where, files):
    for name, text in files.items():
        path = where / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text.startswith("->"):
            path.symlink_to(where / text[2:])
        else:
            path.write_text(text)


def tarn_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("tarn: ")]


def without_tarn_lines(stderr):
    return "".join(line for line in stderr.splitlines(keepends=True) if not line.startswith("tarn: "))


def run(cmd, cwd, **kwargs):
    return subprocess.run(cmd, cwd=cwd, env=kwargs.pop("env", ENV), capture_output=True, text=True, timeout=120, **kwargs)


def saved_containers(cwd):
    raw = cwd / ".tarn" / "raw"
    return sorted(raw.iterdir()) if raw.exists() else []


def frames_of(path):
    c = read_container(path.read_bytes())
    return [msgpack.unpackb(f, raw=False, strict_map_key=False) for fs in c.thread_frames().values() for f in fs]


@pytest.mark.parametrize("files, program, saved", CASES.values(), ids=CASES.keys())
def test_the_program_sees_and_does_what_python_gives_it(tmp_path, files, program, saved):
    make_files(tmp_path, files)
    expected = run([sys.executable, *program], tmp_path)
    got = run([sys.executable, "-m", "tarn", "run", *program], tmp_path)
    assert (got.returncode, got.stdout) == (expected.returncode, expected.stdout)
    assert without_tarn_lines(got.stderr) == expected.stderr
    containers = saved_containers(tmp_path)
    if saved:
        assert len(containers) == 1 and containers[0].suffix == ".tarn"
        assert tarn_lines(got.stderr)[1] == f"tarn: container: {containers[0]}"
    else:
        # A program that never started leaves no trace, not even an empty one, nor a trace directory.
        assert containers == [] and tarn_lines(got.stderr) == []
        assert not (tmp_path / ".tarn").exists()


def test_a_recorded_run_holds_the_programs_calls_and_its_atexit_handlers(tmp_path):
    make_files(tmp_path, {"prog.py": "import atexit, sys\ndef bye():\n    return 'bye'\ndef f(x):\n    return x + 1\n"
                                     "atexit.register(bye)\nsys.excepthook = lambda *a: None\nf(1)\nraise ValueError\n"})
    assert run([sys.executable, "-m", "tarn", "run", "prog.py"], tmp_path).returncode == 1
    (container,) = saved_containers(tmp_path)
    calls = [f["qualname"] for f in frames_of(container) if f["event"] == "call"]
    assert calls == ["__main__.<module>", "__main__.f", "__main__.<lambda>", "__main__.bye"]


def sigint_disposition(disposition):
    """A child's start-up step that sets its SIGINT disposition, whatever the test runner's is (a runner
    started in the background by a shell ignores SIGINT, and its children inherit that)."""
    return lambda: signal.signal(signal.SIGINT, disposition)


def test_ctrl_c_ends_the_program_as_under_python(tmp_path):
    make_files(tmp_path, {"prog.py": "import atexit, time\natexit.register(print, 'atexit ran')\nprint('ready', flush=True)\n"
                                     "while True:\n    time.sleep(0.01)\n"})
    outcomes = []
    for prefix in ([], ["-m", "tarn", "run"]):
        proc = subprocess.Popen([sys.executable, *prefix, "prog.py"], cwd=tmp_path, env=ENV, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=sigint_disposition(signal.SIG_DFL))
        assert proc.stdout.readline() == "ready\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        outcomes.append((proc.returncode, out, without_tarn_lines(err).splitlines()[-1]))
    assert outcomes[0] == outcomes[1] == (-signal.SIGINT, "atexit ran\n", "KeyboardInterrupt")
    assert len(saved_containers(tmp_path)) == 1


# It checks the test above, not the module (which that test checks in both runs), and a nested
# pytest session costs 30 s under the sanitizers.
@pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1", reason="checks a test; the ordinary run does")
def test_the_ctrl_c_test_holds_under_a_runner_that_ignores_sigint(tmp_path):
    test = f"{__file__}::test_ctrl_c_ends_the_program_as_under_python"
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--basetemp", str(tmp_path),
                           test], env=ENV, capture_output=True, text=True, timeout=100,
                          preexec_fn=sigint_disposition(signal.SIG_IGN))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_summary_survives_a_closed_standard_output(tmp_path):
    # Printing until the pipe closes is the cost (9 s under the sanitizers): 100,000 lines are more
    # than the pipe holds, so the program writes after `head` has gone.
    make_files(tmp_path, {"prog.py": "for i in range(100000):\n    print(i)\n"})
    outcomes = []
    for prefix in ("", "-m tarn run"):
        proc = subprocess.run(["bash", "-c", f'"{sys.executable}" {prefix} prog.py | head -1; echo "${{PIPESTATUS[0]}}" >&2'],
                              cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=120)
        outcomes.append((proc.stdout, without_tarn_lines(proc.stderr).splitlines()[-1], tarn_lines(proc.stderr)))
    (out, status, ours), (tarn_out, tarn_status, tarn_ours) = outcomes
    assert (tarn_out, tarn_status) == (out, status) == ("0\n", status)
    assert ours == [] and tarn_ours[0].startswith("tarn: trace id: trc_")
    assert len(saved_containers(tmp_path)) == 1


def test_a_forked_child_reports_the_trace_it_saved(tmp_path):
    make_files(tmp_path, {"prog.py": "import os, sys\ndef work(n):\n    return n\npid = os.fork()\nif pid == 0:\n"
                                     "    work(1)\n    sys.exit(0)\nos.waitpid(pid, 0)\nwork(2)\n"})
    proc = run([sys.executable, "-m", "tarn", "run", "prog.py"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    ids = [line.removeprefix("tarn: trace id: ") for line in tarn_lines(proc.stderr) if "trace id:" in line]
    assert len(set(ids)) == 2 and "not saved" not in proc.stderr
    containers = {read_container(p.read_bytes()).trace_id: p for p in saved_containers(tmp_path)}
    assert sorted(containers) == sorted(ids)
    args = sorted(f["arg"] for p in containers.values() for f in frames_of(p) if f["co_name"] == "work" and f["event"] == "return")
    assert args == [1, 2]


THREADED = """
import atexit, sys, threading
def work(n):
    return n * 2
def bye():
    return "bye"
atexit.register(bye)
worker = threading.Thread(target=work, args=(1,))
worker.start()
worker.join()
print(work(2))
sys.exit(5)
"""


def test_the_profiler_records_the_program_and_the_threads_it_starts(tmp_path):
    make_files(tmp_path, {"prog.py": THREADED})
    expected = run([sys.executable, "prog.py"], tmp_path)
    got = run([sys.executable, "-m", "tarn", "run", "--profiler", "prog.py"], tmp_path)
    assert (got.returncode, got.stdout, without_tarn_lines(got.stderr)) == (
        expected.returncode, expected.stdout, expected.stderr) == (5, "4\n", "")
    (container,) = saved_containers(tmp_path)
    c = read_container(container.read_bytes())
    assert c.metadata()["meta"]["config"]["use_monitoring"] is False
    threads = {r.unpack()["name"]: r.a for r in c.of_kind("thread")}
    frames = {token: [msgpack.unpackb(f, raw=False, strict_map_key=False) for f in fs]
              for token, fs in c.thread_frames().items()}
    main = [(f["event"], f["qualname"]) for f in frames[threads["MainThread"]]]
    assert main == [("call", "__main__.<module>"), ("call", "__main__.work"), ("return", "__main__.work"),
                    ("return", "__main__.<module>"), ("call", "__main__.bye"), ("return", "__main__.bye")]
    (worker,) = [name for name in threads if name != "MainThread"]
    assert [(f["event"], f["arg"]) for f in frames[threads[worker]]] == [("call", None), ("return", 2)]
    assert "frame records" in tarn_lines(got.stderr)[-1]


def test_traces_go_where_dir_says_even_after_the_program_moves(tmp_path):
    make_files(tmp_path, {"prog.py": "import os\nos.chdir('/')\n"})
    proc = run([sys.executable, "-m", "tarn", "run", "--dir", "traces", "prog.py"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    (container,) = (tmp_path / "traces" / "raw").iterdir()
    assert tarn_lines(proc.stderr)[1] == f"tarn: container: {container}"
    assert (tmp_path / "traces" / "db.sqlite3").exists() and not (tmp_path / ".tarn").exists()
    assert proc.stdout == ""


def test_a_failed_save_keeps_the_programs_exit_status(tmp_path):
    # The trace directory becomes a file: nothing can be written there any more.
    make_files(tmp_path, {"prog.py": "import shutil, sys\nshutil.rmtree(sys.argv[1])\nopen(sys.argv[1], 'w').close()\nsys.exit(3)\n"})
    proc = run([sys.executable, "-m", "tarn", "run", "--dir", "gone", "prog.py", str(tmp_path / "gone")], tmp_path)
    assert proc.returncode == 3
    assert any(line.endswith("was not saved") for line in tarn_lines(proc.stderr)), proc.stderr


def test_pytest_runs_under_the_recorder(tmp_path):
    # The cost (2 s, 24 s under the sanitizers) is pytest's own start-up in a recorded process.
    make_files(tmp_path, {"test_one.py": "def double(x):\n    return 2 * x\ndef test_double():\n    assert double(2) == 4\n"})
    proc = run([sys.executable, "-m", "tarn", "run", "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_one.py"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "1 passed" in proc.stdout and "tarn:" not in proc.stdout
    (container,) = saved_containers(tmp_path)
    assert [f["arg"] for f in frames_of(container) if f["co_name"] == "double" and f["event"] == "return"] == [4]


WORKLOAD = """
def leaf(i):
    return i + 1
def branch(n):
    return sum(leaf(i) for i in range(n))
for _ in range(150):
    branch(8)
"""

# `python -m tarn run` with a small flush threshold on both front ends.
FLUSHING_RUN = """
import sys
from tarn import __main__ as cli, monitoring, profiler
for module in (monitoring, profiler):
    module.start = lambda db, config, _start=module.start, **kw: _start(db, {**config, "flush_subtree_mb": 0.04}, **kw)
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("options", [[], ["--profiler"]], ids=["monitor", "profiler"])
def test_the_summary_counts_the_traces_flushed_out_of_the_recording(tmp_path, options):
    make_files(tmp_path, {"prog.py": WORKLOAD})
    proc = run([sys.executable, "-c", FLUSHING_RUN, "run", *options, "prog.py"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = tarn_lines(proc.stderr)
    main = lines[0].removeprefix("tarn: trace id: ")
    with sqlite3.connect(tmp_path / ".tarn" / "db.sqlite3") as conn:
        flushed = {row[0] for row in conn.execute("SELECT trace_id FROM trace_files WHERE root_trace_id = ? AND trace_id != ?",
                                                  (main, main))}
    containers = saved_containers(tmp_path)
    assert len(flushed) >= 3 and len(containers) == len(flushed) + 1
    records = sum(len(frames) for p in containers for frames in read_container(p.read_bytes()).thread_frames().values())
    assert lines[-2:] == [f"tarn: flushed traces: {len(flushed)}",
                          f"tarn: in all: {records} frame records, {sum(p.stat().st_size for p in containers)} bytes"]


@pytest.mark.parametrize("options", [[], ["--profiler"]], ids=["monitor", "profiler"])
def test_an_argument_that_is_not_utf8_is_saved_escaped(tmp_path, options):
    # Python gives the program undecodable bytes of its command line as lone surrogates.
    make_files(tmp_path, {"prog.py": "import sys\ndef echo(arg):\n    return arg\necho(sys.argv[1])\n"})
    proc = run([sys.executable, "-m", "tarn", "run", *options, "prog.py", "caf\udce9"], tmp_path)
    assert proc.returncode == 0 and "not saved" not in proc.stderr, proc.stderr
    (container,) = saved_containers(tmp_path)
    assert read_container(container.read_bytes()).metadata()["command_line_args"] == ["prog.py", "caf\\udce9"]
    assert [f["arg"] for f in frames_of(container) if f["co_name"] == "echo" and f["event"] == "return"] == [
        msgpack.ExtType(10, b"caf\xed\xb3\xa9")]


@pytest.mark.parametrize("options, stores", [([], []), (["--line-events"], [["total", 3], ["total", 5]])])
def test_line_events_records_the_programs_assignments(tmp_path, options, stores):
    make_files(tmp_path, {"prog.py": "def add(a, b):\n    total = a + b\n    total += b\n    return total\nadd(1, 2)\n"})
    proc = run([sys.executable, "-m", "tarn", "run", *options, "prog.py", "--line-events"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    (container,) = saved_containers(tmp_path)
    lines = [f for f in frames_of(container) if f["event"] == "line"]
    assert [msgpack.unpackb(f["assign"].data) for f in lines] == stores
    assert [f["path"] for f in lines] == [f"prog.py:{n}" for n in (2, 3)][: len(stores)]


def test_help_names_every_option(tmp_path):
    proc = run([sys.executable, "-m", "tarn", "run", "--help"], tmp_path)
    assert proc.returncode == 0 and proc.stderr == ""
    for option in ("SCRIPT", "-m MODULE", "-c COMMAND", "ARGS", "--dir DIR", "--profiler", "--line-events", "-h, --help",
                   ".tarn"):
        assert option in proc.stdout
    top = run([sys.executable, "-m", "tarn", "--help"], tmp_path)
    assert top.returncode == 0 and "run" in top.stdout


@pytest.mark.parametrize("args, message", [
    ([], "a SCRIPT, -m MODULE or -c COMMAND is required"),
    (["--bogus", "prog.py"], "unrecognized option: --bogus"),
    (["--dir"], "argument --dir: expected one argument"),
    (["-m"], "argument -m: expected one argument"),
    (["--dir", "/dev/null/traces", "prog.py"], "cannot keep traces in /dev/null/traces: Not a directory"),
])
def test_usage_errors(tmp_path, args, message):
    make_files(tmp_path, {"prog.py": "print('ran')\n"})
    proc = run([sys.executable, "-m", "tarn", "run", *args], tmp_path)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == f"python -m tarn run: error: {message}"
    assert not (tmp_path / ".tarn").exists()


FRONT_ENDS = pytest.mark.parametrize("options", [[], ["--profiler"]], ids=["monitor", "profiler"])

ECHO = "def echo(arg):\n    return arg\nprint(echo('ran'))\n"


def shown(path):
    """A path as our lines on standard error show it: undecodable bytes as their escapes."""
    return str(path).encode("utf-8", "backslashreplace").decode()


@FRONT_ENDS
@pytest.mark.parametrize("project, args, traces", [
    ("app", ["--dir", "caf\udce9"], "app/caf\udce9"),
    ("caf\udce9", [], "caf\udce9/.tarn"),
], ids=["--dir", "default under the project"])
def test_a_trace_directory_whose_name_is_not_utf8_is_recorded_in(tmp_path, options, project, args, traces):
    # The OS gives such names as bytes: python makes them str with lone surrogates.
    make_files(tmp_path, {f"{project}/prog.py": ECHO})
    proc = run([sys.executable, "-m", "tarn", "run", *options, *args, "prog.py"], tmp_path / project)
    assert (proc.returncode, proc.stdout) == (0, "ran\n"), proc.stderr
    (container,) = (tmp_path / traces / "raw").iterdir()
    assert tarn_lines(proc.stderr)[1] == f"tarn: container: {shown(container)}"
    assert [f["arg"] for f in frames_of(container) if f["co_name"] == "echo" and f["event"] == "return"] == ["ran"]
    from tarn import db
    trace_id = tarn_lines(proc.stderr)[0].removeprefix("tarn: trace id: ")
    assert db.trace_files(tmp_path / traces / "db.sqlite3", trace_id) == [container]


def tree(root):
    """Every path under `root` with its kind and mode: what a refused run must leave as it was."""
    return {p.relative_to(root): (p.is_dir(), p.stat().st_mode) for p in [root, *root.rglob("*")]}


def without_write_access():
    """The prefix of a command that runs without the override that lets root write anywhere."""
    if os.geteuid() != 0:
        return []
    prefix = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search,-fowner"]
    try:
        usable = subprocess.run([*prefix, "true"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        usable = False
    if not usable:
        pytest.skip("root here keeps its file access override: setpriv cannot drop it")
    return prefix


def read_only(path):
    """The prefix of a command that sees `path` mounted read-only (in mount and user namespaces of its own)."""
    prefix = ["unshare", "-rm", "sh", "-c", 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"',
              str(path)]
    try:
        probe = subprocess.run([*prefix, "sh", "-c", f'! touch "{path}/probe" 2>/dev/null'], capture_output=True,
                               timeout=30)
    except OSError as exc:
        pytest.skip(f"no read-only mount here: {exc}")
    if probe.returncode != 0:
        pytest.skip(f"no read-only mount here: {probe.stderr.decode(errors='replace').strip()}")
    return prefix


# name: (directories and files made first (a name ending in "/" is a directory), their modes, the
# command's prefix, what the refusal names)
UNWRITABLE = {
    "raw/ is a file": ({".tarn/raw": ""}, {}, lambda root: [], ".tarn/raw: Not a directory"),
    "trace directory of mode 555": ({".tarn/": None}, {".tarn": 0o555}, lambda root: without_write_access(),
                                    ".tarn: Permission denied"),
    "raw/ of mode 555": ({".tarn/raw/": None}, {".tarn/raw": 0o555}, lambda root: without_write_access(),
                         ".tarn/raw: Permission denied"),
    "trace directory on a read-only file system": ({".tarn/raw/": None}, {}, lambda root: read_only(root / ".tarn"),
                                                   ".tarn: Read-only file system"),
    "database that is a directory": ({".tarn/db.sqlite3/": None}, {}, lambda root: [],
                                     ".tarn/db.sqlite3: Is a directory"),
    "database that is no database": ({".tarn/db.sqlite3": "notes, not a database\n" * 40}, {}, lambda root: [],
                                     ".tarn/db.sqlite3: file is not a database"),
}


@FRONT_ENDS
@pytest.mark.parametrize("made, modes, prefix, refusal", UNWRITABLE.values(), ids=UNWRITABLE.keys())
def test_a_trace_directory_that_cannot_be_written_is_refused_before_the_program_starts(tmp_path, options, made,
                                                                                        modes, prefix, refusal):
    make_files(tmp_path, {"prog.py": ECHO})
    for name, text in made.items():
        if name.endswith("/"):
            (tmp_path / name).mkdir(parents=True)
        else:
            make_files(tmp_path, {name: text})
    for name, mode in modes.items():
        (tmp_path / name).chmod(mode)
    before = tree(tmp_path / ".tarn")
    proc = run([*prefix(tmp_path), sys.executable, "-m", "tarn", "run", *options, "prog.py"], tmp_path)
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert proc.stderr.splitlines()[-1] == f"python -m tarn run: error: cannot keep traces in {refusal}"
    assert tree(tmp_path / ".tarn") == before


@FRONT_ENDS
def test_a_database_that_another_process_is_writing_is_not_refused(tmp_path, options):
    make_files(tmp_path, {"prog.py": "import sys\nprint(sys.stdin.readline().strip(), flush=True)\n"})
    (tmp_path / ".tarn").mkdir()
    writer = sqlite3.connect(tmp_path / ".tarn" / "db.sqlite3", isolation_level=None)
    writer.execute("CREATE TABLE other (x)")
    writer.execute("BEGIN EXCLUSIVE")  # readers are refused until it ends: the start-up check among them
    writer.execute("INSERT INTO other VALUES (1)")
    proc = subprocess.Popen([sys.executable, "-m", "tarn", "run", *options, "prog.py"], cwd=tmp_path, env=ENV,
                            text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The program reads its line only once it runs, and the save would wait for the writer.
        proc.stdin.write("ran\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "ran\n"
    finally:
        writer.execute("COMMIT")
        writer.close()
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0 and "tarn: trace id: trc_" in err, err
    assert len(saved_containers(tmp_path)) == 1


# `python -m tarn run` whose recorder fails to start, or whose save fails before it wrote anything.
FAILING_RUN = """
import sys
from tarn import __main__ as cli, monitoring, profiler
for module in (monitoring, profiler):
    if sys.argv[1] == "start":
        def start(*args, **kwargs):
            raise RuntimeError("refused")
        module.start = start
    else:
        def stop(recorder, save=True, _stop=module.stop):
            _stop(recorder, save=False)
            raise OSError(28, "No space left on device")
        module.stop = stop
sys.exit(cli.main(sys.argv[2:]))
"""

# name: (what fails, directories there first, --dir, status, our last line, what stays)
FAILED_RUNS = {
    "recorder that cannot start": ("start", [], ".tarn", 2, "python -m tarn run: error: cannot record: RuntimeError: refused",
                                   []),
    "recorder that cannot start in new nested directories": ("start", ["kept"], "kept/new/traces", 2,
                                                             "python -m tarn run: error: cannot record: RuntimeError: refused",
                                                             ["kept"]),
    "recorder that cannot start in a directory that was there": (
        "start", [".tarn"], ".tarn", 2, "python -m tarn run: error: cannot record: RuntimeError: refused", [".tarn"]),
    "save that fails before writing": ("stop", [], ".tarn", 0,
                                       "tarn: the trace was not saved: OSError: [Errno 28] No space left on device", []),
}


@FRONT_ENDS
@pytest.mark.parametrize("fails, there, directory, status, line, stays", FAILED_RUNS.values(), ids=FAILED_RUNS.keys())
def test_a_run_that_fails_takes_back_the_directories_it_made(tmp_path, options, fails, there, directory, status, line,
                                                             stays):
    make_files(tmp_path, {"prog.py": ECHO})
    for name in there:
        (tmp_path / name).mkdir()
    proc = run([sys.executable, "-c", FAILING_RUN, fails, "run", *options, "--dir", directory, "prog.py"], tmp_path)
    assert proc.returncode == status and proc.stderr.splitlines()[-1] == line, proc.stderr
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_dir())
    assert left == stays


@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")), reason="scripts/tarn builds and runs without preloads")
def test_scripts_tarn_gives_the_program_a_plain_interpreter(tmp_path):
    make_files(tmp_path, {"prog.py": SHOW + "import os\nprint(os.environ.get('PYTHONPATH'))\n"})
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # The suite's own build, so the command has nothing to compile.
    env["TARN_BUILD_DIR"] = str(pathlib.Path(tarn._tarn.__file__).resolve().parent.parent)
    expected = run([sys.executable, "prog.py", "a"], tmp_path, env=env)
    runs = [run([str(ROOT / "scripts" / "tarn"), "run", "prog.py", "a"], tmp_path, env=env) for _ in range(2)]
    for got in runs:
        assert (got.returncode, got.stdout) == (expected.returncode, expected.stdout), got.stderr
        assert json.loads(got.stdout.splitlines()[0])["path"][0] == str(tmp_path)
    # Once built, a run goes straight to the program: no bootstrap, no build.
    assert [line for line in runs[1].stderr.splitlines() if not line.startswith("tarn: ")] == []
    assert len(saved_containers(tmp_path)) == 2


def test_scripts_tarn_builds_the_shipped_module_alone_as_a_release_of_its_own(tmp_path):
    # The script in a work tree of its own, whose bootstrap and cmake only note how they are called.
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "tarn", tree / "scripts" / "tarn")
    log = tmp_path / "cmake.log"
    fakes = {tree / "scripts" / "bootstrap": f"#!/bin/sh\necho {sys.executable}\n",
             tmp_path / "bin" / "cmake": f'#!/bin/sh\necho "$*" >>{log}\n'
                                         'while [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; shift; done\n'}
    for path, text in fakes.items():
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TARN_BUILD_DIR")}
    env["PATH"] = f"{tmp_path / 'bin'}{os.pathsep}{env['PATH']}"
    run([str(tree / "scripts" / "tarn"), "run", "-c", "pass"], tmp_path, env=env)
    configure, build = log.read_text().splitlines()
    assert configure == (f"-S {tree} -B {tree}/build-run -DTARN_PYTHON={sys.executable} -DCMAKE_BUILD_TYPE=Release "
                         "-DTARN_BUILD_TESTS=OFF -DTARN_ASSERTIONS=OFF")
    assert build.startswith(f"--build {tree}/build-run -j ") and build.endswith(" --target tarn_module")


def test_the_summary_names_the_busiest_threads_and_counts_the_others(tmp_path):
    # Thread n makes n + 1 calls of `work`, so each has its own number of frame records.
    make_files(tmp_path, {"prog.py": "import threading\ndef work(n):\n    return n and work(n - 1)\n"
                                     "threads = [threading.Thread(target=work, args=(n,)) for n in range(12)]\n"
                                     "for t in threads:\n    t.start()\nfor t in threads:\n    t.join()\n"})
    proc = run([sys.executable, "-m", "tarn", "run", "prog.py"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    (container,) = saved_containers(tmp_path)
    c = read_container(container.read_bytes())
    names = {r.a: r.unpack()["name"] for r in c.of_kind("thread")}
    records = sorted(((len(frames), names[token]) for token, frames in c.thread_frames().items()), reverse=True)
    assert len(records) == 13
    lines = tarn_lines(proc.stderr)
    assert all(line.startswith("tarn: thread ") for line in lines[2:7])
    assert [(int(line.split(": ")[-1].split()[0]), line.removeprefix("tarn: thread ").split(" (native_")[0])
            for line in lines[2:7]] == records[:5]
    others = records[5:]
    assert lines[7:] == [f"tarn: {len(others)} other threads: {sum(n for n, _ in others)} frame records",
                         "tarn: flushed traces: 0",
                         f"tarn: in all: {sum(n for n, _ in records)} frame records, {container.stat().st_size} bytes"]


def saved_rows(cwd):
    with sqlite3.connect(cwd / ".tarn" / "db.sqlite3") as conn:
        return sorted(cwd / ".tarn" / path for (path,) in conn.execute("SELECT path FROM trace_files"))


def returns_of(containers, name):
    return [f["arg"] for p in containers for f in frames_of(p) if f["co_name"] == name and f["event"] == "return"]


# `python -m tarn run` whose save stops at its store until a line comes on standard input, after
# saying so on standard error: a test sends its signals at that point.
PAUSED_RUN = """
import sys
from tarn import __main__ as cli, db
store = db._store
def paused(*args, **kwargs):
    sys.stderr.write("paused in the save\\n")
    sys.stderr.flush()
    sys.stdin.readline()
    return store(*args, **kwargs)
db._store = paused
sys.exit(cli.main(sys.argv[1:]))
"""

LOOPING = """
import sys, time
def tick(i):
    return i
for i in range(int(sys.argv[1])):
    tick(i)
    if i == 0:
        print("ready", file=sys.stderr, flush=True)
    time.sleep(0.001)
print("done")
"""

OWN_SIGINT_HANDLER = "import signal\nsignal.signal(signal.SIGINT, lambda signum, frame: print('handled', signum))\n"

# name: (code before the loop, the loop's length, a signal that ends the program first, the signal
# sent during the save, the exit status, the output)
DURING_THE_SAVE = {
    "Ctrl-C ends the program, a second one comes during the save": ("", 10**9, signal.SIGINT, signal.SIGINT,
                                                                    -signal.SIGINT, ""),
    "the program ends, Ctrl-C comes during the save": ("", 5, None, signal.SIGINT, -signal.SIGINT, "done\n"),
    "the program ends, SIGTERM comes during the save": ("", 5, None, signal.SIGTERM, -signal.SIGTERM, "done\n"),
    "the program's own handler gets the Ctrl-C after the save": (OWN_SIGINT_HANDLER, 5, None, signal.SIGINT, 0,
                                                                 "done\nhandled 2\n"),
}


@FRONT_ENDS
@pytest.mark.parametrize("before, length, first, during, status, out", DURING_THE_SAVE.values(),
                         ids=DURING_THE_SAVE.keys())
def test_a_signal_during_the_save_takes_effect_once_the_save_is_done(tmp_path, options, before, length, first, during,
                                                                    status, out):
    make_files(tmp_path, {"prog.py": before + LOOPING})
    proc = subprocess.Popen([sys.executable, "-c", PAUSED_RUN, "run", *options, "prog.py", str(length)], cwd=tmp_path,
                            env=ENV, text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=sigint_disposition(signal.SIG_DFL))
    # Standard output is left to `communicate`: a line read here could take more with it.
    for awaited in ("ready\n", "paused in the save\n"):
        while (line := proc.stderr.readline()) != awaited:
            assert line, f"no {awaited!r}"
        if awaited == "ready\n" and first is not None:
            proc.send_signal(first)
    proc.send_signal(during)
    got, err = proc.communicate("go\n", timeout=60)
    assert (proc.returncode, got) == (status, out), err
    ours = tarn_lines(err)
    assert ours[0] == (f"tarn: {during.name} came while the trace was being saved: it takes effect once the save is"
                       " done")
    assert ours[1].startswith("tarn: trace id: trc_") and ours[-1].startswith("tarn: in all: ")
    assert "Exception ignored" not in err and "tarn/" not in without_tarn_lines(err)
    containers = saved_containers(tmp_path)
    assert saved_rows(tmp_path) == containers and len(containers) == 1
    ticks = returns_of(containers, "tick")
    assert ticks == list(range(len(ticks))) and len(ticks) >= (1 if first else length)


SIGTERM_HANDLER = """
import signal, sys
def stop(signum, frame):
    print("stopped by", signum, flush=True)
    sys.exit(4)
"""

# name: (code run before the loop, code run after 100 ticks)
STOPPED = {
    "default disposition": ("", ""),
    "own handler from the start": (SIGTERM_HANDLER + "signal.signal(signal.SIGTERM, stop)\n", ""),
    "own handler installed later": (SIGTERM_HANDLER, "        signal.signal(signal.SIGTERM, stop)\n"),
}

SERVING = """{before}
import os, sys, time
def tick(i):
    return i
for i in range(10**9):
    tick(i)
    if i == 100:
{later}        print("ready", os.getpid(), flush=True)
    time.sleep(0.001)
"""


@FRONT_ENDS
@pytest.mark.parametrize("before, later", STOPPED.values(), ids=STOPPED.keys())
def test_sigterm_saves_the_trace_and_ends_the_program_as_under_python(tmp_path, options, before, later):
    make_files(tmp_path, {"prog.py": SERVING.format(before=before, later=later or "        pass\n")})
    outcomes = []
    for prefix in ([], ["-m", "tarn", "run", *options]):
        proc = subprocess.Popen([sys.executable, *prefix, "prog.py"], cwd=tmp_path, env=ENV, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline().startswith("ready ")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        outcomes.append((proc.returncode, out, without_tarn_lines(err)))
        ours = tarn_lines(err)
    assert outcomes[1] == outcomes[0] == (-signal.SIGTERM if not before else 4, "stopped by 15\n" if before else "", "")
    assert ours[0].startswith("tarn: trace id: trc_") and ours[-1].startswith("tarn: in all: ")
    containers = saved_containers(tmp_path)
    assert saved_rows(tmp_path) == containers and len(containers) == 1  # no temporary file left either
    assert returns_of(containers, "tick")[:101] == list(range(101))
