import collections.abc
import sys

import msgpack
import pytest

import _tarn_testing as t
import tarn.plugins


@pytest.fixture
def plugin_data(monkeypatch):
    def use(definitions):
        monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", definitions)

    return use


def definition(**overrides):
    entry = {"co_names": ["handler"], "path_fragment": "", "call_type": "c", "return_type": "r"}
    entry.update(overrides)
    return {k: v for k, v in entry.items() if v is not DROP}


DROP = object()


class FailingKey(str):
    """A key that a definition's lookup of its text meets (same hash) and whose comparison runs out of memory."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise MemoryError


def failing_lookup(key):
    entry = definition()
    entry[FailingKey(key)] = None
    return entry


def load(plugin_data, definitions, config=None):
    plugin_data(definitions)
    return t.load_plugins({} if config is None else config)


@pytest.mark.parametrize(
    "definitions, error",
    [
        ([1], TypeError),
        ([definition(co_names=DROP)], KeyError),
        ([definition(path_fragment=DROP)], KeyError),
        ([definition(call_type=DROP)], KeyError),
        ([definition(return_type=DROP)], KeyError),
        ([definition(co_names=[1])], TypeError),
        ([definition(co_names=5)], TypeError),
        ([definition(path_fragment=b"x")], TypeError),
        ([definition(subtype=None)], TypeError),
        ([definition(unwind_type=None)], TypeError),
        ([definition(events="call")], TypeError),
        ([definition(events=["call", 1])], TypeError),
        ([definition(build_context=lambda config: [])], TypeError),
        ([definition(build_context=lambda config: 1 / 0)], ZeroDivisionError),
        ([definition(), definition(co_names=None)], TypeError),
        # A failed lookup is the loading's error, never an internal panic.
        *[([failing_lookup(key)], MemoryError) for key in ("build_context", "subtype", "call", "process", "events")],
    ],
)
def test_bad_definitions_fail_loading(plugin_data, definitions, error):
    with pytest.raises(error):
        load(plugin_data, definitions)


def test_max_value_mb_is_validated_even_without_plugins(plugin_data):
    with pytest.raises(ValueError, match="max_value_mb must be a non-negative number or false"):
        load(plugin_data, [], {"max_value_mb": "64"})
    assert t.plugin_summary(load(plugin_data, [])) == {}


def boom(config):
    raise ZeroDivisionError("no plugins today")


@pytest.mark.parametrize(
    "loader, message",
    [
        (None, "load_plugin_data should exist"),
        (boom, "load_plugin_data should be callable: ZeroDivisionError: no plugins today"),
        (lambda config: (), "load_plugin_data should return a list"),
    ],
)
def test_a_broken_companion_package_is_an_internal_panic(monkeypatch, loader, message):
    if loader is None:
        monkeypatch.delattr(tarn.plugins, "load_plugin_data")
    else:
        monkeypatch.setattr(tarn.plugins, "load_plugin_data", loader)
    with pytest.raises(BaseException) as info:
        t.load_plugins({})
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith(message)


def test_loading_builds_one_processor_per_code_name(plugin_data):
    contexts = []

    def build_context(config):
        contexts.append({"config": config})
        return contexts[-1]

    config = {"k": 1}
    plugins = load(
        plugin_data,
        [
            definition(co_names=["a", "b"], build_context=build_context, subtype="s"),
            definition(co_names="ab", call_type="c2", return_type="r2", resume_type="res", throw_type=DROP,
                       unwind_type="unw"),
            definition(co_names=[], build_context=build_context),
        ],
        config,
    )
    summary = t.plugin_summary(plugins)
    assert sorted(summary) == ["a", "b"]
    first, second = summary["a"]
    assert first == {"call": "c", "return": "r", "unwind": "r", "resume": "c", "yield": "r", "throw": "r",
                     "subtype": "s", "context": contexts[0]}
    assert second["unwind"] == "unw" and second["throw"] == "unw" and second["resume"] == "res"
    assert second["context"] == {}
    assert summary["b"][0]["context"] is contexts[0]
    assert len(contexts) == 2, "build_context runs for an entry without code names too"
    assert contexts[0]["config"] is config


def records(plugins, frame, event, arg=None, call_site=(), co_name="handler", filename="/app/views.py", **kw):
    out = t.plugin_event(plugins, co_name, filename, frame, event, arg, list(call_site), kw.get("lightweight", False))
    return [None if r is None else (r[0], msgpack.unpackb(r[1], strict_map_key=False)) for r in out]


def test_a_record_carries_the_fixed_keys_then_the_plugins(plugin_data):
    def process(frame, event, arg, context):
        return {"type": "custom", "status": 200, "frame_id": "mine"} if event == "call" else {"extra": arg}

    plugins = load(plugin_data, [definition(process=process, subtype="web")])
    frame = sys._getframe()
    [(kind, record)] = records(plugins, frame, "call")
    assert kind == "custom"
    assert list(record) == ["frame_id", "timestamp", "user_code_call_site", "type", "subtype", "status"]
    assert record["frame_id"] == "mine" and record["type"] == "custom" and record["status"] == 200
    assert record["user_code_call_site"] is None
    [(kind, record)] = records(plugins, frame, "return", arg=[1, 2])
    assert kind == "r"
    assert record["frame_id"].startswith("frm_") and len(record["frame_id"]) == 30
    assert record["extra"] == [1, 2]


def test_plugin_frame_ids_follow_entering_events(plugin_data):
    plugins = load(plugin_data, [definition()])
    frame = sys._getframe()
    [(_, call)] = records(plugins, frame, "call")
    [(_, ret)] = records(plugins, frame, "return")
    assert ret["frame_id"] == call["frame_id"]
    [(_, resume)] = records(plugins, frame, "resume")
    [(_, yielded)] = records(plugins, frame, "yield")
    assert resume["frame_id"] != call["frame_id"] and yielded["frame_id"] == resume["frame_id"]

    def other():
        return sys._getframe()

    lone = other()
    ids = {records(plugins, lone, "return")[0][1]["frame_id"] for _ in range(2)}
    assert len(ids) == 2, "a return without a processed call gets a fresh id each time"


def test_event_list_filters_records_and_ids(plugin_data):
    plugins = load(plugin_data, [definition(events=["call", "return"])])
    frame = sys._getframe()
    assert [records(plugins, frame, e) for e in ("resume", "yield", "unwind", "throw")] == [[None]] * 4
    [(_, ret)] = records(plugins, frame, "return")
    [(_, ret2)] = records(plugins, frame, "return")
    assert ret["frame_id"] != ret2["frame_id"], "a skipped resume stores no id"


def test_call_site_is_the_newer_pair(plugin_data):
    plugins = load(plugin_data, [definition()])
    older = sys._getframe(1)
    newer = sys._getframe()
    site = [(older, "frm_old"), (newer, "frm_new")]
    [(_, record)], line = records(plugins, newer, "call", call_site=site), sys._getframe().f_lineno
    assert record["user_code_call_site"] == {"call_frame_id": "frm_new", "line_number": line}
    with pytest.raises(TypeError):
        records(plugins, newer, "call", call_site=[("not a frame", "frm_x")])


def test_call_and_process_results(plugin_data):
    class Result(collections.abc.Mapping):
        def __init__(self, **d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

    seen = []

    def call(frame, event, arg, context):
        seen.append((event, arg, context))
        return event != "yield"

    plugins = load(plugin_data, [definition(call=call, process=lambda f, e, a, c: Result(answer=42))])
    frame = sys._getframe()
    [(_, record)] = records(plugins, frame, "return", arg="value")
    assert record["answer"] == 42
    assert seen == [("return", "value", {})]
    assert records(plugins, frame, "yield") == []

    for bad in (dict(call=lambda *a: 1), dict(process=lambda *a: None), dict(process=lambda *a: {"type": 3})):
        plugins = load(plugin_data, [definition(**bad)])
        with pytest.raises(TypeError):
            records(plugins, frame, "call")


def test_matching_by_code_name_and_path_fragment(plugin_data):
    plugins = load(plugin_data, [definition(path_fragment="/views.py", call_type="first"),
                                 definition(call_type="second")])
    frame = sys._getframe()
    assert [r[0] for r in records(plugins, frame, "call")] == ["first", "second"]
    assert [r[0] for r in records(plugins, frame, "call", filename="/x.py")] == ["second"]
    assert records(plugins, frame, "call", co_name="other") == []


def test_over_budget_records_keep_their_identity(plugin_data):
    budget = {"max_value_mb": 200 / 1048576}
    frame = sys._getframe()
    plugins = load(plugin_data, [definition(subtype="s", process=lambda *a: {"big": "x" * 1000, "small": 1})], budget)
    [(kind, record)] = records(plugins, frame, "call")
    assert kind == "c" and record["type"] == "c" and record["subtype"] == "s"
    assert record["frame_id"].startswith("frm_") and record["small"] == 1
    assert isinstance(record["big"], msgpack.ExtType) and record["big"].code == 12

    plugins = load(plugin_data, [definition(process=lambda *a: {"a": "x" * 150, "b": "y" * 150})], budget)
    [(_, record)] = records(plugins, frame, "call")
    assert record["a"] == "x" * 150 and record["b"] == "y" * 150, "each value fits: written in full"
