"""One trace per test: "start_test" and "end_test" plugin records cut a recording into one saved trace
per test, named after it, holding only what ran inside it."""

import collections
import contextlib
import logging
import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap
import threading
import types

import msgpack
import pytest

import tarn.db
import tarn.plugins
from tarn import monitoring, profiler
from trace_closure import Closure
from tarn.container import read_container

ROOT = pathlib.Path(__file__).resolve().parent.parent


def step(value):
    return value + 1


def run_case(case_class, case_name, value):
    return step(value)


def between(value):
    return step(value)


def mark_tests(monkeypatch, co_name):
    """Calls of `co_name` (of this file, with the arguments `case_class` and `case_name`) are tests:
    "start_test" at their call, "end_test" at their return."""
    def process(frame, event, arg, context):
        if event == "call":
            return {"test_name": frame.f_locals["case_name"], "test_class": frame.f_locals["case_class"]}
        return {}

    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [{
        "co_names": [co_name], "path_fragment": "test_test_boundaries.py", "call_type": "start_test",
        "return_type": "end_test", "events": ["call", "return"], "process": process,
    }])


@pytest.fixture
def boundaries(monkeypatch):
    mark_tests(monkeypatch, "run_case")


def stored_traces(db_path):
    conn = sqlite3.connect(db_path)
    try:
        return conn.execute("SELECT trace_id, part, trace_name, root_trace_id FROM trace_files ORDER BY rowid").fetchall()
    finally:
        conn.close()


def records_of(db_path, trace_id):
    container = read_container(tarn.db.load_trace(db_path, trace_id))
    return container, [msgpack.unpackb(f, raw=False, strict_map_key=False)
                       for frames in container.thread_frames().values() for f in frames]


def summary(records):
    return [(r["type"], r.get("co_name"), r.get("event"), r.get("arg")) for r in records]


def test_each_test_is_a_trace_of_its_own(db_path, boundaries):
    monitor = monitoring.start(db_path, {}, one_trace_per_test=True)
    first_id = monitor.trace_id
    between(0)  # before the first test: dropped with its capture
    for i, name in enumerate(["test_one", "test_two", "test_three"]):
        run_case("Case", name, 10 * i)
        between(i)  # between tests: dropped when the next one starts
        worker = threading.Thread(target=between, args=(100 + i,))
        worker.start()
        worker.join()
    monitoring.stop(monitor, save=False)

    traces = stored_traces(db_path)
    assert [(name, part) for _, part, name, _ in traces] == [
        ("Case.test_one", 0), ("Case.test_two", 0), ("Case.test_three", 0)]
    assert first_id not in {trace_id for trace_id, *_ in traces}
    for i, (trace_id, _, _, root) in enumerate(traces):
        container, records = records_of(db_path, trace_id)
        assert root == trace_id == container.metadata()["root_trace_id"] == container.trace_id
        assert summary(records) == [
            ("start_test", None, None, None), ("frame", "run_case", "call", None),
            ("frame", "step", "call", None), ("frame", "step", "return", 10 * i + 1),
            ("frame", "run_case", "return", 10 * i + 1), ("end_test", None, None, None),
        ]
        assert records[0]["test_name"] == ["test_one", "test_two", "test_three"][i]


def test_trace_points_belong_to_their_tests_trace(db_path, boundaries, monkeypatch):
    handed = []
    monkeypatch.setattr(monitoring, "_save_trace_point_from_rust", lambda *args: handed.append(args))
    config = {"trace_points": {"on_return": ["step"]}}
    monitor = monitoring.start(db_path, config, one_trace_per_test=True)
    run_case("Case", "test_one", 1)
    run_case("Case", "test_two", 2)
    monitoring.stop(monitor, save=False)
    (one, _, _, _), (two, _, _, _) = stored_traces(db_path)
    assert [(args[6], msgpack.unpackb(args[1][-1])["arg"]) for args in handed] == [(one, 2), (two, 3)]


class Item:
    """What pytest hands its test runner's hook: a test's name, its class, and the test to run."""

    def __init__(self, name, fails):
        self.name, self.cls, self.fails = name, type("Case", (), {}), fails

    def runtest(self):
        step(1)
        assert not self.fails


def run_item(item):
    item.runtest()


def test_a_failing_test_is_a_trace_of_its_own_on_both_front_ends(db_path, monkeypatch, tmp_path):
    # A failing test raises out of the runner's hook: sys.monitoring sees an unwind where the
    # profile hook sees a return, and either must end the test's trace.
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [
        tarn.plugins.test_boundary_plugin(co_names=("run_item",), path_fragment="test_test_boundaries.py")])
    seen = {}
    for driver in (monitoring, profiler):
        db = str(tmp_path / driver.__name__ / "db.sqlite3")
        os.makedirs(os.path.dirname(db))
        recorder = driver.start(db, {}, one_trace_per_test=True)
        try:
            for name, fails in [("test_passes", False), ("test_fails", True), ("test_last", False)]:
                with pytest.raises(AssertionError) if fails else contextlib.nullcontext():
                    run_item(Item(name, fails))
        finally:
            driver.stop(recorder, save=False)
        seen[driver.__name__] = [(name, [r["type"] for r in records_of(db, trace_id)[1] if r["type"] != "frame"])
                                 for trace_id, _, name, _ in stored_traces(db)]
    expected = [(f"Case.{name}", ["start_test", "end_test"]) for name in ("test_passes", "test_fails", "test_last")]
    assert seen == {"tarn.monitoring": expected, "tarn.profiler": expected}


def traced(value, entered=None, proceed=None):
    if entered is not None:
        entered.set()
        assert proceed.wait(timeout=60)
    return step(value)


def test_a_trace_point_called_while_a_tests_trace_is_stored_is_handed_over(db_path, boundaries, monkeypatch):
    # Another thread calls a target while the test's trace is being stored: its records come after
    # the test's cut, and what the test's end drops of the threads' markers must not take its marker.
    handed = []
    monkeypatch.setattr(monitoring, "_save_trace_point_from_rust", lambda *args: handed.append(args))
    entered, proceed = threading.Event(), threading.Event()
    workers = []
    store = tarn.db._save_trace_metadata

    def store_while_a_target_runs(*args, **kwargs):
        if not workers:
            workers.append(threading.Thread(target=traced, args=(5, entered, proceed)))
            workers[0].start()
            assert entered.wait(timeout=60)
        return store(*args, **kwargs)

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", store_while_a_target_runs)
    recorder = monitoring.start(db_path, {"trace_points": {"on_return": ["traced"]}}, one_trace_per_test=True)
    try:
        run_case("Case", "test_one", 1)
        proceed.set()
        workers[0].join()
    finally:
        proceed.set()
        monitoring.stop(recorder, save=False)
    (args,) = handed
    assert [(r["co_name"], r["event"]) for r in map(msgpack.unpackb, args[1])] == [
        ("traced", "call"), ("step", "call"), ("step", "return"), ("traced", "return")]


def leaf(i):
    return i


def trunk(rounds):
    for _ in range(rounds):
        for i in range(8):
            leaf(i)


def run_busy_case(case_class, case_name, rounds):
    trunk(rounds)


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_flushes_of_records_dropped_between_tests_go_with_them(db_path, monkeypatch, front_end):
    # Runs flushed inside a test stay, named by the test's trace; runs another thread flushed between
    # two tests go with the records the next test's start drops: no stored trace is named by nothing.
    mark_tests(monkeypatch, "run_busy_case")
    driver = monitoring if front_end == "monitor" else profiler
    recorder = driver.start(db_path, {"flush_subtree_mb": 0.02, "threading": True}, one_trace_per_test=True)
    try:
        for i in range(4):
            run_busy_case("Case", f"test_{i}", 40)
            worker = threading.Thread(target=trunk, args=(40,))
            worker.start()
            worker.join()
        run_busy_case("Case", "test_last", 40)
    finally:
        driver.stop(recorder, save=False)

    tests = [trace_id for trace_id, _, _, root in stored_traces(db_path) if root == trace_id]
    assert len(tests) == 5
    named = set()
    for trace_id in tests:
        closure = Closure(db_path, trace_id)
        assert closure.unreferenced() == {}
        assert collections.Counter(tuple(e) for e in closure.events("leaf").values()) == {("call", "return"): 40 * 8}
        named |= set(closure.named)
    assert named  # runs were flushed inside the tests
    assert {trace_id for trace_id, *_ in stored_traces(db_path)} == set(tests) | named


def handle(request):
    trunk(1)
    return types.SimpleNamespace(status_code=200)


def run_requests_case(case_class, case_name, requests):
    for _ in range(requests):
        handle(types.SimpleNamespace(method="GET", path_info="/items/"))


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_run_of_requests_flushed_inside_a_test_leaves_the_trace_named_by_the_test(db_path, monkeypatch, front_end):
    # A flushed run that begins with a request and ends with its response would name a trace by
    # itself; the test's start stays in the store, and a save would name the trace after the test.
    mark_tests(monkeypatch, "run_requests_case")
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [
        *tarn.plugins.PLUGIN_DATA,
        tarn.plugins.request_response_plugin(co_names=("handle",), path_fragment="test_test_boundaries.py")])
    driver = monitoring if front_end == "monitor" else profiler
    recorder = driver.start(db_path, {"flush_subtree_mb": 0.02}, one_trace_per_test=True)
    try:
        run_requests_case("Case", "test_one", 40)
        run_requests_case("Case", "test_two", 40)
    finally:
        driver.stop(recorder, save=False)

    traces = stored_traces(db_path)
    tests = {trace_id: name for trace_id, _, name, root in traces if root == trace_id}
    assert list(tests.values()) == ["Case.test_one", "Case.test_two"]
    assert len(traces) > len(tests)  # runs were flushed inside the tests
    assert {(tests[root], name) for _, _, name, root in traces} == {("Case.test_one", "Case.test_one"),
                                                                    ("Case.test_two", "Case.test_two")}


def test_flushed_traces_a_trace_point_names_stay_when_their_records_are_dropped(db_path, monkeypatch):
    # Between two tests, a trace point passes on records in which runs of its call were flushed:
    # the next test's start drops those records, not the flushed traces the trace point names.
    mark_tests(monkeypatch, "run_busy_case")
    config = {"flush_subtree_mb": 0.02, "trace_points": {"on_return": ["trunk"]}}
    recorder = monitoring.start(db_path, config, one_trace_per_test=True)
    try:
        run_busy_case("Case", "test_one", 1)
        trunk(40)
        run_busy_case("Case", "test_two", 1)
    finally:
        monitoring.stop(recorder, save=False)
    records = [msgpack.unpackb(f) for p in tarn.db.trace_points(db_path) for f in p["frames"]]
    named = {r["flushed_trace_id"] for r in records if r.get("type") == "subtree_flushed"}
    assert named  # runs of the trace point's call were flushed
    assert named <= {trace_id for trace_id, *_ in stored_traces(db_path)}


def test_pytest_sessions_give_one_trace_per_test(tmp_path):
    # The cost (2 s, 9 s under the sanitizers) is a pytest session's start-up in a fresh process.
    (tmp_path / "test_things.py").write_text(textwrap.dedent("""
        def helper(x):
            return x * 3

        class TestThings:
            def test_a(self):
                assert helper(1) == 3

            def test_b(self):
                assert helper(2) == 6

            def test_c(self):
                assert helper(3) == 9
        """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "tarn.pytest_plugin",
         "--tarn-dir", str(tmp_path / "traces"), "test_things.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    db_path = str(tmp_path / "traces" / "db.sqlite3")
    traces = stored_traces(db_path)
    assert [name for _, _, name, _ in traces] == ["TestThings.test_a", "TestThings.test_b", "TestThings.test_c"]
    for (trace_id, _, _, root), arg in zip(traces, [3, 6, 9]):
        assert root == trace_id
        _, records = records_of(db_path, trace_id)
        assert [r["type"] for r in records][::len(records) - 1] == ["start_test", "end_test"]
        frames = [(r["co_name"], r["event"], r.get("arg")) for r in records if r["type"] == "frame"]
        assert ("helper", "return", arg) in frames
        assert {co_name for co_name, _, _ in frames} == {"helper", f"test_{'abc'[arg // 3 - 1]}"}


def test_pytest_run_twice_in_one_process_gives_each_test_one_trace(tmp_path):
    # Each session adds the test boundaries to the plugins it finds, and its end puts them back: the
    # second session's tests would otherwise end twice, each leaving a second part with a second end.
    (tmp_path / "test_things.py").write_text("def test_a():\n    pass\n")
    (tmp_path / "twice.py").write_text(textwrap.dedent(f"""
        import pytest
        for _ in range(2):
            assert pytest.main(["-q", "-p", "no:cacheprovider", "-p", "tarn.pytest_plugin",
                                "--tarn-dir", {str(tmp_path / "traces")!r}, "test_things.py"]) == 0
        """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run([sys.executable, "twice.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    traces = stored_traces(str(tmp_path / "traces" / "db.sqlite3"))
    assert [(name, part) for _, part, name, _ in traces] == [("test_a", 0), ("test_a", 0)]


def test_a_test_that_changes_directory_is_stored_where_the_session_began(tmp_path):
    (tmp_path / "test_moving.py").write_text(textwrap.dedent("""
        def test_moves(tmp_path, monkeypatch):
            monkeypatch.chdir(tmp_path)

        def test_stays():
            pass
        """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "tarn.pytest_plugin",
         "--basetemp", str(tmp_path / "base"), "test_moving.py"],  # the default --tarn-dir, relative
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert [name for _, _, name, _ in stored_traces(str(tmp_path / ".tarn" / "db.sqlite3"))] == ["test_moves",
                                                                                                "test_stays"]


def test_tests_run_in_a_forked_child_are_built_in_memory(tmp_path):
    from conftest import run_script

    out = run_script(tmp_path, f"""
        import json, os, sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
        import msgpack
        import tarn.db, tarn.plugins
        from tarn import monitoring
        from tarn.container import read_container

        def step(value):
            return value + 1

        def run_case(case_class, case_name, value):
            return step(value)

        def process(frame, event, arg, context):
            if event == "call":
                return {{"test_name": frame.f_locals["case_name"], "test_class": frame.f_locals["case_class"]}}
            return {{}}

        tarn.plugins.PLUGIN_DATA = [{{"co_names": ["run_case"], "path_fragment": "script.py",
            "call_type": "start_test", "return_type": "end_test", "events": ["call", "return"],
            "process": process}}]
        calls = []
        tarn.db._save_trace_metadata = lambda *a, **k: calls.append("file")
        tarn.db.save_v3_trace_chunks = lambda trace_id, chunks, **k: calls.append(
            (trace_id, [r.get("test_name") for r in map(msgpack.unpackb, next(iter(
                read_container(chunks[0]).thread_frames().values())))]))
        monitor = monitoring.start({str(tmp_path / "db.sqlite3")!r}, {{}}, one_trace_per_test=True)
        pid = os.fork()
        if pid == 0:
            run_case("Forked", "test_one", 1)
            run_case("Forked", "test_two", 2)
            monitoring.stop(monitor, save=False)
            os.write(1, (json.dumps(calls) + "\\n").encode())
            os._exit(0)
        os.waitpid(pid, 0)
        monitoring.stop(monitor, save=False)
        """)
    # Each test's records, passed on as bytes: the child's captures keep their frames in memory.
    assert [names for _, names in out] == [["test_one", None, None, None, None, None],
                                           ["test_two", None, None, None, None, None]]
    assert len({trace_id for trace_id, _ in out}) == 2


@pytest.mark.parametrize("front_end", [
    "monitor",
    "profiler",
])
def test_a_save_made_while_a_dropped_flush_is_withdrawn_is_stored_after_it(db_path, monkeypatch, caplog, front_end):
    # A signal handler's save can run inside the withdrawal of a flushed trace, while the
    # companion's connection holds a read lock. Made there, its store would wait on that lock for
    # the whole busy timeout and find the database locked; it is written once the withdrawal is done.
    mark_tests(monkeypatch, "run_busy_case")
    driver = monitoring if front_end == "monitor" else profiler
    config = {"flush_subtree_mb": 0.02, "threading": True, "sqlite_busy_timeout": 1}
    recorder = driver.start(db_path, config, one_trace_per_test=True)
    withdraw = tarn.db._withdraw_trace
    saved_inside = []

    def withdraw_interrupted(trace_id, **kwargs):
        if not saved_inside:
            reading = sqlite3.connect(db_path, isolation_level=None)
            try:
                reading.execute("BEGIN")
                reading.execute("SELECT COUNT(*) FROM trace_files").fetchone()
                recorder.save()  # as a signal handler would, with the read lock held
                saved_inside.append(trace_id)
            finally:
                reading.execute("ROLLBACK")
                reading.close()
        return withdraw(trace_id, **kwargs)

    monkeypatch.setattr(tarn.db, "_withdraw_trace", withdraw_interrupted)
    try:
        run_busy_case("Case", "test_one", 1)
        worker = threading.Thread(target=trunk, args=(40,))  # flushed between tests, then dropped
        worker.start()
        worker.join()
        with caplog.at_level(logging.WARNING):
            run_busy_case("Case", "test_two", 1)
    finally:
        driver.stop(recorder, save=False)

    assert saved_inside
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING], caplog.text
