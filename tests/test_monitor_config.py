"""Building a monitor from the configuration, its properties, and set_active / set_timestamp."""

import math

import pytest

import tarn._tarn as native
import tarn.plugins
from tarn.container import read_container

MiB = 1024 * 1024


def make(db_path, config=None, **kwargs):
    return native.register_monitor(db_path, {} if config is None else config, "tests", False, **kwargs)


def state(tt, monitor):
    return tt.monitor_state(monitor)


@pytest.mark.parametrize(
    "args, name",
    [
        ((1, {}, "s", False), "db_path"),
        (("db", [], "s", False), "config"),
        (("db", {}, None, False), "source"),
        (("db", {}, "s", 1), "one_trace_per_test"),
        (("db", {}, "s", False, 5), "name"),
    ],
)
def test_argument_errors_name_the_parameter(args, name):
    with pytest.raises(TypeError, match=name):
        native.register_monitor(*args)


def test_a_null_character_in_db_path_is_refused_where_it_enters(tmp_path):
    # Every path made from it would stop at the NUL: a directory at the cut-off prefix, the trace lost.
    with pytest.raises(ValueError, match="'db_path' must not contain a null character"):
        make(str(tmp_path / "cut") + "\0/db.sqlite")
    assert list(tmp_path.iterdir()) == []


def test_the_class_has_no_python_constructor():
    with pytest.raises(TypeError):
        native.TarnMonitor()


def test_an_empty_configuration_takes_every_default(tt, db_path):
    m = make(db_path)
    assert (m.tool_id, m.active, m.panicked, m.line_events, m.has_trace_points) == (3, False, False, False, False)
    assert m.trace_id == m.root_trace_id and m.trace_id.startswith("trc_") and len(m.trace_id) == 30
    assert m.flush_subtree_bytes == 500 * MiB
    assert (m.code_metadata_cache_size, m.full_code_metadata_cache_size) == (0, 0)
    assert m._python_serializer_code_paths == []
    assert m.writer_circuit_open is native.writer_circuit_open() is False
    s = state(tt, m)
    assert s["flush_precheck"] == 457179136
    assert s["sqlite_busy_timeout"] == 60
    assert (s["omit_return_locals"], s["lightweight_repr"], s["one_trace_per_test"]) == (False, False, False)
    assert s["trace_points"] == [] and s["configured_name"] is None and s["cached_trace_name"] is None
    assert s["session_recording"] is True and s["registry_size"] == 0
    assert s["capture_path"].endswith(f"/raw/{m.trace_id}.tarn")


def test_name_is_kept_and_none_means_no_name(tt, db_path):
    assert state(tt, make(db_path, name=None))["configured_name"] is None
    s = state(tt, make(db_path, name="checkout"))
    assert (s["configured_name"], s["cached_trace_name"]) == ("checkout", "checkout")


@pytest.mark.parametrize(
    "value, threshold, precheck",
    [
        (1, MiB, 0),
        (0.999, 1047527, 0),
        (1024, 1024 * MiB, 939524096),
        (500, 500 * MiB, 457179136),
        (0.5, 524288, 0),
        (0, 0, 0),
        (-0.0, 0, 0),
        (2**44, 2**64 - 1, 2**64 - 2**61),
        (None, None, 0),
        (False, None, 0),
    ],
)
def test_flush_subtree_mb(tt, db_path, value, threshold, precheck):
    m = make(db_path, {"flush_subtree_mb": value})
    assert m.flush_subtree_bytes == threshold
    assert state(tt, m)["flush_precheck"] == precheck


@pytest.mark.parametrize(
    "value, message",
    [
        (True, "flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold"),
        (-1e-300, "flush_subtree_mb must be a non-negative number or false"),
        ("12", "flush_subtree_mb must be a non-negative number or false"),
        (math.nan, "flush_subtree_mb must be a non-negative number or false"),
        (math.inf, "flush_subtree_mb must be a non-negative number or false"),
        (2**44 + 1, "flush_subtree_mb is too large for this platform"),
    ],
)
def test_invalid_flush_subtree_mb(db_path, value, message):
    with pytest.raises(ValueError) as info:
        make(db_path, {"flush_subtree_mb": value})
    assert str(info.value) == message


@pytest.mark.parametrize(
    "config, error",
    [
        ({"line_events": None}, TypeError),
        ({"omit_return_locals": 1}, TypeError),
        ({"lightweight_repr": "yes"}, TypeError),
        ({"sqlite_busy_timeout": "5"}, TypeError),
        ({"sqlite_busy_timeout": -1}, OverflowError),
        ({"sqlite_busy_timeout": 2**64}, OverflowError),
        ({"max_value_mb": -1}, ValueError),
        ({"filters": {"include_frames": "app/"}}, TypeError),
    ],
)
def test_configuration_values_of_the_wrong_kind_fail(db_path, config, error):
    with pytest.raises(error):
        make(db_path, config)


def test_plain_configuration_values(tt, db_path):
    m = make(db_path, {"line_events": True, "omit_return_locals": True, "lightweight_repr": True,
                       "sqlite_busy_timeout": 5, "max_value_mb": 1})
    s = state(tt, m)
    assert m.line_events is True
    assert (s["omit_return_locals"], s["lightweight_repr"], s["sqlite_busy_timeout"]) == (True, True, 5)
    assert s["max_value_bytes"] == MiB


@pytest.mark.parametrize(
    "trace_points, names",
    [
        ({"on_return": ["checkout", "refund", 3]}, ["checkout", "refund"]),
        ({"on_return": "checkout"}, []),
        ({"on_return": ("checkout",)}, []),
        (["checkout"], []),
        ({}, []),
    ],
)
def test_trace_points(tt, db_path, trace_points, names):
    m = make(db_path, {"trace_points": trace_points})
    assert state(tt, m)["trace_points"] == names
    assert m.has_trace_points is bool(names)


def test_monitors_get_consecutive_serials(tt, db_path):
    a, b = make(db_path), make(db_path)
    assert state(tt, b)["serial"] == state(tt, a)["serial"] + 1


def test_set_active(tt, db_path):
    m = make(db_path)
    with pytest.raises(TypeError, match="value"):
        m.set_active(1)
    before = state(tt, m)["activity_generation"]
    m.set_active(True)
    m.set_active(True)
    assert m.active is True and state(tt, m)["activity_generation"] == before + 2
    m.set_active(False)
    assert m.active is False and state(tt, m)["activity_generation"] == before + 3
    assert m.set_active(value=True) is None and m.active


def test_set_timestamp_replaces_the_capture_only_before_the_first_record(tt, db_path, tmp_path, monkeypatch):
    import tarn.db

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", lambda *a, **k: None)
    m = make(db_path)
    with pytest.raises(TypeError, match="value"):
        m.set_timestamp("soon")
    m.set_timestamp(1234)  # an int is taken as a float
    assert state(tt, m)["timestamp"] == 1234.0
    tt.monitor_record_frames(m, [b"\x80"])
    m.set_timestamp(99.5)  # a thread already records: only the stored time changes
    assert state(tt, m)["timestamp"] == 99.5
    m.save()
    data = (tmp_path / "raw" / f"{m.trace_id}.tarn").read_bytes()
    assert read_container(data).timestamp == 1234.0


@pytest.mark.parametrize(
    "member, parameters",
    [
        ("set_active", ["value"]),
        ("set_timestamp", ["value"]),
        ("end_session", ["tool_id"]),
        ("begin_session", ["tool_id"]),
        ("save", []),
        ("build_trace", []),
        ("monitor_pystart", ["code", "_instruction_offset"]),
        ("monitor_pyreturn", ["code", "_instruction_offset", "retval"]),
        ("monitor_pyunwind", ["code", "instruction_offset", "exception"]),
        ("monitor_pyresume", ["code", "_instruction_offset"]),
        ("monitor_pyyield", ["code", "_instruction_offset", "retval"]),
        ("monitor_pythrow", ["code", "_instruction_offset", "exception"]),
        ("monitor_instruction", ["code", "instruction_offset"]),
    ],
)
def test_methods_carry_their_text_signatures(db_path, member, parameters):
    import inspect

    bound = getattr(make(db_path), member)
    assert list(inspect.signature(bound).parameters) == parameters
    # Exactly "name($self, ...)"; `self` is bound, so a caller passes only these parameters, each
    # by position or keyword.
    assert getattr(native.TarnMonitor, member).__text_signature__ == f"({', '.join(['$self', *parameters])})"
    kinds = {p.kind for p in inspect.signature(bound).parameters.values()}
    assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


@pytest.mark.parametrize("member", ["monitor_pystart", "monitor_pyreturn", "monitor_pyunwind", "monitor_pyresume",
                                    "monitor_pyyield", "monitor_pythrow"])
def test_recording_callbacks_stay_builtin_methods_of_their_monitor_however_reached(db_path, member):
    import functools
    import types

    monitor = make(db_path)
    bound = getattr(monitor, member)
    assert type(bound) is types.BuiltinMethodType and bound.__self__ is monitor and bound.__name__ == member
    assert bound == getattr(monitor, member)
    in_class = native.TarnMonitor.__dict__[member]
    assert repr(in_class) == f"<method '{member}' of 'tarn._tarn.TarnMonitor' objects>"
    assert in_class.__get__(monitor) == bound
    with pytest.raises(TypeError):
        in_class.__get__(object())
    # The same call answers the same bound, bound by hand, and unbound through the class.
    callers = [bound, in_class.__get__(monitor), functools.partial(getattr(native.TarnMonitor, member), monitor),
               functools.partial(in_class, monitor)]
    messages = set()
    for call in callers:
        with pytest.raises(TypeError) as missing:
            call()
        messages.add(str(missing.value))
        with pytest.raises(TypeError) as too_many:
            call(make.__code__, 0, None, None)
        messages.add(str(too_many.value))
        with pytest.raises(TypeError) as stray:
            call(code=make.__code__, stray=1)
        messages.add(str(stray.value))
    assert len(messages) == 3, messages
    assert all(member in m for m in messages)


def test_register_monitor_signature_and_a_non_text_configuration_key(db_path):
    import inspect

    assert list(inspect.signature(native.register_monitor).parameters) == [
        "db_path", "config", "source", "one_trace_per_test", "name"]
    assert inspect.signature(native.register_monitor).parameters["name"].default is None
    with pytest.raises(TypeError):
        make(db_path, {1: "not a text key"})


def test_the_idle_filter_keeps_the_plugins_path_fragments(tt, db_path, monkeypatch):
    import tarn.plugins

    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [
        tarn.plugins.request_response_plugin(co_names=("get_response", "handle"), path_fragment="web/base.py"),
        tarn.plugins.request_response_plugin(co_names=("handle",), path_fragment="other/app.py"),
    ])
    s = state(tt, make(db_path))
    assert s["idle_plugin_fragments"] == {"get_response": ["web/base.py"], "handle": ["web/base.py", "other/app.py"]}


class _Plain:
    pass


def _holds_a_plain_object(n):
    obj = _Plain()
    return n


def _holds_ints(n):
    k = n + 1
    return k


def test_code_whose_values_took_the_default_hook_is_listed(db_path, tmp_path):
    """Values shown by a repr the serializer's default hook makes (a default object repr, written
    natively or not) mark their code; simple values do not. The held code meets the class only
    after its name text is cached, so only the native path writes its reprs."""
    from tarn import monitoring

    held_path = str(tmp_path / "held.py")
    held = {"_Plain": _Plain}
    exec(compile("def held(n):\n    obj = _Plain()\n    return n\n", held_path, "exec"), held)
    plain_ints = str(tmp_path / "ints.py")
    ints = {}
    exec(compile("def ints(n):\n    k = n + 1\n    return k\n", plain_ints, "exec"), ints)
    with monitoring.recording(db_path) as m:
        for i in range(3):
            _holds_a_plain_object(i)
            held["held"](i)
            ints["ints"](i)
        paths = m._python_serializer_code_paths
    assert sorted(paths) == sorted([__file__, held_path])


# Faulty values, in the order construction reads them: of any two, the earlier one's error is the
# one raised. A fault is a configuration entry, or a plugin definition the loader refuses.
BAD_PLUGINS = [{"co_names": ["handler"], "path_fragment": ""}]  # no call_type
FAULTS_IN_ORDER = [
    ("key not a str", {1: 2}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    ("omit_return_locals", {"omit_return_locals": 1}, TypeError, r"^config\[omit_return_locals\]"),
    ("max_value_mb", {"max_value_mb": -1}, ValueError, r"^max_value_mb must be a non-negative number or false$"),
    ("line_events", {"line_events": None}, TypeError, r"^config\[line_events\]"),
    ("lightweight_repr", {"lightweight_repr": "yes"}, TypeError, r"^config\[lightweight_repr\]"),
    ("sqlite_busy_timeout", {"sqlite_busy_timeout": "5"}, TypeError, r"^config\[sqlite_busy_timeout\]"),
    ("plugins", BAD_PLUGINS, KeyError, "call_type"),
    ("filters", {"filters": {"include_frames": "app/"}}, TypeError, "must be a sequence of str"),
    ("flush_subtree_mb", {"flush_subtree_mb": True}, ValueError, r"^flush_subtree_mb = true is not valid"),
]
FAULT_PAIRS = [(FAULTS_IN_ORDER[i], FAULTS_IN_ORDER[j])
               for i in range(len(FAULTS_IN_ORDER)) for j in range(i + 1, len(FAULTS_IN_ORDER))]


@pytest.mark.parametrize("first, second", FAULT_PAIRS, ids=[f"{a[0]}-before-{b[0]}" for a, b in FAULT_PAIRS])
def test_of_two_faulty_values_the_first_read_is_reported(db_path, monkeypatch, first, second):
    config = {}
    for _, fault, _, _ in (first, second):
        if fault is BAD_PLUGINS:
            monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", BAD_PLUGINS)
        else:
            config.update(fault)
    _, _, error, message = first
    with pytest.raises(error, match=message):
        make(db_path, config)
