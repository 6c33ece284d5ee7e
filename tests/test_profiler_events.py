"""Recording through the profile hook, end to end: calls and returns of the program's own code
become frame records in the thread's store, read back from the built container; excluded code
costs nothing but a lookup and leaves no trace."""

import json
import os
import sys
import textwrap

import msgpack
import pytest

from profiler_support import KEYS, Companion, decode, named, record
from tarn import _tarn


@pytest.fixture(autouse=True)
def no_profile_function_left():
    yield
    sys.setprofile(None)


def add(a, b):
    total = a + b
    return total


def outer(x):
    return add(x, 1) * 2


def test_call_and_return_records_are_exact_and_share_their_frame_id(db_path):
    _, raws = record(db_path, outer, 5)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "outer"), ("call", "add"), ("return", "add"), ("return", "outer")]
    for raw, rec in zip(raws, recs):
        assert raw[0] == 0x8a and list(rec) == KEYS
        assert msgpack.packb(rec) == raw  # every field in its shortest form
        assert rec["type"] == "frame" and len(rec["frame_id"]) == 30 and rec["frame_id"].startswith("frm_")
    call_outer, call_add, ret_add, ret_outer = recs
    assert call_outer["frame_id"] == ret_outer["frame_id"] != call_add["frame_id"] == ret_add["frame_id"]
    assert call_outer["arg"] is None and call_outer["locals"] == {"x": 5}
    assert ret_add["arg"] == 6 and ret_add["locals"] == {"a": 5, "b": 1, "total": 6}
    assert ret_outer["arg"] == 12
    assert call_add["qualname"] == f"{__name__}.add"
    assert call_add["path"] == f"tests/test_profiler_events.py:{add.__code__.co_firstlineno}"
    assert ret_add["path"] == f"tests/test_profiler_events.py:{add.__code__.co_firstlineno + 2}"
    site = {"call_frame_id": call_outer["frame_id"], "line_number": outer.__code__.co_firstlineno + 1}
    assert call_add["user_code_call_site"] == site == ret_add["user_code_call_site"]
    assert call_outer["user_code_call_site"] is None
    assert call_outer["timestamp"] <= call_add["timestamp"] <= ret_add["timestamp"] <= ret_outer["timestamp"]


def uses_the_library():
    json.dumps({"a": [1, 2]})
    exec("def made():\n    return 1\nmade()")
    return os.path.join("a", "b")


def test_library_generated_and_frozen_code_is_not_recorded(db_path, tt):
    companion, raws = record(db_path, uses_the_library)
    assert [(r["event"], r["co_name"]) for r in map(decode, raws)] == [
        ("call", "uses_the_library"), ("return", "uses_the_library")]
    state = tt.profiler_state(companion.rust_profiler)
    # The library's code and the <string> code are known as excluded.
    assert state["code_metadata_excluded"] >= 3


def numbers(n):
    for i in range(n):
        got = yield i
        if got == "stop":
            return "stopped"


def drive_generator():
    g = numbers(5)
    next(g)
    next(g)
    try:
        g.throw(KeyError("k"))
    except KeyError:
        pass


def test_a_resumed_generator_is_a_call_with_a_new_frame_id_and_yields_and_unwinds_are_returns(db_path):
    _, raws = record(db_path, drive_generator)
    recs = named(raws, "numbers")
    assert [r["event"] for r in recs] == ["call", "return", "call", "return", "call", "return"]
    ids = [r["frame_id"] for r in recs]
    assert ids[0] == ids[1] and ids[2] == ids[3] and ids[4] == ids[5]
    assert len({ids[0], ids[2], ids[4]}) == 3
    assert [r["arg"] for r in recs[1::2]] == [0, 1, None]  # the unwind carries no value
    driver = named(raws, "drive_generator")[0]
    assert {r["user_code_call_site"]["call_frame_id"] for r in recs} == {driver["frame_id"]}


def returns_into_the_hook():
    """Registers the profiler from inside itself: its return is seen without its call."""
    _tarn.register_profiler(returns_into_the_hook.companion)
    add(1, 2)
    return "done"


def test_a_return_without_its_call_gets_a_fresh_id_and_leaves_the_stack_alone(db_path, tt):
    companion = Companion(db_path)
    returns_into_the_hook.companion = companion
    returns_into_the_hook()
    add(3, 4)
    sys.setprofile(None)
    from tarn.container import read_container
    from profiler_support import frames_by_thread

    (raws,) = frames_by_thread(read_container(companion.rust_profiler.build_trace())).values()
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs][:4] == [
        ("call", "add"), ("return", "add"), ("return", "returns_into_the_hook"), ("call", "add")]
    # add's first call had no recorded caller; after the unmatched return the next call has none either.
    assert recs[0]["user_code_call_site"] is None and recs[3]["user_code_call_site"] is None
    assert recs[2]["frame_id"] not in {recs[0]["frame_id"], recs[3]["frame_id"]}


def starts_unseen():
    _tarn.set_current_thread_tarn_worker(False)  # its call went unrecorded; its return does not
    return 7


def calls_unseen():
    _tarn.set_current_thread_tarn_worker(True)
    return starts_unseen()


def test_a_return_without_its_call_names_its_recorded_caller_and_line(db_path):
    _, raws = record(db_path, calls_unseen)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "calls_unseen"), ("return", "starts_unseen"), ("return", "calls_unseen")]
    assert recs[1]["user_code_call_site"] == {"call_frame_id": recs[0]["frame_id"],
                                              "line_number": calls_unseen.__code__.co_firstlineno + 2}


def raises_inside():
    add(1, 2)
    raise ValueError("inside")


def catches():
    try:
        raises_inside()
    except ValueError:
        pass
    return add(5, 5)


def test_an_unwound_frame_returns_and_the_stack_stays_right(db_path):
    _, raws = record(db_path, catches)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "catches"), ("call", "raises_inside"), ("call", "add"), ("return", "add"),
        ("return", "raises_inside"), ("call", "add"), ("return", "add"), ("return", "catches")]
    assert recs[4]["arg"] is None
    # The second add is called from catches, not from the frame that unwound.
    assert recs[5]["user_code_call_site"]["call_frame_id"] == recs[0]["frame_id"]


def fails_to_iterate():
    try:
        list(x for x in None)
    except TypeError:
        pass
    return add(1, 1)


def test_a_generator_expression_that_fails_before_it_starts_leaves_its_caller_recorded(db_path):
    # The interpreter hands the hook the caller's frame for the expression's unwind: that frame does
    # not run the expression's code, so the event is not the caller's.
    _, raws = record(db_path, fails_to_iterate)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "fails_to_iterate"), ("call", "add"), ("return", "add"), ("return", "fails_to_iterate")]
    call, call_add, _, ret = recs
    assert ret["frame_id"] == call["frame_id"] and ret["arg"] == 2
    assert call_add["user_code_call_site"] == {"call_frame_id": call["frame_id"],
                                               "line_number": fails_to_iterate.__code__.co_firstlineno + 5}


def test_frame_ids_are_erased_at_returns(db_path, tt):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    for i in range(50):
        add(i, i)
    state = tt.profiler_thread_state(companion.rust_profiler)
    sys.setprofile(None)
    # Only the frames still running (this test's) may keep an id.
    assert state["frame_ids"] <= 1
    assert state["call_frames"] <= 1


def test_other_events_and_builtins_record_nothing(db_path):
    def body():
        len([1])
        sorted([3, 1])

    _, raws = record(db_path, body)
    assert [(r["event"], r["co_name"]) for r in map(decode, raws)] == [("call", "body"), ("return", "body")]


def compile_at(path, name="f"):
    namespace = {}
    exec(compile(f"def {name}():\n    return 1\n", path, "exec"), namespace)
    return namespace[name]


@pytest.mark.parametrize(
    "path, config, recorded",
    [
        ("/venv/lib/python3.15/site-packages/pkg/mod.py", {}, False),
        ("/venv/lib/python3.15/site-packages/pkg/mod.py", {"filters": {"include_frames": ["pkg/"]}}, True),
        ("/app/lib64/python3/x.py", {}, False),
        ("<frozen importlib._bootstrap>", {}, False),
        ("<string>", {}, False),
        ("<pytest match expression>", {}, False),
        ("<attrs generated init foo>", {}, False),
        ("/app/views.py", {}, True),
        ("/app/views.py", {"filters": {"ignore_frames": ["app/"]}}, False),
        ("/app/views.py", {"filters": {"include_frames": ["views"], "ignore_frames": ["app/"]}}, True),
    ],
)
def test_the_filter_ladder(db_path, path, config, recorded):
    f = compile_at(path)
    _, raws = record(db_path, f, config=config)
    assert bool(named(raws, "f")) == recorded


def test_code_without_a_file_name_is_recorded_unless_attrs_made_it(db_path, tmp_path):
    nameless = compile_at("")
    builder = tmp_path / "attr" / "_make.py"
    builder.parent.mkdir()
    builder.write_text("def build(f):\n    return f()\n")
    namespace = {}
    exec(compile(builder.read_text(), str(builder), "exec"), namespace)

    def call_directly():
        return nameless()

    def through_builder():
        return namespace["build"](nameless)

    _, raws = record(db_path, call_directly)
    assert [r["event"] for r in named(raws, "f")] == ["call", "return"]
    _, raws = record(db_path, through_builder)
    assert named(raws, "f") == []
    # With an empty caller file name, the caller's caller decides.
    relay_namespace = {"f": nameless}
    exec(compile("def g():\n    return f()\n", "", "exec"), relay_namespace)

    def through_relay():
        return relay_namespace["g"]()

    def builder_through_relay():
        return namespace["build"](relay_namespace["g"])

    _, raws = record(db_path, through_relay)
    assert [r["event"] for r in named(raws, "f")] == ["call", "return"]
    _, raws = record(db_path, builder_through_relay)
    assert named(raws, "f") == []


def test_unrecorded_code_past_the_cache_limit_is_filtered_anew(db_path, tt):
    functions = [compile_at(f"/venv/lib/python3.15/site-packages/gen{i}.py") for i in range(4100)]

    def call_all():
        for f in functions:
            f()

    companion, raws = record(db_path, call_all)
    assert [(r["event"], r["co_name"]) for r in map(decode, raws)] == [("call", "call_all"), ("return", "call_all")]
    state = tt.profiler_state(companion.rust_profiler)
    assert state["code_metadata_limited"] == 4096


def test_a_worker_thread_of_the_companion_records_nothing_not_even_frame_ids(db_path, tt):
    companion = Companion(db_path)
    _tarn.set_current_thread_tarn_worker(True)
    try:
        _tarn.register_profiler(companion)
        add(1, 2)
        state = tt.profiler_thread_state(companion.rust_profiler)
    finally:
        sys.setprofile(None)
        _tarn.set_current_thread_tarn_worker(False)
    assert (state["frame_ids"], state["call_frames"], state["codes"]) == (0, 0, 0)
    assert tt.profiler_state(companion.rust_profiler)["stores"] == {}


def big_local():
    payload = "x" * 100_000
    return len(payload)


def test_a_large_record_does_not_keep_its_scratch_buffer(db_path, tt):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    big_local()
    after_big = tt.profiler_thread_state(companion.rust_profiler)["scratch_allocated"]
    add(1, 2)
    after_small = tt.profiler_thread_state(companion.rust_profiler)["scratch_allocated"]
    sys.setprofile(None)
    assert after_big == 0
    assert after_small <= 16384


def test_return_locals_can_be_left_out(db_path):
    _, raws = record(db_path, add, 1, 2, config={"omit_return_locals": True})
    call, ret = named(raws, "add")
    assert call["locals"] == {"a": 1, "b": 2} and ret["locals"] is None and ret["arg"] == 3


def test_the_profile_function_refuses_an_object_that_is_not_a_profiler(tt):
    def body():
        return 1

    def run():
        tt.install_profile_callback(object())
        body()

    caught = None
    try:
        run()
    except TypeError as error:
        caught = error
    finally:
        sys.setprofile(None)
    assert "the profile function's object must be a TarnProfiler, not object" in str(caught)


def test_a_thread_started_while_the_writer_circuit_is_open_records_nothing(tmp_path):
    from test_budget_circuit import run

    out = run(
        tmp_path,
        textwrap.dedent(
            """
            import sys
            sys.path.insert(0, os.path.join(TMP))
            from tarn import _tarn
            from profiler_support import Companion
            tt.set_stall_timeout_ms(200)
            store = tt.frame_store(tt.capture_for_trace(DB, new_trace_id(), 1.0), 1)
            tt.set_writers_paused(True)
            fill_until_blocked(store)
            companion = Companion(DB)
            _tarn.register_profiler(companion)
            exec(compile("def f():\\n    return 1\\nf()\\n", "/app/f.py", "exec"))
            installed = sys.getprofile() is companion.rust_profiler
            sys.setprofile(None)
            state = tt.profiler_state(companion.rust_profiler)
            print(json.dumps({"open": tt.writer_circuit_open(), "installed": installed,
                              "stores": state["stores"], "codes": state["code_metadata"]}))
            """
        ),
    )
    assert out == {"open": True, "installed": True, "stores": {}, "codes": 0}
