import logging
import subprocess
import sys
import textwrap

import pytest

import _tarn_testing as t


def _panic_type():
    try:
        t.raise_panic("probe")
    except BaseException as e:  # the core's panic exception derives from BaseException only
        return type(e)


PanicException = _panic_type()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen


@pytest.fixture
def tarn_logger():
    logger = logging.getLogger("tarn")
    saved = logger.__dict__.get("warning")
    yield logger
    if saved is None:
        logger.__dict__.pop("warning", None)
    else:
        logger.warning = saved


def test_log_warning_reaches_the_tarn_logger(caplog):
    error = ValueError("boom")
    with caplog.at_level(logging.WARNING, logger="tarn"):
        t.log_warning(("lost %d events", 3), error)
    [record] = caplog.records
    assert record.name == "tarn"
    assert record.getMessage() == "lost 3 events"
    assert record.exc_info[1] is error


@pytest.mark.parametrize(
    "args, label",
    [
        (("a\nsecond line",), "Tarn: a"),
        (("first\r\nsecond",), "Tarn: first"),
        ((b"not text",), "Tarn: tarn"),
        (("",), "Tarn: tarn"),
        ((), "Tarn: tarn"),
    ],
)
def test_a_failing_logger_gives_two_unraisable_reports(tarn_logger, unraisable, args, label):
    failure = ValueError("logger broke")

    def broken(*a, **k):
        raise failure

    tarn_logger.warning = broken
    attached = KeyError("attached")
    t.log_warning(args, attached)
    assert unraisable == [(attached, label), (failure, label)]


def test_a_failing_logger_without_an_error_reports_once(tarn_logger, unraisable):
    tarn_logger.warning = lambda *a, **k: 1 / 0
    t.log_warning(("x",))
    [(exc, label)] = unraisable
    assert isinstance(exc, ZeroDivisionError) and label == "Tarn: x"


def test_log_warning_keeps_the_callers_pending_error_untouched(tarn_logger, unraisable):
    tarn_logger.warning = lambda *a, **k: None
    t.log_warning(("x",), None)
    assert unraisable == []


def test_recursion_error_while_logging_writes_one_line_per_process():
    script = textwrap.dedent(
        """
        import logging, sys
        import _tarn_testing as t
        def hook(u):
            print("unraisable", u.exc_value, file=sys.stdout)
        sys.unraisablehook = hook
        def broken(*a, **k):
            raise RecursionError("deep")
        logging.getLogger("tarn").warning = broken
        t.log_warning(("one",), ValueError("a"))
        t.log_warning(("two",), None)
        print("done")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
    line = (
        "Tarn: an internal error could not be logged because the stack is nearly exhausted; "
        "further such errors are not reported.\n"
    )
    assert out.stderr.count(line) == 1
    assert out.stderr.replace(line, "").strip() == ""


@pytest.mark.parametrize(
    "error, reaches",
    [
        (ValueError("x"), False),
        (RecursionError(), False),
        (PanicException("p"), False),
        (KeyboardInterrupt(), True),
        (SystemExit(1), True),
        (GeneratorExit(), True),
    ],
)
def test_which_errors_reach_the_program(error, reaches):
    assert t.reaches_program(error) is reaches


@pytest.mark.parametrize("payload, message", [("frame store lost", "frame store lost"), (None, "unknown panic")])
def test_panic_reports_go_through_the_unraisable_hook(unraisable, payload, message):
    t.report_panic(payload)
    [(exc, obj)] = unraisable
    assert type(exc) is PanicException
    assert str(exc) == message
    assert obj == "Tarn stopped tracing after an internal error"


def test_stopped_after_panic_error():
    with pytest.raises(RuntimeError, match=r"^Tarn stopped tracing after an internal error; no trace is available$"):
        t.stopped_after_panic_error()


def test_skipped_events_warn_only_for_an_empty_trace(caplog):
    with caplog.at_level(logging.WARNING, logger="tarn"):
        assert t.stack_skips_save("trc_1", 3, False)[0] == 0
        assert caplog.records == []
        count, last = t.stack_skips_save("trc_2", 3, True, 300 * 1024)
    assert count == 0
    [record] = caplog.records
    message = record.getMessage()
    assert message.startswith(
        f"Tarn recorded no frames in trace trc_2: it skipped 3 events as too close to the end of the C stack "
        f"({last // 1024} KiB left where it keeps 256 KiB in reserve). A thread needs a stack of more than twice"
    )
    assert message.endswith("please report it with your platform and Python version.")


def test_skipped_events_on_a_short_stack_go_to_standard_error():
    script = textwrap.dedent(
        """
        import logging
        import _tarn_testing as t
        logging.getLogger("tarn").warning = lambda *a, **k: print("logged")
        t.stack_skips_save("trc_x", 2, True, 100 * 1024)
        t.stack_skips_save("trc_y", 0, True, 100 * 1024)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    assert out.stderr.startswith("Tarn recorded no frames in trace trc_x: it skipped 2 events")
    assert out.stderr.count("\n") == 1
