"""Relative paths cached per code object, line tables, and the line-table probe."""

import os
import subprocess
import sys
import textwrap
import types

import pytest

import _tarn_testing as t


@pytest.mark.parametrize("path, cwd, expected", [
    ("/home/u/app/x/y.py", "/home/u/app", "x/y.py"),
    ("/home/u/lib/z.py", "/home/u/app", "../lib/z.py"),
    ("/home/u/app/../app/./w.py", "/home/u/app", "w.py"),
    ("/home/u/app", "/home/u/app", "."),
    ("/a/../../x.py", "/home/u/app", "../../../x.py"),
    ("a/../../b.py", "/home/u/app", "../b.py"),
    ("<string>", "/home/u/app", "<string>"),
])
def test_relative_path(path, cwd, expected):
    assert t.relative_path(path, cwd) == expected


def fake_frame(filename, lineno=5):
    code = compile("def f(): pass", filename, "exec").co_consts[0]
    return types.SimpleNamespace(f_code=code, f_lineno=lineno, f_globals={}, f_locals={})


def test_path_cache_formats_the_line_and_marks_only_cached_code():
    frame = fake_frame(os.path.join(os.getcwd(), "pkg", "mod.py"), lineno=None)
    uncached = fake_frame("/elsewhere.py")
    t.mark_unsupported(uncached.f_code)  # no entry yet: no effect
    assert t.frame_path(uncached)[1] is True
    assert t.frame_path(frame) == ("pkg/mod.py:None", True)
    t.mark_unsupported(frame.f_code)
    frame.f_lineno = 12
    assert t.frame_path(frame) == ("pkg/mod.py:12", False)


def test_file_name_must_be_text():
    code = compile("def f(): pass", "x.py", "exec").co_consts[0]

    class Code:
        co_filename = b"x.py"

    with pytest.raises(TypeError, match="co_filename"):
        t.frame_path(types.SimpleNamespace(f_code=Code(), f_lineno=1))
    assert t.frame_path(types.SimpleNamespace(f_code=code, f_lineno=1))[0].endswith("x.py:1")


def test_a_file_name_that_is_not_utf8_keeps_its_surrogates_as_escapes():
    # Python names such a file with lone surrogates; its path is recorded like any other, each
    # surrogate written as the escape a trace reader shows for other text that was not UTF-8.
    frame = fake_frame(os.path.join(os.getcwd(), "pkg", "caf\udce9\udc80.py"), lineno=3)
    assert t.frame_path(frame) == ("pkg/caf\\udce9\\udc80.py:3", True)
    assert t.frame_path(fake_frame("/caf\udce9/../x.py", lineno=1))[0].endswith("x.py:1")


def test_line_table_matches_the_interpreter():
    def sample(a):
        b = (a +
             1)
        for i in range(2):
            b += i
        return b

    code = sample.__code__
    table = t.code_lines(code)
    expected = [-1] * (len(code.co_code) // 2)
    for start, end, line in code.co_lines():
        for unit in range(start // 2, end // 2):
            expected[unit] = -1 if line is None else line
    assert table == expected
    assert code.co_firstlineno + 2 in table


def test_native_line_of_a_running_frame():
    frame = sys._getframe()
    assert t.frame_line(frame, True) == t.frame_line(frame, False) == frame.f_lineno


def test_native_reading_steps_aside_for_line_instrumentation():
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)

    def probe_me():
        frame = sys._getframe()
        return t.code_has_line_instrumentation(frame.f_code), t.frame_line(frame, True), frame.f_lineno

    assert probe_me()[0] is False
    mon.use_tool_id(tool, "test")
    try:
        mon.set_local_events(tool, probe_me.__code__, mon.events.LINE)
        mon.register_callback(tool, mon.events.LINE, lambda *a: None)
        instrumented, native, interp = probe_me()
        assert instrumented is True and native == interp
    finally:
        mon.set_local_events(tool, probe_me.__code__, 0)
        mon.register_callback(tool, mon.events.LINE, None)
        mon.free_tool_id(tool)


def test_probe_passes_and_gives_its_tool_back():
    before = [sys.monitoring.get_tool(i) for i in range(6)]
    t.run_line_probe(0)
    assert t.line_probe_state() == 2  # passed on this interpreter
    assert t.run_line_probe(0) is True  # not run again
    assert [sys.monitoring.get_tool(i) for i in range(6)] == before


def run_fresh(body):
    env = dict(os.environ)
    code = "import sys, _tarn_testing as t\n" + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_probe_is_inconclusive_while_another_tool_holds_line_events():
    result = run_fresh("""
        m = sys.monitoring
        m.use_tool_id(1, "other")
        m.register_callback(1, m.events.LINE, lambda *a: None)
        m.set_events(1, m.events.LINE)
        first = t.run_line_probe(0)
        state = t.line_probe_state()
        tools = [m.get_tool(i) for i in range(6)]
        m.set_events(1, 0)
        again = t.run_line_probe(4)
        print(first, state, tools.count(None), again, t.line_probe_state())
    """)
    assert result == ["False", "4", "5", "True", "2"]


def test_probe_inconclusive_under_a_trace_function_and_fails_without_free_tools():
    result = run_fresh("""
        sys.settrace(lambda *a: None)
        first = t.run_line_probe(0)
        state = t.line_probe_state()
        sys.settrace(None)
        for i in range(6):
            if sys.monitoring.get_tool(i) is None:
                sys.monitoring.use_tool_id(i, "taken")
        print(first, state, t.run_line_probe(4), t.line_probe_state())
    """)
    assert result == ["False", "4", "False", "3"]


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
def test_code_from_a_file_whose_name_is_not_utf8_is_recorded_like_any_other(tmp_path, front_end, caplog):
    # The file system gives the name's byte 0xe9 as the lone surrogate U+DCE9: the code is
    # recorded, its path made valid text as the encoder makes other text valid, with no warning.
    import logging

    import msgpack

    import profiler_support
    from tarn import monitoring
    from tarn.container import read_container

    source = os.path.join(os.fsencode(tmp_path), b"caf\xe9.py")
    with open(source, "wb") as f:
        f.write(b"def greet(n):\n    return n + 1\n")
    namespace = {}
    filename = os.fsdecode(source)
    exec(compile(open(source, "rb").read(), filename, "exec"), namespace)
    greet = namespace["greet"]
    db_path = str(tmp_path / "db.sqlite")
    with caplog.at_level(logging.WARNING, logger="tarn"):
        if front_end == "monitor":
            with monitoring.recording(db_path) as monitor:
                for i in range(3):
                    greet(i)
            import tarn.db
            container = read_container(tarn.db.load_trace(db_path, monitor.trace_id))
            frames = [f for fs in container.thread_frames().values() for f in fs]
        else:
            _, frames = profiler_support.record(db_path, lambda: [greet(i) for i in range(3)])
    records = [msgpack.unpackb(f, raw=False, strict_map_key=False) for f in frames]
    greets = [r for r in records if r.get("co_name") == "greet"]
    assert [r["event"] for r in greets] == ["call", "return"] * 3
    assert all(r["path"].rpartition(":")[0].endswith("caf\\udce9.py") for r in greets), greets[0]["path"]
    assert not [r for r in caplog.records if r.name == "tarn"]
