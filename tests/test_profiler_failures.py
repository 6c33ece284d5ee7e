"""What the profile function does with an error: logged once while the program goes on, or passed
on to the program as if the function had raised it; and the internal panic, after which each
thread loses the profile function at its next event and nothing more is recorded or saved."""

import logging
import pathlib
import sys
import threading

import pytest

import tarn.db
import tarn.plugins
from profiler_support import Companion, decode, frames_by_thread, named, record
from tarn import _tarn
from tarn.container import read_container


@pytest.fixture(autouse=True)
def no_profile_function_left():
    yield
    sys.setprofile(None)
    threading.setprofile(None)


class Stop(BaseException):
    """Derives from BaseException only, like SystemExit: it reaches the program."""


def use_plugin(monkeypatch, co_name, *, call=None, process=None, call_type="seen_call", return_type="seen_return"):
    definition = {"co_names": [co_name], "path_fragment": "test_profiler_failures.py", "call_type": call_type,
                  "return_type": return_type, "events": ["call", "return"]}
    if call is not None:
        definition["call"] = call
    definition["process"] = process or (lambda frame, event, arg, context: {"event": event})
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", [definition])


def raising_on(event_name, error):
    def call(frame, event, arg, context):
        if event == event_name:
            raise error
        return True

    return call


def handler(x):
    return x + 1


def calls_handler():
    try:
        handler(1)
    except Stop:
        pass
    return handler(2)


def tarn_warnings(caplog):
    return [r for r in caplog.records if r.name == "tarn"]


def test_a_value_error_in_a_plugin_is_logged_once_and_the_call_is_still_recorded(db_path, monkeypatch, caplog):
    use_plugin(monkeypatch, "handler", call=raising_on("call", ValueError("plugin broke")))
    with caplog.at_level(logging.WARNING, logger="tarn"):
        _, raws = record(db_path, handler, 1)
    recs = [decode(r) for r in raws]
    # The call's plugin record is missing (its plugin failed); the return's is there.
    assert [(r["type"], r.get("event")) for r in recs] == [
        ("frame", "call"), ("frame", "return"), ("seen_return", "return")]
    (warning,) = tarn_warnings(caplog)
    message = warning.getMessage()
    assert message.startswith("Tarn hit an unexpected exception in its native code.\n")
    assert "    co_filename: " + handler.__code__.co_filename + "\n" in message
    assert "    co_name: handler\n    event: call\n    frame locals: {'x': 1}\n" in message
    assert isinstance(warning.exc_info[1], ValueError)


def test_system_exit_from_a_plugin_at_a_call_reaches_the_program_and_nothing_of_that_frame_is_recorded(
        db_path, monkeypatch, caplog):
    seen = []

    def call(frame, event, arg, context):
        seen.append((event, frame.f_locals.get("x")))
        if event == "call" and frame.f_locals["x"] == 1:
            raise Stop()
        return True

    use_plugin(monkeypatch, "handler", call=call)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        companion, raws = record(db_path, calls_handler)
    recs = [decode(r) for r in raws]
    frames = [(r["event"], r["co_name"], r["locals"].get("x")) for r in recs if r["type"] == "frame"]
    # handler(1) raised at its call: no call record, and its return is dropped too.
    assert frames == [("call", "calls_handler", None), ("call", "handler", 2), ("return", "handler", 2),
                      ("return", "calls_handler", None)]
    assert ("return", 1) not in seen  # no plugin ran for the dropped return
    assert tarn_warnings(caplog) == []
    assert recs[1]["type"] == "seen_call"
    assert recs[2]["user_code_call_site"]["call_frame_id"] == recs[0]["frame_id"]


def returns_then_stops():
    try:
        handler(5)
    except Stop:
        return "stopped"


def test_system_exit_from_a_plugin_at_a_return_is_raised_after_the_return_is_recorded(db_path, monkeypatch):
    use_plugin(monkeypatch, "handler", call=raising_on("return", Stop()))
    _, raws = record(db_path, returns_then_stops)
    recs = [decode(r) for r in raws]
    assert [(r["type"], r.get("event"), r.get("co_name")) for r in recs] == [
        ("frame", "call", "returns_then_stops"), ("seen_call", "call", None), ("frame", "call", "handler"),
        ("frame", "return", "handler"), ("frame", "return", "returns_then_stops")]
    assert recs[-1]["arg"] == "stopped"


class HeldStop(BaseException):
    """Reaches the program, like SystemExit."""


def answers(x):
    return x + 1


def calls_answers(got):
    try:
        got.append(answers(1))
    except BaseException as e:
        got.append(type(e).__name__)


@pytest.mark.parametrize("second_plugin, logged", [
    (None, []),
    # A later plugin's error that stays inside is logged; the return is still recorded.
    (dict(call=raising_on("return", ValueError("second plugin"))), [ValueError]),
    # Storing the return fails into the program too (its "end_test" record saves the test's trace,
    # which raises): the held error outranks that one.
    (dict(call_type="start_test", return_type="end_test"), []),
])
def test_a_plugin_error_held_for_the_program_is_passed_on_whatever_else_the_return_met(
        db_path, monkeypatch, caplog, second_plugin, logged):
    def refuse(*args, **kwargs):
        raise Stop()

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", refuse)
    definitions = []
    for plugin in (dict(call=raising_on("return", HeldStop())), second_plugin):
        if plugin is not None:
            use_plugin(monkeypatch, "answers", **plugin)
            definitions += tarn.plugins.PLUGIN_DATA
    monkeypatch.setattr(tarn.plugins, "PLUGIN_DATA", definitions)
    got = []
    with caplog.at_level(logging.WARNING, logger="tarn"):
        _, raws = record(db_path, calls_answers, got, one_trace_per_test=True)
    assert got == ["HeldStop"]
    assert [type(w.exc_info[1]) for w in tarn_warnings(caplog)] == logged
    if second_plugin is None or "call" in second_plugin:
        assert [r["event"] for r in map(decode, raws) if r.get("co_name") == "answers"] == ["call", "return"]


class StopsOnRepr:
    def __repr__(self):
        raise Stop()


def takes(value):
    return 1


def calls_takes():
    try:
        takes(StopsOnRepr())
    except Stop:
        pass
    return handler(1)


def test_a_call_whose_record_fails_into_the_program_leaves_no_stack_entry(db_path):
    _, raws = record(db_path, calls_takes)
    recs = [decode(r) for r in raws]
    assert [(r["event"], r["co_name"]) for r in recs] == [
        ("call", "calls_takes"), ("call", "handler"), ("return", "handler"), ("return", "calls_takes")]
    assert recs[1]["user_code_call_site"]["call_frame_id"] == recs[0]["frame_id"]


def ticks():
    yield 1
    yield 2


def drives_ticks():
    return list(ticks())


def test_an_error_storing_a_yield_is_logged_not_raised(db_path, monkeypatch, caplog):
    # One trace per test: the "end_test" record of a yield saves the test's trace, and the
    # companion's database module raises an exception that would reach the program.
    use_plugin(monkeypatch, "ticks", call_type="start_test", return_type="end_test")

    def refuse(*args, **kwargs):
        raise Stop()

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", refuse)
    with caplog.at_level(logging.WARNING, logger="tarn"):
        companion, _ = record(db_path, drives_ticks, one_trace_per_test=True)
    warnings = tarn_warnings(caplog)
    assert len(warnings) == 3  # one per yield and one for the final return
    assert all("    co_name: ticks\n    event: return\n" in w.getMessage() for w in warnings)
    assert all(isinstance(w.exc_info[1], Stop) for w in warnings)


def test_an_internal_panic_is_reported_once_and_stops_every_thread(db_path, tt, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    companion = Companion(db_path, {"threading": True})
    ready = threading.Event()
    go_on = threading.Event()
    state = {}

    def worker():
        handler(1)  # recorded before the panic
        ready.set()
        go_on.wait()
        handler(2)  # its next event finds the profiler panicked
        state["profile"] = sys.getprofile()

    _tarn.register_profiler(companion)
    profiler = companion.rust_profiler
    thread = threading.Thread(target=worker)
    thread.start()
    ready.wait()
    tt.profiler_poison_frames_registry(profiler)
    assert handler(3) == 4  # the program goes on
    after = sys.getprofile()
    go_on.set()
    thread.join()
    assert after is None and state["profile"] is None
    assert profiler.panicked is True
    assert len(reports) == 1
    assert reports[0].object == "Tarn stopped tracing after an internal error"
    assert "frames registry mutex poisoned" in str(reports[0].exc_value)
    # A thread started now removes its Python-level hook at its first event.
    later = threading.Thread(target=lambda: state.update(later=sys.getprofile()))
    later.start()
    later.join()
    assert state["later"] is None
    raw = pathlib.Path(db_path).parent / "raw"
    assert profiler.save() is None
    assert not raw.exists() or list(raw.iterdir()) == []
    assert profiler.panicked is True
    with pytest.raises(RuntimeError, match="^Tarn stopped tracing after an internal error; no trace is available$"):
        profiler.build_trace()


def test_register_threading_profiler_after_a_panic_leaves_the_thread_without_a_profile_function(
        db_path, tt, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    companion = Companion(db_path)
    _tarn.register_profiler(companion)
    profiler = companion.rust_profiler
    tt.profiler_poison_frames_registry(profiler)
    handler(1)
    assert profiler.panicked is True
    sys.setprofile(lambda *a: None)
    profiler.register_threading_profiler(None, "call", None)
    assert sys.getprofile() is None


def measures(payload):
    return len(payload)


def test_a_storage_failure_is_told_once_and_the_program_goes_on(tmp_path, caplog):
    blocker = tmp_path / "blocker"
    blocker.write_text("")  # the database's directory is a file: no trace file can be made
    companion = Companion(str(blocker / "db.sqlite"))
    with caplog.at_level(logging.WARNING, logger="tarn"):
        _tarn.register_profiler(companion)
        for letter in "xyz":
            assert measures(letter * 600_000) == 600_000  # each record fills a chunk
        sys.setprofile(None)
    (warning,) = tarn_warnings(caplog)
    assert warning.getMessage().startswith(f"Failed to save trace {companion.trace_id} to file: OSError: ")
