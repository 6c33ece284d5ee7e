"""The recording path end to end: the companion's driver records real code on sys.monitoring,
the trace is saved through the database module, and `python -m tarn run` does it for a script."""

import os
import pathlib
import re
import subprocess
import sys
import threading
import types

import msgpack
import pytest

import tarn.db
import tarn.serialize
from tarn import container, monitoring
import tarn._tarn as native
from tarn.container import read_container

ROOT = pathlib.Path(__file__).resolve().parent.parent


def frames_by_thread_name(data):
    c = read_container(data)
    names = {r.a: r.unpack()["name"] for r in c.of_kind("thread")}
    out = {}
    for token, frames in c.thread_frames().items():
        out[names[token]] = [msgpack.unpackb(f, raw=False, strict_map_key=False) for f in frames]
    return c, out


def square(x):
    return x * x


def run_squares(n, out):
    out.append(sum(square(i) for i in range(n)))


def test_two_threads_recorded_at_once_keep_their_own_records(db_path):
    results = []
    with monitoring.recording(db_path, source="recording-path") as monitor:
        trace_id = monitor.trace_id
        worker = threading.Thread(target=run_squares, args=(3, results), name="squares")
        worker.start()
        run_squares(2, results)
        worker.join()
    assert sys.monitoring.get_tool(monitoring.TOOL_ID) is None
    data = tarn.db.load_trace(db_path, trace_id)
    assert data is not None
    c, threads = frames_by_thread_name(data)
    assert c.metadata()["meta"]["source"] == "recording-path"
    for name, n in (("squares", 3), ("MainThread", 2)):
        calls = [f for f in threads[name] if f["co_name"] == "square"]
        assert [(f["event"], f.get("arg")) for f in calls] == [
            e for i in range(n) for e in (("call", None), ("return", i * i))
        ]
        # A call and its return share one frame id; every call has its own.
        ids = [f["frame_id"] for f in calls]
        assert ids[0::2] == ids[1::2] and len(set(ids)) == n
    assert all(f["type"] == "frame" for fs in threads.values() for f in fs)


def test_stopping_without_saving_leaves_no_trace(db_path):
    monitor = monitoring.start(db_path)
    trace_id = monitor.trace_id
    square(3)
    monitoring.stop(monitor, save=False)
    assert sys.monitoring.get_tool(monitoring.TOOL_ID) is None
    assert tarn.db.load_trace(db_path, trace_id) is None
    assert container.summarize(monitor.build_trace())["threads"][0]["frames"] >= 2


def test_the_main_job_records_the_example(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run(
        [sys.executable, "-m", "tarn", "run", str(ROOT / "examples" / "orders.py"), "--flag"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith('{"lines"') and len(proc.stdout.splitlines()) == 1
    lines = proc.stderr.splitlines()
    trace_id = lines[0].removeprefix("tarn: trace id: ")
    path = tmp_path / ".tarn" / "raw" / f"{trace_id}-0.tarn"
    assert lines[1] == f"tarn: container: {path}"
    c, threads = frames_by_thread_name(path.read_bytes())
    assert c.trace_id == trace_id
    counts = {line.split(" ")[2]: int(line.split(": ")[2].split(" ")[0]) for line in lines[2:-2]}
    assert counts == {name: len(frames) for name, frames in threads.items()}
    assert counts["MainThread"] > 0 and counts["checker"] > 0
    assert lines[-2:] == ["tarn: flushed traces: 0",
                          f"tarn: in all: {sum(counts.values())} frame records, {path.stat().st_size} bytes"]
    assert tarn.db.load_trace(tmp_path / ".tarn" / "db.sqlite3", trace_id) == path.read_bytes()


@pytest.mark.parametrize("code, status", [("raise SystemExit(3)", 3), ("import sys; sys.exit()", 0)])
def test_the_main_job_passes_the_scripts_exit_status_on(tmp_path, code, status):
    script = tmp_path / "script.py"
    script.write_text(code + "\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run([sys.executable, "-m", "tarn", "run", str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == status, proc.stderr
    assert "tarn: trace id: trc_" in proc.stderr


def test_a_cut_moves_a_recording_thread_to_the_next_capture(db_path):
    with monitoring.recording(db_path) as monitor:
        square(1)
        first = monitor.build_trace()
        square(2)
    second = tarn.db.load_trace(db_path, monitor.trace_id)
    args = []
    for data in (first, second):
        _, threads = frames_by_thread_name(data)
        args.append([f.get("arg") for f in threads["MainThread"] if f["co_name"] == "square"])
    assert args == [[None, 1], [None, 4]]


def test_a_web_request_names_the_trace(db_path):
    # The cost (1.5 s, 8 s under the sanitizers) is Django's start-up in a fresh process.
    from conftest import run_python

    out = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(ROOT / "bench")!r})
        import tarn.db, tarn.plugins
        from tarn import monitoring
        from djangoapp import session

        tarn.plugins.PLUGIN_DATA = [tarn.plugins.request_response_plugin()]
        client = session.setup()
        with monitoring.recording({db_path!r}) as monitor:
            assert client.get("/products/").status_code == 200
        from tarn.container import read_container
        meta = read_container(tarn.db.load_trace({db_path!r}, monitor.trace_id)).metadata()
        print(meta["trace_name"])
        """
    )
    assert out.stdout.strip() == "200 GET /products/"


def test_the_main_job_waits_for_threads_and_saves_after_an_error(tmp_path):
    script = tmp_path / "late.py"
    script.write_text(
        "import threading, time\n"
        "def late():\n"
        "    time.sleep(0.2)\n"
        "    return 'late'\n"
        "threading.Thread(target=late, name='late').start()\n"
        "raise RuntimeError('boom')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]))
    proc = subprocess.run([sys.executable, "-m", "tarn", "run", str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert "RuntimeError: boom" in proc.stderr
    counts = {line.split(" ")[2]: int(line.split(": ")[2].split(" ")[0])
              for line in proc.stderr.splitlines() if line.startswith("tarn: thread ")}
    assert counts["late"] == 2  # its call and its return, although the main thread had failed


def test_each_save_of_a_running_trace_is_kept(db_path):
    with monitoring.recording(db_path) as monitor:
        square(1)
        monitor.save()  # recording goes on under the same trace id
        square(2)
    parts = tarn.db.load_trace_parts(db_path, monitor.trace_id)
    args = []
    for data in parts:
        _, threads = frames_by_thread_name(data)
        args.append([f.get("arg") for f in threads["MainThread"] if f["co_name"] == "square"])
    assert args == [[None, 1], [None, 4]]
    assert tarn.db.load_trace(db_path, monitor.trace_id) == parts[-1]


FAILING_STORAGE_PROGRAM = """
import sys
from tarn import monitoring

def work(i):
    return i * 2

with monitoring.recording(sys.argv[1]):
    total = sum(work(i) for i in range(int(sys.argv[2])))
print("total", total)
sys.exit(3)
"""


@pytest.mark.parametrize(
    "layout, calls, when",
    [
        ("raw is a file", 20000, "recording"),  # chunks fill up and fail while the program runs
        ("raw is under a file", 20000, "recording"),
        ("raw is a file", 3, "save"),  # too few records for a chunk: the save meets it first
    ],
)
def test_a_storage_failure_is_told_once_with_its_cause_and_path(tmp_path, layout, calls, when):
    if layout == "raw is a file":
        (tmp_path / "raw").write_text("a file where the directory should be")
        db_path, raw = tmp_path / "tarn.sqlite", tmp_path / "raw"
    else:
        (tmp_path / "plain").write_text("a file where a directory should be")
        db_path, raw = tmp_path / "plain" / "tarn.sqlite", tmp_path / "plain" / "raw"
    script = tmp_path / "program.py"
    script.write_text(FAILING_STORAGE_PROGRAM)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, str(script), str(db_path), str(calls)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (3, f"total {sum(2 * i for i in range(calls))}\n")
    (line,) = proc.stderr.splitlines()
    # The same line whether recording or the save met the failure first.
    cause = f"Not a directory (ENOTDIR): {raw}"
    assert re.fullmatch(rf"Failed to save trace (trc_\w{{26}}) to file: OSError: {re.escape(str(raw))}/\1\.tarn: "
                        + re.escape(cause), line), line


# Code the template path's record templates must get byte for byte: every local kind its fast
# writers take and the values they fall back for, cells, generators, exceptions, comprehensions,
# methods, class bodies (not optimised: the locals dictionary's path) and code whose globals have
# no `__name__`.
class Shape:
    def __init__(self, side):
        self.side = side

    def area(self, scale=1.0, *extra, **named):
        return self.side * self.side * scale


def locals_of_every_kind(n):
    none, yes, small, big, ratio = None, True, -7, 2**80, 0.5
    text, long_text, wide = "ab", "x" * 300, "\u00e9\u4e2d\U0001f600"
    blob, seq, mapping, obj = b"\x00\x01", [1, (2, 3)], {"k": [None], 1: 2.5}, Shape(n)
    return n + small


def locals_named_by_length(n):
    # Keys of 15, 16 and 17 bytes (a name's str header and text): each side of the block a short
    # key is copied in, with simple values and one shown by its default repr.
    fourteen_chars = n
    fifteen_chars_x = -n
    sixteen_chars_xy = 0.5
    seventeen_chars_z = Shape(n)
    return n


def simple_locals_only(n):
    # Each kind of value the template path writes straight from the frame, with every str header length.
    none, yes, no, small, negative, wide_int, ratio = None, True, False, -7, -40000, 2**29, 0.5
    short, medium, long_text = "ab", "m" * 40, "x" * 300
    # Ints each side of the one-byte form, and one-digit ints past the interpreter's kept small ones.
    zero, top, past, made, one_digit = 0, 127, 128, 5000, 2**30 - 1
    return n


def echo(value):
    return value


def closure(n):
    kept = [n]

    def inner(k):
        return kept[0] + k

    return inner(1)


def counting(n):
    for i in range(n):
        got = yield i
        n += got or 0
    return n


def failing(depth):
    if depth == 0:
        raise KeyError("gone")
    return failing(depth - 1)


def raising(error):
    raise error


class OwnReprError(Exception):
    def __repr__(self):
        return "own repr"


# Exceptions as event values: builtin classes whose repr is made natively (short and long floats,
# several arguments, none, one of a length that takes a fixed-size extension header), one whose
# argument is not a plain value, and classes of the program's own.
# (ValueError(1234) and the long ones: texts whose extension header is not the commonest's width.)
RAISED = [ValueError(1.5150000000000001, 0.25), KeyError("k", 2, None), RuntimeError(), OSError(2, "x"),
          ValueError("ab"), ValueError([1]), OwnReprError("x"), type("Mine", (Exception,), {})(3),
          ValueError(1234), ValueError("x" * 300), ValueError("y" * 70000)]


def comprehensions(n):
    squares = [i * i for i in range(n)]
    evens = sum(i for i in range(n) if i % 2 == 0)
    return squares, evens, {i: chr(65 + i) for i in range(n)}


# Frames of 16 and more locals, each name a local (its value cycling through the row's expressions
# of `i`): the template path writes a map16 header once 16 are set, and falls back to the slow path for a
# value that is not simple (a big int, a list). On the call only the two arguments are set.
WIDE_FRAMES = [
    ("sixteen_small_ints", 16, ["{i}"]),
    ("seventeen_with_a_big_int", 17, ["{i}", "{i} - 300", "2**70 + {i}"]),
    ("forty_simple_values", 40, ["{i}", "-{i} * 100000", "{i}.5", "None", "'x' * {i}", "True", "'y' * 300"]),
    ("forty_with_a_list", 40, ["{i}", "'t'", "[{i}]", "2**64"]),
]


def wide_frame_source(name, count, values):
    # Short names and names longer than a 16-byte block, mixed.
    body = "".join(f"    {'a_local_with_a_long_name_' if i % 3 == 0 else 'v'}{i} = {values[i % len(values)].format(i=i)}\n"
                   for i in range(2, count))
    return f"def {name}(a, b):\n{body}    return a\n"


for _name, _count, _values in WIDE_FRAMES:
    exec(compile(wide_frame_source(_name, _count, _values), __file__, "exec"), globals())
    assert globals()[_name].__code__.co_nlocals == _count


# Names from 1 to 120 characters in a file of a short name: the records' heads (which hold the name
# twice) run from under 80 bytes to over 256, in steps of 16.
NAMED_BY_LENGTH = [f"h{'_' * (n - 1)}" for n in range(1, 121, 8)]
for _name in NAMED_BY_LENGTH:
    exec(compile(f"def {_name}(a):\n    return a\n", "t.py", "exec"), globals())


NAMELESS = {}
exec(compile("def nameless(a, b=2):\n    c = a * b\n    return c\n", __file__, "exec"), NAMELESS)


def two_exits(n):
    if n:
        return "early"
    return "late"


def two_yields():
    yield 1
    yield 2


def heads_by_instruction():
    """The same event at other instructions and lines, and one code's records under names that
    change: its globals named later and unnamed again, and other globals in turn."""
    two_exits(1)
    two_exits(0)
    list(two_yields())
    nameless = NAMELESS["nameless"]
    elsewhere = types.FunctionType(nameless.__code__, {"__name__": "elsewhere"})
    for _ in range(2):
        nameless(1)
        elsewhere(2, 3)
    NAMELESS["__name__"] = "named_later"
    try:
        nameless(3)
        NAMELESS["__name__"] = "named_again"
        nameless(4)
    finally:
        del NAMELESS["__name__"]
    nameless(5)


class Plain:
    pass


# A name text too long to be cached from record to record: written the general path every time.
LongNamed = type("L" + "o" * 120 + "ng", (), {})


def default_reprs(n):
    # Objects shown by the default repr among simple locals, and as the returned value.
    first, second, far = Plain(), Plain(), LongNamed()
    count = n + 1
    return first


SHOWN = []


def last_shown():
    return SHOWN[-1]


class BuiltLate(Exception):
    """An exception of the program's own class, returned while it is built: shown by its
    placeholder then, by its repr once built."""

    def __init__(self, n):
        SHOWN.append(self)
        last_shown()
        super().__init__(n)


def raise_built_late(n):
    raise BuiltLate(n)


def template_path_workload():
    for i in range(3):  # the later calls meet class names cached from the first
        default_reprs(i)
    for n in range(2):  # the second time the class is known to the encoder
        SHOWN.append(BuiltLate(n))
        last_shown()
        try:
            raise_built_late(n)
        except BuiltLate:
            pass
    SHOWN.clear()
    locals_of_every_kind(3)
    simple_locals_only(1)
    locals_named_by_length(2)
    for value in (0, 127, 128, -1, 5000, 2**30 - 1, 2**30, -(2**62)):
        echo(value)
    closure(4)
    gen = counting(3)
    next(gen)
    gen.send(5)
    try:
        gen.throw(ValueError("into the generator"))
    except ValueError:
        pass
    try:
        failing(2)
    except KeyError:
        pass
    for error in RAISED:
        try:
            raising(error)
        except Exception:
            pass
    comprehensions(4)
    Shape(2).area(2.0, 1, 2, key="v")
    (lambda q: q + 1)(1)
    type("Made", (), {"f": staticmethod(lambda: 3)}).f()

    class Body:
        attribute = 1
        other = attribute + 1

    NAMELESS["nameless"](3)
    for name, _, _ in WIDE_FRAMES:
        globals()[name](1, "b")
    for name in NAMED_BY_LENGTH:
        globals()[name](1)
    heads_by_instruction()


@pytest.mark.parametrize(
    "config",
    [{}, {"omit_return_locals": True}, {"lightweight_repr": True}, {"max_value_mb": 0.0001}, {"max_value_mb": 0},
     {"line_events": True}],
    ids=["default", "omit_return_locals", "lightweight_repr", "small_budget", "no_budget", "line_events"],
)
def test_the_template_path_writes_the_frame_writers_bytes_for_each_event(db_path, config):
    import _tarn_testing as tt

    with monitoring.recording(db_path, config) as monitor:
        tt.monitor_witness_template_path(monitor, True)
        try:
            template_path_workload()
        finally:
            seen = tt.monitor_witness_template_path(monitor, False)
    names = same_bytes_but_the_time(seen)
    assert {"locals_of_every_kind", "simple_locals_only", "inner", "counting", "failing", "raising", "comprehensions",
            "<genexpr>", "area", "<lambda>", "Body", "nameless", "two_exits", "two_yields", "default_reprs", "echo",
            "last_shown", "raise_built_late", "locals_named_by_length"} | {
        row[0] for row in WIDE_FRAMES} | set(NAMED_BY_LENGTH) <= names
    head_lengths = {made.index(b"\xa8frame_id\xbe") for made, _ in seen}
    assert min(head_lengths) < 80 and max(head_lengths) > 256


def same_bytes_but_the_time(seen):
    """Checks each (template path's record, frame writer's record) pair the witness saw; answers the code
    names seen."""
    names = set()
    for made, written in seen:
        assert isinstance(written, bytes), written
        record = msgpack.unpackb(made, raw=False, strict_map_key=False)
        names.add(record["co_name"])
        # Each writer reads the clock itself: the one field allowed to differ, by little.
        at = made.rindex(b"\xa9timestamp\xcb") + 11
        other = msgpack.unpackb(written, raw=False, strict_map_key=False)
        assert 0 <= other["timestamp"] - record["timestamp"] < 5
        assert written[:at] + made[at : at + 8] + written[at + 8 :] == made, record
    return names


class ReprFails:
    def __repr__(self):
        raise ValueError("no repr")


class ReprRecurses:
    """Its repr would query the database, and the query-free text (see `recursing_query_free_repr`)
    fails as if the recursion limit were hit: the record is written without values."""

    def __repr__(self):
        raise tarn.serialize.DatabaseAccessBlocked()


def recursing_query_free_repr(value):
    raise RecursionError("maximum recursion depth exceeded")


def reprs_that_fail(kind):
    value = kind()
    return value


def profiler_template_path_workload():
    template_path_workload()
    reprs_that_fail(ReprFails)
    reprs_that_fail(ReprRecurses)


def witnessed_by_the_profiler(db_path, config, body):
    """Runs `body` under a profiler on this thread with the template-path witness on; answers what it saw
    and the companion."""
    import _tarn_testing as tt
    from profiler_support import Companion

    companion = Companion(db_path, config)
    native.register_profiler(companion)
    tt.profiler_witness_template_path(companion.rust_profiler, True)
    try:
        body()
    finally:
        sys.setprofile(None)
        seen = tt.profiler_witness_template_path(companion.rust_profiler, False)
    return seen, companion


# Ints each side of every form's edge, the interpreter's kept small ones and past them, of one
# digit and more, positive and negative.
INT_FORMS = [0, 1, 126, 127, 128, 255, 256, 257, 5000, 2**30 - 1, 2**30, 2**31, 2**62, -1, -5, -6, -32, -33,
             -(2**15), -(2**31), -(2**62)]


def ints_of_every_form(n):
    a, b, c, d, e, f, g, h, i, j, k = INT_FORMS[:11]
    m, o, q, r, t, u, v, w, x, y = INT_FORMS[11:]
    return n


def test_the_template_path_writes_each_int_in_its_shortest_form(db_path):
    import _tarn_testing as tt

    with monitoring.recording(db_path, {}) as monitor:
        tt.monitor_witness_template_path(monitor, True)
        try:
            ints_of_every_form(1)
            for value in INT_FORMS:
                echo(value)
        finally:
            seen = tt.monitor_witness_template_path(monitor, False)
    records = [(made, msgpack.unpackb(made, raw=False, strict_map_key=False)) for made, _ in seen]
    ints = [(made, record) for made, record in records if record["co_name"] in ("ints_of_every_form", "echo")]
    # The packer writes every int in its shortest form: the record packed again is its own bytes.
    for made, record in ints:
        assert msgpack.packb(record) == made, record
    (returned,) = [r for _, r in ints if r["co_name"] == "ints_of_every_form" and r["event"] == "return"]
    assert list(returned["locals"].values()) == [1, *INT_FORMS]
    assert [r["arg"] for _, r in ints if r["co_name"] == "echo" and r["event"] == "return"] == INT_FORMS
    assert [r["locals"] for _, r in ints if r["co_name"] == "echo" and r["event"] == "call"] == [
        {"value": value} for value in INT_FORMS]


@pytest.mark.parametrize(
    "config",
    [{}, {"omit_return_locals": True}, {"lightweight_repr": True}, {"max_value_mb": 0.0001}],
    ids=["default", "omit_return_locals", "lightweight_repr", "small_budget"],
)
def test_the_profilers_template_path_writes_the_frame_writers_bytes_for_each_event(db_path, config, monkeypatch):
    monkeypatch.setattr(tarn.serialize, "_query_free_repr", recursing_query_free_repr)
    seen, _ = witnessed_by_the_profiler(db_path, config, profiler_template_path_workload)
    names = same_bytes_but_the_time(seen)
    assert {"locals_of_every_kind", "simple_locals_only", "closure", "inner", "counting", "failing", "comprehensions",
            "<genexpr>", "area", "<lambda>", "Body", "nameless", "reprs_that_fail", "default_reprs"} | {
        row[0] for row in WIDE_FRAMES} <= names
    # Each kind of record was made on the template path: without values for the repr that recursed, with a
    # closure's cells, a comprehension's iterator, and a budget's markers when one is set.
    records = [msgpack.unpackb(made, raw=False, strict_map_key=False) for made, _ in seen]
    failed = [r for r in records if r["co_name"] == "reprs_that_fail"]
    recursed = None if config.get("lightweight_repr") else "stack_limit"  # a light repr calls no repr
    assert [r.get("values_omitted") for r in failed] == [None, None, None, recursed]
    (inner_call,) = [r for r in records if r["co_name"] == "inner" and r["event"] == "call"]
    assert inner_call["locals"] == {"k": 1, "kept": [4]}
    assert any(".0" in r["locals"] for r in records if r["co_name"] == "<genexpr>" and r["event"] == "call")
    returns = [r for r in records if r["event"] == "return" and r["co_name"] == "locals_of_every_kind"]
    assert [r["locals"] is None for r in returns] == [config.get("omit_return_locals", False)]


def test_the_profilers_template_path_leaves_values_out_near_the_native_stack_end(db_path):
    import _tarn_testing as tt
    from profiler_support import Companion

    companion = Companion(db_path)
    seen = []
    errors = []

    def near_the_end():
        # Registered here: this frame's return, with no call recorded, is met about 160 KiB from
        # the stack's end, where values are left out.
        native.register_profiler(companion)
        tt.profiler_witness_template_path(companion.rust_profiler, True)
        payload = ["kept out"]
        return payload

    def run():
        try:
            tt.call_with_stack_left(160 * 1024, near_the_end)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            sys.setprofile(None)
            seen.extend(tt.profiler_witness_template_path(companion.rust_profiler, False) or [])

    threading.stack_size(1024 * 1024)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    finally:
        threading.stack_size(0)
    assert not errors
    same_bytes_but_the_time(seen)
    records = [msgpack.unpackb(made, raw=False, strict_map_key=False) for made, _ in seen]
    (ret,) = [r for r in records if r["co_name"] == "near_the_end"]
    assert ret["event"] == "return" and ret["values_omitted"] == "stack_limit" and ret["arg"] is None


def shown_helper(monitor):
    code = shown_helper.__code__
    monitor.monitor_pystart(code, 0)
    monitor.monitor_pyreturn(code, 0, 5)


class RecordsWhileShown:
    """A value whose repr, run while its record is written at the store's end, records a call."""

    def __init__(self, monitor):
        self.monitor = monitor

    def __repr__(self):
        shown_helper(self.monitor)
        return "shown"


def returns_a_value_that_records(monitor):
    code = returns_a_value_that_records.__code__
    monitor.monitor_pystart(code, 0)
    monitor.monitor_pyreturn(code, 0, RecordsWhileShown(monitor))


def test_a_record_made_while_another_is_written_follows_that_record_whole(db_path):
    monitor = native.register_monitor(db_path, {}, "test", False)
    monitor.set_active(True)
    try:
        returns_a_value_that_records(monitor)
        returns_a_value_that_records(monitor)  # the first's held records are stored already
    finally:
        monitor.set_active(False)
    _, threads = frames_by_thread_name(monitor.build_trace())
    records = threads["MainThread"]
    outer, inner = "returns_a_value_that_records", "shown_helper"
    assert [(r["event"], r["co_name"]) for r in records] == [
        ("call", outer), ("return", outer), ("call", inner), ("return", inner)] * 2
    assert records[1]["arg"] == msgpack.ExtType(0, b"shown")
    assert records[3]["arg"] == 5
    assert records[3]["frame_id"] == records[2]["frame_id"]
