"""register_profiler, register_noop_profiler and the TarnProfiler class: building the profiler from
the companion's profiler object (every key and attribute, its errors, the order of reading), what is
installed, and the class as Python sees it."""

import gc
import inspect
import pathlib
import sys
import threading
import weakref

import pytest

import tarn.plugins
from conftest import new_trace_id
from profiler_support import Companion
from tarn import _tarn


@pytest.fixture(autouse=True)
def no_profile_function_left():
    yield
    sys.setprofile(None)
    threading.setprofile(None)


def test_register_hangs_the_profiler_on_the_object_and_installs_it(db_path, tt):
    companion = Companion(db_path)
    assert _tarn.register_profiler(companion) is None
    profiler = companion.rust_profiler
    installed = sys.getprofile()
    sys.setprofile(None)
    assert installed is profiler
    assert type(profiler).__name__ == "TarnProfiler"
    assert profiler.trace_id == profiler.root_trace_id == companion.trace_id
    assert profiler.panicked is False
    assert profiler.flush_subtree_bytes == 524288000
    state = tt.profiler_state(profiler)
    assert state["exact_tracking_threshold"] == 457179136
    assert state["sqlite_busy_timeout"] == 60
    assert state["max_value_bytes"] == 64 * 2**20
    assert (state["one_trace_per_test"], state["lightweight_repr"], state["omit_return_locals"]) == (False,) * 3
    assert (state["db_path"], state["source"]) == (db_path, "tests")
    assert state["registering_thread_key"] == f"native_{threading.get_native_id()}"


def test_a_second_registration_makes_an_independent_profiler(db_path):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    first = companion.rust_profiler
    _tarn.register_profiler(companion)
    second = companion.rust_profiler
    sys.setprofile(None)
    assert first is not second
    assert first.trace_id == second.trace_id == companion.trace_id


def test_a_profiler_object_that_is_not_callable_is_refused():
    class NotCallable:
        pass

    obj = NotCallable()
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        _tarn.register_profiler(obj)
    assert not hasattr(obj, "rust_profiler")
    assert sys.getprofile() is None


class Recorder(Companion):
    """A companion object that lists the attributes read from it, in order."""

    def __getattribute__(self, name):
        if not name.startswith("_"):
            object.__getattribute__(self, "_reads").append(name)
        return object.__getattribute__(self, name)


def test_attributes_are_read_in_order_and_config_again_for_threading(db_path):
    companion = Recorder(db_path, {"threading": False})
    companion._reads = []
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    assert companion._reads == ["config", "trace_id", "db_path", "one_trace_per_test", "trace_name", "trace_name",
                                "source", "config"]


def bad(**changes):
    return changes


@pytest.mark.parametrize(
    "attributes, error, message",
    [
        (bad(config=[]), TypeError, "'list' object cannot be converted to 'PyDict'"),
        (bad(config={1: 2}), TypeError, "cannot be converted to 'PyString'"),
        (bad(trace_id=5), TypeError, "PyString"),
        (bad(trace_id="trc_../../etc"), ValueError, "invalid trace id"),
        (bad(trace_id="trc_0000000000000000000000000I"), ValueError, "invalid trace id"),
        (bad(one_trace_per_test=1), TypeError, "PyBool"),
        (bad(trace_name=5), TypeError, "PyString"),
        (bad(source=None), TypeError, "PyString"),
        (bad(db_path="a\0b"), ValueError, "null character"),
        (bad(config={"flush_subtree_mb": True}), ValueError,
         "^flush_subtree_mb = true is not valid; use false to disable or a non-negative number to set the threshold$"),
        (bad(config={"flush_subtree_mb": -1}), ValueError, "^flush_subtree_mb must be a non-negative number or false$"),
        (bad(config={"flush_subtree_mb": float("nan")}), ValueError, "non-negative number or false"),
        (bad(config={"flush_subtree_mb": float("inf")}), ValueError, "non-negative number or false"),
        (bad(config={"flush_subtree_mb": "5"}), ValueError, "non-negative number or false"),
        (bad(config={"flush_subtree_mb": 1e300}), ValueError, "^flush_subtree_mb is too large for this platform$"),
        (bad(config={"sqlite_busy_timeout": None}), TypeError, "sqlite_busy_timeout"),
        (bad(config={"sqlite_busy_timeout": -1}), OverflowError, "negative"),
        (bad(config={"lightweight_repr": "yes"}), TypeError, "lightweight_repr"),
        (bad(config={"omit_return_locals": 1}), TypeError, "omit_return_locals"),
        (bad(config={"max_value_mb": -1}), ValueError, "^max_value_mb must be a non-negative number or false$"),
        (bad(config={"filters": {"include_frames": "app/"}}), TypeError, "must be a sequence of str"),
        (bad(config={"filters": {"ignore_frames": [1]}}), TypeError, "must hold only str"),
    ],
)
def test_construction_errors_install_nothing(db_path, attributes, error, message):
    companion = Companion(db_path)
    companion.__dict__.update(attributes)
    with pytest.raises(error, match=message):
        _tarn.register_profiler(companion)
    assert not hasattr(companion, "rust_profiler")
    assert sys.getprofile() is None


# Faulty attributes and configuration values, in the order construction reads them: of any two,
# the earlier one's error is the one raised. A fault changes an attribute of the companion object,
# adds a configuration entry, or supplies a plugin definition the loader refuses.
BAD_PLUGINS = [{"co_names": ["handler"], "path_fragment": ""}]  # no call_type
FAULTS_IN_ORDER = [
    ("key not a str", "config", {1: 2}, TypeError, r"^'int' object cannot be converted to 'PyString'$"),
    ("trace_id", "attribute", {"trace_id": 5}, TypeError, r"^profiler\.trace_id"),
    ("flush_subtree_mb", "config", {"flush_subtree_mb": True}, ValueError, r"^flush_subtree_mb = true is not valid"),
    ("db_path", "attribute", {"db_path": "a\0b"}, ValueError, "null character"),
    ("one_trace_per_test", "attribute", {"one_trace_per_test": 1}, TypeError, r"^profiler\.one_trace_per_test"),
    ("trace_name", "attribute", {"trace_name": 5}, TypeError, r"^profiler\.trace_name"),
    ("source", "attribute", {"source": None}, TypeError, r"^profiler\.source"),
    ("filters", "config", {"filters": {"include_frames": "app/"}}, TypeError, "must be a sequence of str"),
    # The plugin loader checks the value budget before it reads a definition.
    ("max_value_mb", "config", {"max_value_mb": -1}, ValueError, r"^max_value_mb must be a non-negative number"),
    ("plugins", "plugins", BAD_PLUGINS, KeyError, "call_type"),
    ("sqlite_busy_timeout", "config", {"sqlite_busy_timeout": None}, TypeError, r"^config\[sqlite_busy_timeout\]"),
    ("lightweight_repr", "config", {"lightweight_repr": "yes"}, TypeError, r"^config\[lightweight_repr\]"),
    ("omit_return_locals", "config", {"omit_return_locals": 1}, TypeError, r"^config\[omit_return_locals\]"),
]
FAULT_PAIRS = [(FAULTS_IN_ORDER[i], FAULTS_IN_ORDER[j])
               for i in range(len(FAULTS_IN_ORDER)) for j in range(i + 1, len(FAULTS_IN_ORDER))]


@pytest.mark.parametrize("first, second", FAULT_PAIRS, ids=[f"{a[0]}-before-{b[0]}" for a, b in FAULT_PAIRS])
def test_of_two_faulty_values_the_first_read_is_reported(db_path, monkeypatch, first, second):
    companion = Companion(db_path)
    for _, where, fault, _, _ in (first, second):
        if where == "plugins":
            monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", fault)
        elif where == "config":
            companion.config.update(fault)
        else:
            companion.__dict__.update(fault)
    _, _, _, error, message = first
    with pytest.raises(error, match=message):
        _tarn.register_profiler(companion)
    assert not hasattr(companion, "rust_profiler")
    assert sys.getprofile() is None


def test_flush_subtree_mb_true_is_refused_before_the_later_attributes_are_read(db_path):
    companion = Recorder(db_path, {"flush_subtree_mb": True})
    companion._reads = []
    with pytest.raises(ValueError, match="^flush_subtree_mb = true is not valid"):
        _tarn.register_profiler(companion)
    assert companion._reads == ["config", "trace_id"]


@pytest.mark.parametrize("missing", ["config", "trace_id", "db_path", "one_trace_per_test", "trace_name", "source"])
def test_a_missing_attribute_raises_its_attribute_error(db_path, missing):
    companion = Companion(db_path)
    delattr(companion, missing)
    with pytest.raises(AttributeError, match=missing):
        _tarn.register_profiler(companion)
    assert not hasattr(companion, "rust_profiler")
    assert sys.getprofile() is None


def broken_loader(config):
    raise ZeroDivisionError("no plugins today")


@pytest.mark.parametrize(
    "change, error, message",
    [
        (("PLUGIN_DATA", [{"co_names": ["handler"], "path_fragment": ""}]), KeyError, "call_type"),
        (("load_plugin_data", broken_loader), BaseException, "^load_plugin_data should be callable: ZeroDivisionError"),
    ],
)
def test_plugin_loading_errors_install_nothing(db_path, monkeypatch, change, error, message):
    monkeypatch.setattr(tarn.plugins, *change)
    companion = Companion(db_path)
    with pytest.raises(error, match=message) as info:
        _tarn.register_profiler(companion)
    # A bad definition is the program's error; a broken loader is an internal panic.
    assert isinstance(info.value, Exception) == (error is not BaseException)
    assert not hasattr(companion, "rust_profiler")
    assert sys.getprofile() is None


def test_a_config_list_fails_before_any_other_attribute_is_read(db_path):
    companion = Recorder(db_path, [])
    companion._reads = []
    with pytest.raises(TypeError):
        _tarn.register_profiler(companion)
    assert companion._reads == ["config"]


@pytest.mark.parametrize(
    "value, flush_bytes, exact",
    [
        (None, None, 0),
        (False, None, 0),
        (0, 0, 0),
        (-0.0, 0, 0),
        (1, 1048576, 0),
        (1024, 1073741824, 939524096),
        (0.5, 524288, 0),
    ],
)
def test_flush_threshold_and_exact_tracking_threshold(db_path, tt, value, flush_bytes, exact):
    companion = Companion(db_path, {"flush_subtree_mb": value})
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    assert companion.rust_profiler.flush_subtree_bytes == flush_bytes
    assert tt.profiler_state(companion.rust_profiler)["exact_tracking_threshold"] == exact


def test_configuration_values_and_path_objects(db_path, tt):
    companion = Companion(pathlib.Path(db_path), {"sqlite_busy_timeout": 7, "lightweight_repr": True,
                                                  "omit_return_locals": True, "max_value_mb": False},
                          one_trace_per_test=True, trace_name="named", source="src")
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    state = tt.profiler_state(companion.rust_profiler)
    assert state["db_path"] == db_path  # str() of the path object
    assert state["sqlite_busy_timeout"] == 7
    assert state["max_value_bytes"] is None
    assert (state["one_trace_per_test"], state["lightweight_repr"], state["omit_return_locals"]) == (True,) * 3
    assert (state["configured_trace_name"], state["trace_name"], state["source"]) == ("named", "named", "src")


def test_later_config_changes_do_not_reach_the_profiler(db_path, tt):
    config = {"sqlite_busy_timeout": 3}
    companion = Companion(db_path, config)
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    config["sqlite_busy_timeout"] = 9
    assert tt.profiler_state(companion.rust_profiler)["sqlite_busy_timeout"] == 3


class ReadOnlyProfile(Companion):
    def __setattr__(self, name, value):
        if name == "rust_profiler":
            raise AttributeError("read-only")
        object.__setattr__(self, name, value)


def test_a_refused_rust_profiler_attribute_installs_nothing(db_path):
    companion = ReadOnlyProfile(db_path)
    with pytest.raises(AttributeError, match="read-only"):
        _tarn.register_profiler(companion)
    assert sys.getprofile() is None


class ConfigOnce(Companion):
    """Its configuration can be read once only."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._reads = 0

    @property
    def config(self):
        self._reads += 1
        if self._reads > 1:
            raise LookupError("config gone")
        return {}

    @config.setter
    def config(self, value):
        pass


def test_an_unreadable_config_at_the_threading_step_keeps_what_was_installed(db_path):
    companion = ConfigOnce(db_path)
    with pytest.raises(LookupError, match="config gone"):
        _tarn.register_profiler(companion)
    installed = sys.getprofile()
    sys.setprofile(None)
    assert installed is companion.rust_profiler


def started_thread_records(db_path, threading_value):
    """Registers with `threading` set to the value, starts a thread that calls `work`, and answers
    the thread keys of the stores holding `work`'s records."""

    def work():
        return 1

    companion = Companion(db_path, {"threading": threading_value})
    _tarn.register_profiler(companion)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
    finally:
        sys.setprofile(None)
        threading.setprofile(None)
    from profiler_support import frames_by_thread, named
    from tarn.container import read_container

    threads = frames_by_thread(read_container(companion.rust_profiler.build_trace()))
    return {key for key, raws in threads.items() if named(raws, "work")}, worker.native_id


@pytest.mark.parametrize("value", [1, "yes", None, False])
def test_threading_is_on_for_true_only(db_path, value):
    keys, _ = started_thread_records(db_path, value)
    assert keys == set()


def test_threading_true_records_threads_started_later(db_path):
    keys, native_id = started_thread_records(db_path, True)
    assert keys == {f"native_{native_id}"}


def test_register_threading_profiler_installs_on_the_calling_thread_and_checks_its_arguments(db_path):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    profiler = companion.rust_profiler
    sys.setprofile(None)
    assert profiler.register_threading_profiler(None, "call", None) is None
    installed = sys.getprofile()
    sys.setprofile(None)
    assert installed is profiler
    for args in [(), (1, 2), (1, 2, 3, 4)]:
        with pytest.raises(TypeError):
            profiler.register_threading_profiler(*args)


def test_register_noop_profiler_installs_a_profile_function_that_records_nothing(db_path):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    assert _tarn.register_noop_profiler() is None
    # A C profile function without an object: sys.getprofile() cannot show it.
    assert sys.getprofile() is None
    sys.setprofile(None)


def test_the_class_as_python_sees_it(db_path):
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    cls = type(companion.rust_profiler)
    assert not hasattr(_tarn, "TarnProfiler")
    assert cls.__module__ == "tarn._tarn" and cls.__qualname__ == "TarnProfiler"
    with pytest.raises(TypeError):
        cls()
    assert cls.__doc__.startswith("Holds data during profiling.")
    assert [name for name in vars(cls) if not name.startswith("__")] == [
        "save", "release_repr_reuse", "build_trace", "register_threading_profiler",
        "flush_subtree_bytes", "trace_id", "root_trace_id", "panicked"]
    signatures = {
        "save": "($self)", "release_repr_reuse": "($self)", "build_trace": "($self)",
        "register_threading_profiler": "($self, _frame, _event, _arg)",
    }
    for name, text in signatures.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == text
        assert method.__doc__.strip()
    assert str(inspect.signature(cls.register_threading_profiler)) == "(self, /, _frame, _event, _arg)"
    assert str(inspect.signature(companion.rust_profiler.register_threading_profiler)) == "(_frame, _event, _arg)"
    assert cls.flush_subtree_bytes.__doc__ == "Maximum buffered bytes before flushing a subtree. None means disabled."
    assert cls.panicked.__doc__ == "Whether a callback panicked and tracing stopped without a trace."
    assert cls.trace_id.__doc__ is None and cls.root_trace_id.__doc__ is None
    for prop in ("flush_subtree_bytes", "trace_id", "root_trace_id", "panicked"):
        with pytest.raises(AttributeError):
            setattr(companion.rust_profiler, prop, None)
    assert str(inspect.signature(_tarn.register_profiler)) == "(profiler)"
    assert str(inspect.signature(_tarn.register_noop_profiler)) == "()"
    assert _tarn.register_noop_profiler.__doc__.endswith(
        "Register a minimal profiler for comparison purposes in benchmarking")


def test_a_profiler_in_a_reference_cycle_is_collected_once_uninstalled(db_path):
    companion = Companion(db_path)
    companion.config = {"owner": companion}  # the profiler's copy of the configuration holds it
    _tarn.register_profiler(companion)
    sys.setprofile(None)
    gone = weakref.ref(companion)
    del companion
    gc.collect()
    assert gone() is None
