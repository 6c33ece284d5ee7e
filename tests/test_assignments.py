"""Assignment tracking: with `line_events`, every store to a local, global or closure variable of the
program's own code becomes an assignment record among the frame records of its call."""

import dis
import gc
import json
import logging
import os
import sys
import threading
import weakref

import msgpack
import pytest

import _tarn_testing as tt
import tarn._tarn as native
import tarn.db
from tarn import monitoring
from conftest import run_script
from test_stack_guard import record_near_stack_end
from tarn.container import read_container

HERE = os.path.relpath(__file__)
KEYS = ["path", "co_name", "qualname", "event", "frame_id", "timestamp", "type", "assign"]


def decode(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=msgpack.ExtType)


def assigned(record):
    """(name, value) of an assignment record; extension values stay ExtType."""
    ext = record["assign"]
    assert isinstance(ext, msgpack.ExtType) and ext.code == 6
    name, value = msgpack.unpackb(ext.data, raw=False, strict_map_key=False, ext_hook=msgpack.ExtType)
    return name, value


def thread_records(data, thread_name="MainThread"):
    """(decoded record, raw bytes) of one thread's frames, in order."""
    c = read_container(data)
    names = {r.a: r.unpack()["name"] for r in c.of_kind("thread")}
    for token, frames in c.thread_frames().items():
        if names[token] == thread_name:
            return [(decode(raw), raw) for raw in frames]
    return []


def record(db_path, body, config=None, runs=1):
    """Runs `body` recorded with instruction events on; returns the main thread's records of its
    last run. (The first run of code has an event at every instruction until each is switched off:
    a later run has events at its tracked stores only.)"""
    monitor = monitoring.start(db_path, {"line_events": True, **(config or {})})
    try:
        for _ in range(runs - 1):
            body()
        monitor.build_trace()  # the records so far go with it
        body()
    finally:
        monitoring.stop(monitor, save=False)
    return [rec for rec, _ in thread_records(monitor.build_trace())]


def assignments(records, co_names=None):
    return [(r["co_name"], *assigned(r)) for r in records
            if r["event"] == "line" and (co_names is None or r["co_name"] in co_names)]


def line_of(fn, text):
    """The line of `fn`'s source that holds `text`."""
    import inspect

    lines, first = inspect.getsourcelines(fn)
    (found,) = [first + i for i, line in enumerate(lines) if text in line]
    return found


# ---- what a store records --------------------------------------------------------------------


def store_one():
    x = 1
    return x


def test_a_store_becomes_one_assignment_record_between_the_records_of_its_call(db_path):
    monitor = monitoring.start(db_path, {"line_events": True})
    try:
        store_one()
    finally:
        monitoring.stop(monitor, save=False)
    mine = [(r, raw) for r, raw in thread_records(monitor.build_trace()) if r["co_name"] == "store_one"]
    assert [r["event"] for r, _ in mine] == ["call", "line", "return"]
    (call, _), (line, raw), (ret, _) = mine
    assert list(line) == KEYS and raw[0] == 0x88
    assert raw.endswith(b"\xa6assign" + bytes.fromhex("d6 06 92 a1 78 01"))
    assert line["path"] == f"{HERE}:{line_of(store_one, 'x = 1')}"
    assert (line["qualname"], line["event"], line["type"]) == (f"{__name__}.store_one", "line", "frame")
    assert line["frame_id"] == call["frame_id"] == ret["frame_id"]
    assert call["timestamp"] <= line["timestamp"] <= ret["timestamp"]


COUNTER = 0


def stores_of_each_kind():
    global COUNTER
    total = 10
    COUNTER = total + 1

    def bump():
        nonlocal total
        total = total + 5

    bump()
    return total


def test_local_global_and_closure_stores_are_recorded_in_store_order(db_path):
    records = [r for r in record(db_path, stores_of_each_kind) if r["co_name"] in ("stores_of_each_kind", "bump")]
    calls = {r["co_name"]: r["frame_id"] for r in records if r["event"] == "call"}
    got = [(r["co_name"], *assigned(r), r["frame_id"], r["path"]) for r in records if r["event"] == "line"]
    outer, inner = "stores_of_each_kind", "bump"
    at = lambda text: f"{HERE}:{line_of(stores_of_each_kind, text)}"  # noqa: E731
    assert [g[:3] for g in got] == [(outer, "total", 10), (outer, "COUNTER", 11), (outer, "bump", got[2][2]),
                                    (inner, "total", 15)]
    assert got[2][2].code == 0 and b"bump" in got[2][2].data  # a function: its repr
    assert [g[3] for g in got] == [calls[outer]] * 3 + [calls[inner]]
    assert [g[4] for g in got] == [at("total = 10"), at("COUNTER = total"), at("def bump"), at("total = total + 5")]


def two_names():
    a, b = 2, 3
    return a + b


# 1 MB: the thread tracks subtrees from its first record on (each record a closed segment), and flushes nothing.
@pytest.mark.parametrize("config", [{}, {"flush_subtree_mb": 1}], ids=["plain", "each record a closed segment"])
def test_a_two_name_store_gives_a_record_per_name_in_the_order_it_stores_them(db_path, config):
    (store,) = [i for i in dis.get_instructions(two_names) if i.opname == "STORE_FAST_STORE_FAST"]
    records = record(db_path, two_names, config)
    assert assignments(records, {"two_names"}) == [("two_names", name, {"a": 2, "b": 3}[name]) for name in store.argval]
    assert len({r["path"] for r in records if r["co_name"] == "two_names" and r["event"] == "line"}) == 1


def comprehension(n):
    return [z * 2 for z in range(n)]


def test_a_store_that_also_loads_records_only_the_name_it_stores(db_path):
    # The comprehension's variable is stored by an instruction that loads a name too.
    assert ("STORE_FAST_LOAD_FAST", ("z", "z")) in [(i.opname, i.argval) for i in dis.get_instructions(comprehension)]
    records = record(db_path, lambda: comprehension(3))
    assert assignments(records, {"comprehension"}) == [("comprehension", "z", z) for z in range(3)]


def three_stores(monitor, out):
    a = 1
    b = "two"
    c = [3]
    out.append(tt.open_subtrees(monitor))  # a C call: no event of its own
    return a, b, c


# 1 MB: tracking subtrees from the first record on, and nothing flushed; 1024 MB: checked only past 896 MB.
@pytest.mark.parametrize("config, tracking", [({"flush_subtree_mb": 1}, True), ({"flush_subtree_mb": 1024}, False),
                                             ({"flush_subtree_mb": False}, False)],
                         ids=["tracking subtrees", "below the threshold", "no subtree flushing"])
def test_once_tracking_subtrees_each_assignment_record_is_a_closed_segment_of_the_open_call(db_path, config, tracking):
    out = []
    monitor = monitoring.start(db_path, {"line_events": True, **config})
    try:
        three_stores(monitor, out)
    finally:
        monitoring.stop(monitor, save=False)
    # On a first run every instruction has its event: the three stores are written before the snapshot.
    stores = [raw for r, raw in thread_records(monitor.build_trace()) if r["co_name"] == "three_stores"
              and r["event"] == "line"]
    assert len(stores) == 3
    (snapshot,) = out
    tops = [stack[-1] for stack in snapshot.values() if stack and stack[-1][0] == "three_stores"]
    if not tracking:
        assert all(run is None for *_, run in tops)
        return
    # The call's subtree opened at its call record; its closed run is the three records after it.
    ((name, call_index, _, run),) = tops
    assert run == ("three_stores", call_index + 1, call_index + 4, sum(map(len, stores)), 3)


def stores_in_a_loop(n):
    for i in range(n):
        v = "x" * 100
    return n


def test_assignment_records_alone_can_start_a_subtree_flush_and_travel_with_it(db_path):
    with monitoring.recording(db_path, {"line_events": True, "flush_subtree_mb": 0.04}) as monitor:
        stores_in_a_loop(2000)

    def records_of(trace_id):
        (frames,) = read_container(tarn.db.load_trace(db_path, trace_id)).thread_frames().values()
        return [decode(raw) for raw in frames]

    main = [r for r in records_of(monitor.trace_id) if r["co_name"] == "stores_in_a_loop"]
    assert [r.get("event") for r in main if r["type"] == "frame"][:1] == ["call"]
    assert main[-1]["event"] == "return" and main[-1]["frame_id"] == main[0]["frame_id"]
    placeholders = [r for r in main if r["type"] == "subtree_flushed"]
    assert len(placeholders) >= 2
    stored = [assigned(r) for r in main if r.get("event") == "line"]
    for placeholder in placeholders:
        assert placeholder["frame_id"] != main[0]["frame_id"]  # a placeholder's own
        flushed = records_of(placeholder["flushed_trace_id"])
        assert {(r["co_name"], r["event"], r["frame_id"]) for r in flushed} == {
            ("stores_in_a_loop", "line", main[0]["frame_id"])}
        assert len(flushed) == placeholder["flushed_segment_count"]
        stored += [assigned(r) for r in flushed]
    # Nothing lost, nothing twice: each round stores i, then v.
    assert sorted(stored) == sorted([("i", i) for i in range(2000)] + [("v", "x" * 100)] * 2000)


MODULE_SOURCE = """\
x = 1
class K:
    y = 2
def f():
    z = 3
    return z
f()
"""


def test_module_level_and_class_body_stores_are_not_tracked(db_path):
    code = compile(MODULE_SOURCE, "/srv/app/module_stores.py", "exec")
    records = record(db_path, lambda: exec(code, {"__name__": "module_stores"}))
    assert assignments(records, {"<module>", "K", "f"}) == [("f", "z", 3)]
    (z,) = [r for r in records if r["event"] == "line" and r["co_name"] == "f"]
    assert (z["path"], z["qualname"]) == (f"{os.path.relpath('/srv/app/module_stores.py')}:5", "module_stores.f")


def sized(small, big):
    first = small
    second = big
    return first, second


def test_a_value_over_the_budget_becomes_its_truncation_marker(db_path):
    records = record(db_path, lambda: sized(1, "y" * 1000), {"max_value_mb": 0.0001})  # 104 bytes
    (first, second) = assignments(records, {"sized"})
    assert first == ("sized", "first", 1)
    name, marker = second[1:]
    assert name == "second" and marker.code == 12
    assert marker.data.decode().startswith("str exceeded max_value_mb (104 bytes)")


def keep(value):
    v = value
    return v


# Data lengths of the "assign" extension (0x92, "v", then the value): each takes the shortest header.
@pytest.mark.parametrize("value, length", [
    pytest.param(value, length, id=str(length))
    for value, length in [(True, 4), ("abcd", 8), ("a" * 12, 16), ("a" * 13, 17), ("a" * 28, 32), ("a" * 250, 255),
                          ("a" * 251, 256), ("a" * 295, 301), ("a" * 70000, 70008)]
])
def test_the_assign_extension_takes_the_shortest_header_for_its_data(db_path, value, length):
    data = msgpack.packb(["v", value])
    assert len(data) == length
    monitor = monitoring.start(db_path, {"line_events": True})
    try:
        keep(value)
    finally:
        monitoring.stop(monitor, save=False)
    (raw,) = [raw for r, raw in thread_records(monitor.build_trace()) if r["co_name"] == "keep" and r["event"] == "line"]
    assert raw.endswith(b"\xa6assign" + msgpack.packb(msgpack.ExtType(6, data)))


GONE = None


def deleted_local():
    x = 1
    del x


def deleted_global():
    global GONE
    GONE = 1
    del GONE


@pytest.mark.parametrize("body", [deleted_local, deleted_global])
def test_a_store_whose_value_is_gone_by_the_next_event_writes_nothing_and_logs_nothing(db_path, caplog, body):
    with caplog.at_level(logging.WARNING, logger="tarn"):
        records = record(db_path, body, runs=2)
    assert [r["event"] for r in records if r["co_name"] == body.__name__] == ["call", "return"]
    assert caplog.records == []


def stores_then_yields():
    x = 1
    yield x


def stores_then_raises():
    x = 2
    raise ValueError(x)


def resumes_and_stores():
    got = yield
    return got


def drive_each_exit():
    list(stores_then_yields())
    try:
        stores_then_raises()
    except ValueError:
        pass
    g = resumes_and_stores()
    next(g)
    try:
        g.send(3)
    except StopIteration:
        pass


def test_every_kind_of_event_writes_the_pending_store_before_its_own_record(db_path):
    # Second run: events at the stores only, so the store's record waits for the frame's next event.
    records = record(db_path, drive_each_exit, runs=2)
    mine = ("stores_then_yields", "stores_then_raises", "resumes_and_stores")
    got = [(r["co_name"], r["event"], assigned(r) if r["event"] == "line" else None)
           for r in records if r["co_name"] in mine]
    assert got == [
        ("stores_then_yields", "call", None), ("stores_then_yields", "line", ("x", 1)),
        ("stores_then_yields", "yield", None), ("stores_then_yields", "resume", None),
        ("stores_then_yields", "return", None),
        ("stores_then_raises", "call", None), ("stores_then_raises", "line", ("x", 2)),
        ("stores_then_raises", "unwind", None),
        ("resumes_and_stores", "call", None), ("resumes_and_stores", "yield", None),
        ("resumes_and_stores", "resume", None), ("resumes_and_stores", "line", ("got", 3)),
        ("resumes_and_stores", "return", None),
    ]


def test_threads_record_their_own_stores(db_path):
    def work(n):
        total = n
        total = total * 10
        return total

    monitor = monitoring.start(db_path, {"line_events": True})
    try:
        threads = [threading.Thread(target=work, args=(n,), name=f"worker-{n}") for n in (1, 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        monitoring.stop(monitor, save=False)
    data = monitor.build_trace()
    for n in (1, 2):
        records = [r for r, _ in thread_records(data, f"worker-{n}")]
        assert assignments(records, {"work"}) == [("work", "total", n), ("work", "total", n * 10)]


# ---- a two-name store interrupted by a finaliser -----------------------------------------------


def finalised(name):
    return name


class Noisy:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Noisy({self.name})"

    def __del__(self):
        finalised(self.name)


def replaced_with_finalisers():
    a, b = Noisy("old a"), Noisy("old b")
    a, b = 2, 3
    return a + b


def test_a_finaliser_between_the_halves_of_a_two_name_store_sees_only_the_first_written(db_path):
    records = record(db_path, replaced_with_finalisers)
    steps = []
    for r in records:
        if r["co_name"] not in ("__del__", "replaced_with_finalisers"):
            continue
        if r["event"] == "line":
            name, value = assigned(r)
            steps.append((name, value.data.decode() if isinstance(value, msgpack.ExtType) else value))
        else:
            steps.append((r["co_name"], r["event"]))
    # b is stored first: its old value's finaliser runs while a still holds "old a", so only b is
    # written then; a is written with its new value once the frame has moved on, never before.
    assert steps == [
        ("replaced_with_finalisers", "call"),
        ("b", "Noisy(old b)"), ("a", "Noisy(old a)"),
        ("b", 3),
        ("__del__", "call"), ("__del__", "return"),
        ("__del__", "call"), ("__del__", "return"),
        ("a", 2),
        ("replaced_with_finalisers", "return"),
    ]


def with_hidden_first_name():
    a, x = Noisy("old a"), Noisy("old x")
    a, x = 2, 3
    return a


def test_a_split_store_whose_first_name_is_hidden_writes_the_second_only_once_stored(db_path):
    # Names beginning with "@" never make a record; the compiler makes none, so one is renamed.
    code = with_hidden_first_name.__code__
    renamed = code.replace(co_varnames=tuple("@x" if n == "x" else n for n in code.co_varnames))
    fn = type(with_hidden_first_name)(renamed, globals(), "with_hidden_first_name")
    assert [i.argval for i in dis.get_instructions(fn) if i.opname == "STORE_FAST_STORE_FAST"] == [("@x", "a")] * 2
    records = record(db_path, fn)
    got = [(n, v.data.decode() if isinstance(v, msgpack.ExtType) else v)
           for _, n, v in assignments(records, {"with_hidden_first_name"})]
    # x is stored first, and its old value's finaliser runs before a is stored: a is written once,
    # with its new value, after the store.
    assert got == [("a", "Noisy(old a)"), ("a", 2)]


# ---- errors -----------------------------------------------------------------------------------


class Interrupting:
    def __repr__(self):
        raise KeyboardInterrupt("from repr")


def returns_after_storing():
    value = Interrupting()
    return 1


def test_an_error_that_must_reach_the_program_is_raised_and_the_return_is_not_recorded(db_path):
    raised = []

    def body():
        try:
            returns_after_storing()
        except KeyboardInterrupt as e:
            raised.append(str(e))

    records = record(db_path, body)
    assert raised == ["from repr"]
    assert [r["event"] for r in records if r["co_name"] == "returns_after_storing"] == ["call"]


class HostileNamespace(dict):
    """A class namespace whose lookup of one name fails with `error`."""

    error = None

    def __getitem__(self, key):
        if key == "z" and self.error is not None:
            raise self.error
        return super().__getitem__(key)


class WithHostileNamespace(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return HostileNamespace()


def class_with_comprehension():
    # The comprehension's variable lives in the class body's frame; once the comprehension is over,
    # it is unbound again and its value is looked up in the namespace, which fails.
    class K(metaclass=WithHostileNamespace):
        w = [z for z in "ab"]

    return K


@pytest.mark.parametrize("error", [ValueError("hostile"), KeyboardInterrupt("hostile")], ids=["logged", "raised"])
def test_a_failing_value_lookup_is_logged_and_recording_goes_on_or_reaches_the_program(db_path, caplog,
                                                                                       monkeypatch, error):
    monkeypatch.setattr(HostileNamespace, "error", error)
    raised = []

    def body():
        try:
            class_with_comprehension()
        except KeyboardInterrupt as e:
            raised.append(e)

    with caplog.at_level(logging.WARNING, logger="tarn"):
        records = record(db_path, body)
    events = [(r["event"], assigned(r) if r["event"] == "line" else None) for r in records if r["co_name"] == "K"]
    warnings = [r for r in caplog.records if r.name == "tarn"]
    if isinstance(error, KeyboardInterrupt):
        # Raised into the class body at its next event, its return: the body unwinds instead.
        assert raised == [error] and warnings == []
        assert events == [("call", None), ("line", ("z", "a")), ("line", ("z", "b")), ("unwind", None)]
    else:
        assert raised == []
        assert [w.exc_info[1] for w in warnings] == [error]
        assert events == [("call", None), ("line", ("z", "a")), ("line", ("z", "b")), ("return", None)]


# ---- instruction events answered by hand ----------------------------------------------------


def no_stores(n):
    return n + 1


def one_store(n):
    y = n * 2
    return y


@pytest.fixture
def active_monitor(db_path):
    """A monitor that is active (its DISABLE answers stand) with no events switched on."""
    monitor = native.register_monitor(db_path, {}, "test", False)
    monitor.set_active(True)
    yield monitor
    monitor.set_active(False)


def offsets(fn):
    return [i.offset for i in dis.get_instructions(fn)]


def store_offset(fn):
    (offset,) = [i.offset for i in dis.get_instructions(fn) if i.opname == "STORE_FAST"]
    return offset


def test_every_offset_but_a_tracked_store_of_recorded_code_is_answered_disable(active_monitor):
    m = active_monitor
    disable = sys.monitoring.DISABLE
    assert all(m.monitor_instruction(no_stores.__code__, at) is disable for at in offsets(no_stores))
    tracked = store_offset(one_store)
    answers = {at: m.monitor_instruction(one_store.__code__, at) for at in offsets(one_store)}
    assert {at for at, answer in answers.items() if answer is not disable} == {tracked}
    assert answers[tracked] is None
    # Library code is excluded: even its stores are switched off, and its instructions never read.
    (library_store,) = [i.offset for i in dis.get_instructions(json.dumps) if i.opname == "STORE_FAST"][:1]
    assert m.monitor_instruction(json.dumps.__code__, library_store) is disable
    # A store of names beginning with "@" only is not tracked.
    code = one_store.__code__
    hidden = code.replace(co_varnames=tuple("@" + n for n in code.co_varnames))
    assert m.monitor_instruction(hidden, tracked) is disable
    assert tt.monitor_state(m)["instruction_cache"] == 4


def test_an_inactive_monitor_answers_none_but_still_tracks(active_monitor):
    m = active_monitor
    m.set_active(False)
    assert m.monitor_instruction(no_stores.__code__, 0) is None
    assert m.monitor_instruction(code=one_store.__code__, instruction_offset=store_offset(one_store)) is None
    assert tt.monitor_state(m)["pending_assignments"] == 1


def test_a_store_seen_from_another_code_takes_the_frames_place_and_name(active_monitor):
    m = active_monitor
    y = "the caller's"
    line = sys._getframe().f_lineno + 1
    m.monitor_instruction(one_store.__code__, store_offset(one_store))  # y of this frame, seen from here
    m.monitor_instruction(no_stores.__code__, 0)  # the next event writes it
    y = None  # noqa: F841
    ((rec, _),) = [(r, raw) for r, raw in thread_records(m.build_trace()) if r["event"] == "line"]
    assert rec["path"] == f"{HERE}:{line}"
    assert (rec["co_name"], rec["qualname"]) == ("one_store", f"{__name__}.{sys._getframe().f_code.co_qualname}")
    assert assigned(rec) == ("y", "the caller's") and rec["frame_id"] is None


# A companion worker, and a thread running the companion's code for a save (where a signal handler
# may call recorded code): only what the cache says may be switched off, since a location switched
# off is off for every thread.
@pytest.mark.parametrize("hooks", [1, 2], ids=["worker", "saving"])
def test_a_thread_that_does_not_record_tracks_nothing(active_monitor, hooks):
    m = active_monitor
    m.monitor_instruction(one_store.__code__, 0)  # the code is in the instruction cache
    before = tt.set_hook_bits(hooks, True)
    try:
        got = [m.monitor_instruction(one_store.__code__, at) for at in (0, store_offset(one_store))]
        uncached = m.monitor_instruction(no_stores.__code__, 0)
    finally:
        tt.set_hook_bits(hooks, bool(before & hooks))
    assert got == [sys.monitoring.DISABLE, None] and uncached is None
    assert tt.monitor_state(m)["location_disabled"] is False
    assert tt.monitor_state(m)["pending_assignments"] == 0


def test_arguments_are_checked_before_anything_else(active_monitor):
    with pytest.raises(TypeError, match="code"):
        active_monitor.monitor_instruction(one_store, 0)
    with pytest.raises(OverflowError):
        active_monitor.monitor_instruction(one_store.__code__, -1)
    assert tt.monitor_state(active_monitor)["instruction_cache"] == 0


# ---- per thread ---------------------------------------------------------------------------------


def stores_twice():
    x = 1
    y = x + 1
    return y


@pytest.mark.parametrize("left_kib, recorded", [(300, True), (240, False)])
def test_near_the_end_of_the_native_stack_no_store_is_left_pending(db_path, left_kib, recorded):
    # Below 256 KiB nothing of the thread is recorded; an instruction event that left its store
    # pending there would have it written at the next recorded event, the thread target's return.
    records = record_near_stack_end(db_path, lambda: [stores_twice() for _ in range(2)], left_kib * 1024,
                                    {"line_events": True})
    assert [r["event"] for r in records if r["co_name"] == "run"] == ["call", "return"]
    expected = [("stores_twice", "x", 1), ("stores_twice", "y", 2)] * 2 if recorded else []
    assert assignments(records, {"stores_twice"}) == expected


def test_values_left_out_near_the_stack_end_drop_the_waiting_stores_unwritten(active_monitor):
    m = active_monitor
    y = 1  # noqa: F841
    m.monitor_instruction(one_store.__code__, store_offset(one_store))
    assert native._current_thread_hook_state() & 4
    tt.monitor_begin_step_omitting_values(m)
    assert not native._current_thread_hook_state() & 4
    assert tt.monitor_state(m)["pending_assignments"] == 0
    assert [r for r, _ in thread_records(m.build_trace()) if r["event"] == "line"] == []


class StoresWhileShown:
    """A value whose repr, run while its record is being written, makes an assignment record."""

    def __init__(self, monitor):
        self.monitor = monitor

    def __repr__(self):
        y = 7  # noqa: F841
        self.monitor.monitor_instruction(one_store.__code__, store_offset(one_store))  # this frame's y
        self.monitor.monitor_instruction(no_stores.__code__, 0)  # writes it: the return's record is half made
        return "shown"


def returns_a_value_that_stores(monitor):
    code = returns_a_value_that_stores.__code__
    monitor.monitor_pystart(code, 0)
    monitor.monitor_pyreturn(code, 0, StoresWhileShown(monitor))


def test_an_assignment_made_while_a_record_is_written_follows_that_record_whole(active_monitor):
    m = active_monitor
    returns_a_value_that_stores(m)
    m.monitor_instruction(no_stores.__code__, 0)  # the next event stores what was held back
    assert tt.monitor_state(m)["waiting_assignments"] == 0
    records = [r for r, _ in thread_records(m.build_trace())]
    assert [(r["event"], r["co_name"]) for r in records] == [
        ("call", "returns_a_value_that_stores"), ("return", "returns_a_value_that_stores"), ("line", "one_store")]
    assert records[1]["arg"] == msgpack.ExtType(0, b"shown")
    assert assigned(records[2]) == ("y", 7)


def with_reused_slots(monitor, hand):
    x = 1
    hand(monitor)  # a C call: no event between it and the return once the code has run before
    return x


def test_a_thread_given_slots_another_thread_used_starts_clean(db_path):
    monitor = monitoring.start(db_path, {"line_events": True})
    try:
        with_reused_slots(monitor, id)  # every instruction but the store is switched off after it
        with_reused_slots(monitor, tt.monitor_reuse_slots)
    finally:
        monitoring.stop(monitor, save=False)
    records = [r for r, _ in thread_records(monitor.build_trace())]
    # Neither the pending store nor the frame id of the open call is inherited: the return of a
    # call whose start is unknown is not recorded.
    assert [r["event"] for r in records if r["co_name"] == "with_reused_slots"] == ["call", "line", "return", "call"]
    assert tt.monitor_state(monitor)["pending_assignments"] == 0


class Held:
    pass


def leave_pending(monitor, out):
    y = Held()
    out.append(weakref.ref(y))
    monitor.monitor_instruction(one_store.__code__, store_offset(one_store))  # this frame's y, then ends


def test_a_store_left_pending_by_an_ended_thread_is_never_written_and_lets_its_frame_go(active_monitor):
    m = active_monitor
    refs = []
    for _ in range(3):
        t = threading.Thread(target=leave_pending, args=(m, refs))
        t.start()
        t.join()
    m.monitor_instruction(no_stores.__code__, 0)  # an event on this thread writes nothing of theirs
    data = m.build_trace()  # a save drops the slots of ended threads
    gc.collect()
    assert [r["event"] for r, _ in thread_records(data) if r["event"] == "line"] == []
    assert [ref() for ref in refs] == [None, None, None]
    assert tt.monitor_state(m)["pending_assignments"] == 0


def test_stopping_drops_pending_stores_with_their_frames(active_monitor):
    m = active_monitor
    out = []
    leave_pending(m, out)
    m.set_active(False)
    gc.collect()
    assert out[0]() is None


def test_end_session_refuses_while_line_events_are_on(db_path):
    monitor = monitoring.start(db_path, {"line_events": True})
    try:
        assert monitor.line_events is True
        assert monitor.end_session(monitoring.TOOL_ID) is False
        assert native.tarn_tool_is_idle() is False
    finally:
        monitoring.stop(monitor, save=False)


def test_a_monitor_whose_own_reference_is_the_last_to_a_code_object_lets_it_go_safely(tmp_path):
    """The monitor keeps `dis.get_instructions`; when it holds the last reference to that function,
    the function's code object dies while the monitor itself is being taken apart, with code in
    its instruction cache. The code's death is heard by the monitor, which must not look into the
    parts it has already let go (the sanitizer build stops on such a read)."""
    out = run_script(tmp_path, f"""
        import dis, json, os, sys
        from tarn import monitoring

        # A reader of the program's own, which only the monitor will hold in the end.
        namespace = {{"real": dis.get_instructions}}
        exec("def get_instructions(code, **kwargs):\\n    return real(code, **kwargs)\\n", namespace)
        dis.get_instructions = namespace.pop("get_instructions")

        def work(n):
            total = 0
            for i in range(n):
                total = total + i
            return total

        monitor = monitoring.start({str(tmp_path / "db.sqlite3")!r}, {{"line_events": True}})
        work(3)
        monitoring.stop(monitor, save=False)
        dis.get_instructions = namespace.pop("real")
        del monitor
        print(json.dumps("let go"))
    """)
    assert out == "let go"
