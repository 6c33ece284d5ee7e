"""One trace per test under pytest: `python -m pytest -p tarn.pytest_plugin [--tarn-dir DIR]`.

The session is recorded on the interpreter's monitoring events with one trace per test: each
test's call (pytest's `pytest_runtest_call` hook) is saved as a trace of its own when it returns,
named "Class.test_name" (or the test's name alone), in DIR/db.sqlite3 and DIR/raw/ (default:
.tarn in the working directory). What runs between tests is not kept.
"""

from __future__ import annotations

import os

from tarn import monitoring, plugins

_monitor = None
_plugin_data = None  # what the session's start found in tarn.plugins.PLUGIN_DATA, put back at its end


def pytest_addoption(parser):
    parser.addoption("--tarn-dir", default=".tarn", help="where tarn keeps the traces of the tests (default: .tarn)")


def pytest_sessionstart(session):
    global _monitor, _plugin_data
    # Where the session began: a test that changes directory (monkeypatch.chdir) is saved at its end,
    # before the change is undone, and would put its trace beside its own working directory.
    directory = os.path.abspath(session.config.getoption("--tarn-dir"))
    os.makedirs(directory, exist_ok=True)
    previous = _plugin_data = plugins.PLUGIN_DATA

    def plugin_data(config):
        own = previous(config) if callable(previous) else previous
        return [*own, plugins.test_boundary_plugin()]

    plugins.PLUGIN_DATA = plugin_data
    try:
        _monitor = monitoring.start(os.path.join(directory, "db.sqlite3"), {}, source="pytest",
                                    one_trace_per_test=True)
    except BaseException:
        _restore_plugin_data()
        raise


def _restore_plugin_data():
    # A later session in this process (pytest run again in one interpreter) adds the test boundaries
    # once more to what it finds: left in place, each test would end twice and store a second part.
    global _plugin_data
    if _plugin_data is not None:
        plugins.PLUGIN_DATA = _plugin_data
        _plugin_data = None


def pytest_sessionfinish(session):
    global _monitor
    try:
        if _monitor is not None:
            # Every test's trace was saved when the test returned.
            monitoring.stop(_monitor, save=False)
            _monitor = None
    finally:
        _restore_plugin_data()
