"""Frame records written on real frames: format, values, fallbacks, and the two writers agreeing."""

import os
import sys
import types

import msgpack
import pytest

import _tarn_testing as t
from tarn import serialize

KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type",
        "user_code_call_site"]


def pairs(raw):
    return msgpack.unpackb(raw, object_pairs_hook=list, strict_map_key=False)


def record(raw):
    return msgpack.unpackb(raw, strict_map_key=False)


def zero_timestamp(raw):
    at = raw.index(b"\xa9timestamp\xcb") + 11
    return raw[:at] + bytes(8) + raw[at + 8:]


def target(a, b=2, *, writer="hot", event="call", **kw):
    x = [a, b]
    return t.write_frame(sys._getframe(), event, writer, **kw)


def test_full_record_decodes_with_exact_keys_and_values():
    caller = t.new_frame_id()
    frame_id = t.new_frame_id()
    raw, _ = target(5, writer="hot", value_kind="arg", value={"k": [1, None]}, call_site=(caller, 17),
                    frame_id=frame_id)
    assert raw[0] == 0x8a
    assert [k for k, _ in pairs(raw)] == KEYS
    rec = record(raw)
    line = target.__code__.co_firstlineno + 2
    assert rec["path"] == f"{os.path.relpath(__file__)}:{line}"
    assert rec["co_name"] == "target"
    assert rec["qualname"] == f"{__name__}.target"
    assert rec["event"] == "call"
    assert rec["frame_id"] == frame_id
    assert rec["arg"] == {"k": [1, None]}
    assert rec["locals"]["a"] == 5 and rec["locals"]["b"] == 2 and rec["locals"]["x"] == [5, 2]
    assert isinstance(rec["timestamp"], float)
    assert rec["type"] == "frame"
    assert rec["user_code_call_site"] == {"call_frame_id": caller, "line_number": 17}


@pytest.mark.parametrize("kind, key, value", [
    ("none", "arg", None),
    ("arg", "arg", 42),
    ("exception", "exception", "boom"),
])
def test_event_value_key(kind, key, value):
    raw = target(1, value_kind=kind, value=value)[0]
    assert [k for k, _ in pairs(raw)][5] == key
    assert record(raw)[key] == value


@pytest.mark.parametrize("metadata", [
    None,
    {"path": "tests/test_frame_records.py", "code_qualname": "target", "lines": True},
    {"path": "tests/test_frame_records.py", "code_qualname": "target", "lines": False},
    {"path": "tests/test_frame_records.py", "lines": True},
])
@pytest.mark.parametrize("event", ["call", "return", "yield", "throw"])
def test_hot_and_serializer_writers_give_identical_bytes(metadata, event):
    frame_id = t.new_frame_id()
    site = (t.new_frame_id(), None)
    frame = sys._getframe()
    if metadata is not None:
        metadata = dict(metadata, path=t.frame_path(frame)[0].rsplit(":", 1)[0])
        if "code_qualname" in metadata:
            metadata["code_qualname"] = frame.f_code.co_qualname
    common = dict(value_kind="arg", value=[1, "x"], frame_id=frame_id, call_site=site)
    hot, ser = (t.write_frame(frame, event, "hot", metadata=metadata, **common)[0], t.write_frame(frame, event, "serializer", **common)[0])
    assert zero_timestamp(hot) == zero_timestamp(ser)


def test_timestamp_is_taken_after_the_values():
    before = t.timestamp()

    class Slow:
        def __repr__(self):
            self.seen = t.timestamp()
            return "slow"

    slow = Slow()
    rec = record(target(1, value_kind="arg", value=slow)[0])
    assert before <= slow.seen <= rec["timestamp"]


def test_omit_return_locals_writes_nil_locals_only_for_return():
    opts = {"omit_return_locals": True}
    assert record(target(1, event="return", options=opts)[0])["locals"] is None
    assert record(target(1, event="call", options=opts)[0])["locals"]["a"] == 1


@pytest.mark.parametrize("event, omitted", [
    ("return", True), ("unwind", True), ("yield", True), ("call", False), ("resume", False), ("throw", False),
])
def test_stack_guard_omission_applies_to_leaving_events(event, omitted):
    raw, _ = target(1, event=event, value_kind="arg", value=7, stack_omit=True)
    if omitted:
        assert raw[0] == 0x8b
        assert [k for k, _ in pairs(raw)] == KEYS + ["values_omitted"]
        rec = record(raw)
        assert rec["arg"] is None and rec["locals"] == {} and rec["values_omitted"] == "stack_limit"
    else:
        assert raw[0] == 0x8a and record(raw)["arg"] == 7


# An ordinary exception from a repr is replaced by the fallback text, which names the value's
# type and cannot fail; a database-blocked repr is replaced by the companion's query-free repr,
# which can. These values make that one fail, so the error leaves the encoder.
class QueryingRepr:
    def __repr__(self):
        raise serialize.DatabaseAccessBlocked()


def _recursion(*_):
    raise RecursionError("maximum recursion depth exceeded")


def _value_error_while_recursing(*_):
    try:
        raise RecursionError("deep")
    except RecursionError:
        raise ValueError("while handling")


def _no_repr(*_):
    raise ValueError("no repr")


@pytest.fixture
def query_free_repr(monkeypatch):
    """Makes the companion's query-free repr the given function."""
    return lambda fn: monkeypatch.setattr(serialize, "_query_free_repr", fn)


@pytest.mark.parametrize("writer", ["hot", "serializer"])
@pytest.mark.parametrize("failure", [_recursion, _value_error_while_recursing])
@pytest.mark.parametrize("where", ["arg", "locals"])
def test_recursion_error_while_encoding_gives_record_without_values(writer, failure, where, query_free_repr):
    query_free_repr(failure)
    value = QueryingRepr()
    if where == "arg":
        raw, _ = target(1, writer=writer, value_kind="exception", value=value)
    else:
        raw, _ = target(value, writer=writer)
    assert raw[0] == 0x8b
    assert [k for k, _ in pairs(raw)][-1] == "values_omitted"
    rec = record(raw)
    assert rec["locals"] == {} and rec["values_omitted"] == "stack_limit"
    assert ("exception" if where == "arg" else "arg") in rec
    assert rec["qualname"].endswith(".target")


class Interrupt(BaseException):
    pass


class InterruptWhileRecursing:
    def __repr__(self):
        try:
            raise RecursionError("deep")
        except RecursionError:
            raise Interrupt("stop")


@pytest.mark.parametrize("writer", ["hot", "serializer"])
@pytest.mark.parametrize("value, error", [(QueryingRepr(), ValueError), (InterruptWhileRecursing(), Interrupt)])
def test_other_encoding_errors_leave_the_buffer_and_are_returned(writer, value, error, query_free_repr):
    query_free_repr(_no_repr)
    left, exc = t.write_frame_failing(sys._getframe(), value, writer)
    assert left == b"PREFIX"
    assert isinstance(exc, error)


def test_over_budget_exact_dict_locals_are_written_entry_by_entry():
    def frame_with_big_locals():
        small = 1
        big = "x" * 1000
        return t.write_frame(sys._getframe(), "call", "hot", options={"max_value_bytes": 100})

    rec = record(frame_with_big_locals()[0])
    assert rec["locals"]["small"] == 1
    marker = rec["locals"]["big"]
    assert isinstance(marker, msgpack.ExtType) and marker.code == 12
    assert b"exceeded max_value_mb (100 bytes)" in marker.data


def test_over_budget_locals_that_are_not_an_exact_dict_become_one_marker():
    class Globals(dict):
        pass

    frame = types.SimpleNamespace(f_code=target.__code__, f_globals={"__name__": "m"}, f_lineno=3,
                                  f_locals=Globals(big="x" * 1000))
    rec = record(t.write_frame(frame, "call", "hot", options={"max_value_bytes": 100})[0])
    assert isinstance(rec["locals"], msgpack.ExtType) and rec["locals"].code == 12


def test_builtins_never_recorded():
    frame = types.SimpleNamespace(f_code=target.__code__, f_globals={"__name__": "m"}, f_lineno=3,
                                  f_locals={"__builtins__": __builtins__, "keep": 1})
    for writer in ("hot", "serializer"):
        rec = record(t.write_frame(frame, "call", writer)[0])
        assert rec["locals"] == {"keep": 1}
    assert "__builtins__" in frame.f_locals  # the frame's own dict is left alone
    module_frame = {}
    exec("import sys, _tarn_testing as t\nraw = t.write_frame(sys._getframe(), 'call', 'hot')[0]",
         {"__name__": "modframe"}, module_frame)
    assert "__builtins__" not in record(module_frame["raw"])["locals"]


def comprehension_code(name):
    def body(_0):
        return t.write_frame(sys._getframe(), "call", "hot")[0]

    return types.FunctionType(body.__code__.replace(co_name=name, co_varnames=(".0",)), globals())


@pytest.mark.parametrize("name", ["<genexpr>", "<listcomp>", "<setcomp>", "<dictcomp>"])
def test_comprehension_argument_that_is_not_an_iterator_is_its_object_repr(name):
    data = [1, 2, 3]
    rec = record(comprehension_code(name)(data))
    assert rec["locals"][".0"] == f"<list object at {hex(id(data))}>"
    # An iterator is handed to the encoder unchanged (which writes its repr as an extension value).
    kept = record(comprehension_code(name)(iter(data)))["locals"][".0"]
    assert isinstance(kept, msgpack.ExtType) and kept.data.startswith(b"<list_iterator object at")


def test_comprehension_rule_needs_a_comprehension_name():
    rec = record(comprehension_code("ordinary")([1]))
    assert rec["locals"][".0"] == [1]


def test_real_generator_expression_over_a_list():
    data = [1]
    raws = list(t.write_frame(sys._getframe(), "resume", "hot")[0] for _ in data)
    assert record(raws[0])["locals"][".0"] == f"<list object at {hex(id(data))}>"


def test_async_iterator_rule():
    class AIter:
        def __aiter__(self):
            return self

        async def __anext__(self):
            raise StopAsyncIteration

    class AIterSeq(AIter):
        def __iter__(self):
            return iter(())

    plain, seq = AIter(), AIterSeq()
    assert isinstance(record(comprehension_code("<genexpr>")(plain))["locals"][".0"], msgpack.ExtType)
    assert record(comprehension_code("<genexpr>")(seq))["locals"][".0"] == (
        f"<{__name__}.test_async_iterator_rule.<locals>.AIterSeq object at {hex(id(seq))}>")


def test_path_without_line_and_globals_without_name():
    frame = types.SimpleNamespace(f_code=target.__code__, f_globals={}, f_lineno=None, f_locals={})
    for writer in ("hot", "serializer", "without"):
        rec = record(t.write_frame(frame, "call", writer)[0])
        assert rec["path"].endswith("test_frame_records.py:None")
        assert rec["qualname"] == "<unknown>.target"
    md = {"path": "p.py", "code_qualname": "Q.f"}
    rec = record(t.write_frame(frame, "call", "hot", metadata=md)[0])
    assert rec["path"] == "p.py:None" and rec["qualname"] == "<unknown>.Q.f"


@pytest.mark.parametrize("writer", ["hot", "serializer"])
@pytest.mark.parametrize("frame, missing", [
    (types.SimpleNamespace(f_globals={}, f_lineno=1, f_locals={}), "f_code"),
    (types.SimpleNamespace(f_code=target.__code__, f_lineno=1, f_locals={}), "f_globals"),
])
def test_path_or_qualname_failure_leaves_nothing_written(writer, frame, missing):
    left, exc = t.write_frame_failing(frame, 1, writer)
    assert left == b"PREFIX"
    assert isinstance(exc, AttributeError) and missing in str(exc)


def test_unsupported_leaf_clears_native_eligibility():
    class Opaque:
        pass

    code = compile("def f(): pass", "elig.py", "exec").co_consts[0]
    frame = types.SimpleNamespace(f_code=code, f_globals={"__name__": "m"}, f_lineno=1, f_locals={"n": 1})
    md = {"path": "p.py", "code_qualname": "f", "eligible": 1}
    assert t.write_frame(frame, "call", "hot", "arg", 1, metadata=md)[1] == 1
    assert t.write_frame(frame, "call", "hot", "arg", Opaque(), metadata=md)[1] == 0
    # Without metadata the shared path cache carries the mark.
    assert t.frame_path(frame)[1] is True
    t.write_frame(frame, "call", "serializer", "arg", 1)
    assert t.frame_path(frame)[1] is True
    t.write_frame(frame, "call", "serializer", "arg", Opaque())
    assert t.frame_path(frame)[1] is False
