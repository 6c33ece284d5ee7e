import json
import os
import pathlib
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _tarn_testing
import repr_overrides

# The repr cache's classifier answers from the tests' table first, from the start.
repr_overrides.install(_tarn_testing)

# scripts/test runs the suite in two passes: every test not marked `alone` side by side in worker
# processes (pytest-xdist), then the tests marked `alone` one at a time with nothing else running.
# Worker processes share no interpreter state (monitoring tool ids, threads, the module's
# process-wide state, os.environ all belong to one process), so a test runs side by side unless it
#   - holds something of the machine or the checkout that another process could take: a fixed
#     path outside tmp_path, a port, a build directory;
#   - needs a quiet machine: it times something, or waits for something (a worker ending, a thread
#     starting) within a bound that a loaded machine can miss;
#   - or loads the machine so that tests beside it would miss their own bounds.
# Mark such a test `@pytest.mark.alone` (a module: `pytestmark = pytest.mark.alone`). To check a
# new test, run the suite side by side a few times (scripts/test, also with TARN_SANITIZE=1): a
# test that fails only then belongs here or must be made independent.

CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def pytest_addoption(parser):
    parser.addoption("--pass", dest="tarn_pass", choices=("all", "side-by-side", "alone"), default="all",
                     help="run every test, only those that may run side by side, or only those marked alone")


def pytest_configure(config):
    config.addinivalue_line("markers", "alone: runs with no other test at the same time (see conftest.py)")
    # The process that reports (not an xdist worker) names each test still running every minute.
    if not hasattr(config, "workerinput"):
        config.pluginmanager.register(LongTestNotes(), "tarn-long-tests")


def pytest_collection_modifyitems(config, items):
    wanted = config.getoption("tarn_pass")
    if wanted == "all":
        return
    alone = wanted == "alone"
    keep, drop = [], []
    for item in items:
        (keep if (item.get_closest_marker("alone") is not None) == alone else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep
    if not alone:
        longest_first(items)


def longest_first(items):
    """Puts the tests of long_tests.txt first, longest first; the others keep their order after them.
    scripts/test hands tests to the side-by-side workers one at a time in this order, so the long
    ones start at once on workers of their own and the short ones fill the cores around them,
    instead of a long test starting late and running on while the other workers have finished."""
    seconds = {}
    for line in pathlib.Path(__file__).with_name("long_tests.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            taken, nodeid = line.split(maxsplit=1)
            seconds[nodeid.strip()] = float(taken)
    items.sort(key=lambda item: -seconds.get(item.nodeid, 0.0))


class LongTestNotes:
    """Writes a line for each test still running after every full minute, so a long stretch of a
    run shows what it waits for."""

    def __init__(self):
        self.running = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, name="long test notes")
        self.thread.start()

    def pytest_unconfigure(self):
        # Ended and joined: what a thread still running at exit holds would count as leaked.
        self.stop.set()
        self.thread.join()

    def pytest_runtest_logstart(self, nodeid):
        with self.lock:
            self.running[nodeid] = [time.monotonic(), 0]

    def pytest_runtest_logfinish(self, nodeid):
        with self.lock:
            self.running.pop(nodeid, None)

    def watch(self):
        while not self.stop.wait(5):
            now = time.monotonic()
            with self.lock:
                due = []
                for nodeid, entry in self.running.items():
                    minutes = int(now - entry[0]) // 60
                    if minutes > entry[1]:
                        entry[1] = minutes
                        due.append(f"\n{nodeid}: still running after {minutes} min\n")
            for line in due:
                sys.__stdout__.write(line)
                sys.__stdout__.flush()


def new_trace_id() -> str:
    return "trc_" + random.choice("01234567") + "".join(random.choice(CROCKFORD) for _ in range(25))


def run_python(code, env=None, check=True, timeout=120):
    """Runs `code` in a fresh interpreter with this suite's path; returns the completed process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True, text=True, timeout=timeout
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def run_file(script, timeout=60, prefix=()):
    """Runs the file `script` in a fresh interpreter with this suite's path (code run with -c has
    no file name, so it is never recorded), under the command `prefix` if one is given; returns the
    completed process, whatever its status."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    return subprocess.run([*prefix, sys.executable, str(script)], env=env, capture_output=True, text=True,
                          timeout=timeout)


def run_script(directory, code, timeout=60):
    """Runs `code` from a file in `directory`; the process must succeed; returns its last line of
    output, decoded as JSON."""
    script = directory / "script.py"
    script.write_text(textwrap.dedent(code))
    proc = run_file(script, timeout)
    if proc.returncode != 0:
        raise AssertionError(f"script failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def exported_symbols(path):
    """The names a shared library exports (defined dynamic symbols), sorted."""
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    return sorted(line.split()[-1] for line in out.stdout.splitlines() if line.split()[-2] in "TtDdBbRr")


def plain_env():
    """A user's shell: no paths of this suite, no sanitizer preloads."""
    drop = ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "PYTHONMALLOC")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore",
               CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 4))
    return env


@pytest.fixture
def subpython():
    return run_python


@pytest.fixture
def tt():
    import _tarn_testing

    return _tarn_testing


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "tarn.sqlite")


@pytest.fixture
def overrides():
    """The repr classifier's test table, emptied of this test's entries afterwards."""
    before = dict(repr_overrides.OVERRIDES)
    yield repr_overrides.OVERRIDES
    repr_overrides.OVERRIDES.clear()
    repr_overrides.OVERRIDES.update(before)


@pytest.fixture
def handle(tt):
    """The test extension's repr-reuse handle: one value interning of its own, with its cache open."""
    return tt.ReprReuseHandle()


@pytest.fixture
def repr_stats(tt):
    """Statistics mode on and every repr-reuse counter at 0; returns a function that reads the
    statistics. The switches are put back afterwards. Verify mode stays as the environment set it,
    so a run of the suite in verify mode checks every hit these tests make."""
    from tarn import _tarn

    enabled, verify, stats = tt.repr_switches()
    _tarn._repr_reuse_configure(stats=True)
    _tarn._repr_reuse_stats(reset=True)
    yield _tarn._repr_reuse_stats
    _tarn._repr_reuse_configure(enabled=enabled, verify=verify, stats=stats)
