"""What a recording session imports: what its start and saves need, once, at the start (a forked
child saves without importing); never a module only some values need before the program has loaded
it, nor one whose facts are read cheaper where it reads them."""

import contextlib
import json
import os
import sqlite3
import sys
import textwrap
from decimal import Decimal

import pytest

import tarn._platform_info
from _encoding import decode, dump, oracle
from conftest import run_script
from tarn import serialize

PRELUDE = """
import json, os, sys
import msgpack
import tarn.db
from tarn import monitoring
from tarn.container import read_container
DB = os.path.join(TMP, "db.sqlite")
SKIPPED = ("decimal", "_decimal", "dis", "platform")

def loaded():
    return [name for name in SKIPPED if name in sys.modules]

def kept(data):
    '''The `value` local of every return of `keep`, an extension as [code, text] (a repr's or a
    decimal's; other payloads in hexadecimal).'''
    out = []
    for frames in read_container(data).thread_frames().values():
        for f in frames:
            r = msgpack.unpackb(f, raw=False, strict_map_key=False,
                                ext_hook=lambda code, data: [code, data.decode() if code in (0, 5) else data.hex()])
            if r.get("co_name") == "keep" and r["event"] == "return":
                out.append(r["locals"]["value"])
    return out

def keep(value):
    return None
"""


def run(tmp_path, body):
    return run_script(tmp_path, f"TMP = {str(tmp_path)!r}\n" + PRELUDE + textwrap.dedent(body))


def test_a_session_imports_neither_decimal_nor_dis_nor_platform(tmp_path):
    out = run(
        tmp_path,
        """
before = loaded()
monitor = monitoring.start(DB)
keep(1)
monitoring.stop(monitor)
print(json.dumps([before, loaded(), kept(tarn.db.load_trace(DB, monitor.trace_id))]))
""",
    )
    assert out == [[], [], [1]]


@pytest.mark.parametrize("module", ["decimal", "_decimal"])
def test_decimals_of_a_module_loaded_while_recording_are_recorded_as_decimals(tmp_path, module):
    out = run(
        tmp_path,
        f"""
monitor = monitoring.start(DB)
keep(object)
import {module} as d

class Sub(d.Decimal):
    pass

keep(d.Decimal("1.50"))
keep(Sub("-2"))
keep(d.Decimal("NaN"))
monitoring.stop(monitor)
print(json.dumps(kept(tarn.db.load_trace(DB, monitor.trace_id))))
""",
    )
    assert out == [[0, "<class 'object'>"], [5, "1.50"], [5, "-2"], [5, "NaN"]]


def test_a_child_forked_before_decimal_is_loaded_saves_without_importing(tmp_path):
    out = run(
        tmp_path,
        """
class NoImports:
    '''Refuses every import, remembering what was asked.'''
    asked = []
    def find_spec(self, name, path=None, target=None):
        self.asked.append(name)
        raise ImportError(f"no import of {name} here")

monitor = monitoring.start(DB)
keep(3)
pid = os.fork()
if pid == 0:
    sys.meta_path.insert(0, NoImports())
    code = 1
    try:
        keep(4)
        monitor.save()
        code = 0 if not NoImports.asked and not loaded() else 3
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
monitoring.stop(monitor)
print(json.dumps(os.waitstatus_to_exitcode(status)))
""",
    )
    assert out == 0


def test_a_decimal_reaching_the_unchecked_rule_has_its_class_looked_up(monkeypatch):
    # As while the program is loading `decimal`: the class is asked for, and kept from then on.
    monkeypatch.setattr(serialize, "Decimal", None)
    monkeypatch.setattr(serialize, "_Decimal_checked", False)
    assert decode(dump(Decimal("1.5"))).code == 5
    assert serialize.Decimal is Decimal and serialize._Decimal_checked is True
    monkeypatch.setattr(serialize, "Decimal", None)
    monkeypatch.setattr(serialize, "_Decimal_checked", False)
    assert oracle(Decimal("1.5")) == dump(Decimal("1.5"))


def test_no_value_is_a_decimal_while_none_is_known(monkeypatch):
    class Plain:
        pass

    monkeypatch.setattr(serialize, "Decimal", None)
    assert decode(dump(Decimal("1.5"))).code == 0
    assert decode(dump(Plain())).code == 0
    assert oracle(Decimal("1.5")) == dump(Decimal("1.5"))


def test_platform_facts_are_what_platform_answers():
    import platform

    if sys.platform == "linux":
        assert tarn._platform_info._DIRECT  # read without `platform`
    assert tarn._platform_info.environment() == {
        "python_version": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "platform": sys.platform,
        "machine": platform.machine(),
        "system": platform.system(),
        "release": platform.release(),
        "pid": str(os.getpid()),
    }


# What only a save, a warning, the clean-up of leftovers or the run command needs.
NOT_AT_IMPORT = ("pkgutil", "contextlib", "logging", "traceback", "sqlite3", "dataclasses", "pathlib", "ctypes",
                 "hashlib", "urllib.parse", "tarn.db", "tarn.leftovers", "tarn.container")


def test_importing_monitoring_imports_nothing_only_a_save_or_a_warning_needs(subpython):
    out = subpython(
        f"""
        import json, sys
        from tarn import monitoring
        print(json.dumps([name for name in {NOT_AT_IMPORT!r} if name in sys.modules]))
        """
    ).stdout
    assert json.loads(out) == []


NO_IMPORTS = """
class NoImports:
    '''Refuses every import, remembering what was asked.'''
    asked = []
    def find_spec(self, name, path=None, target=None):
        self.asked.append(name)
        raise ImportError(f"no import of {name} here")
"""

SAVE_WITHOUT_IMPORTS = """
import atexit, json, os, signal, sys
from tarn import monitoring
""" + NO_IMPORTS + """
def keep(value):
    return None

DB = os.path.join(TMP, "db.sqlite")
monitor = monitoring.start(DB)
keep(1)
"""

# How each case ends its session: the lines after the start, run with imports refused; each prints
# what it asked to import and the trace id that `tarn.db` then finds stored.
SAVE_ENDINGS = {
    "a forked child": """
pid = os.fork()
if pid == 0:
    sys.meta_path.insert(0, NoImports())
    code = 1
    try:
        keep(2)
        monitor.save()
        import tarn.db
        tarn.db._warn("a warning in the child")  # told without importing logging
        code = 0 if not NoImports.asked else 3
    finally:
        os._exit(code)
_, status = os.waitpid(pid, 0)
monitoring.stop(monitor, save=False)
print(json.dumps([os.waitstatus_to_exitcode(status), monitor.trace_id]))
""",
    "a signal handler": """
def on_signal(signum, frame):
    sys.meta_path.insert(0, NoImports())
    monitoring.stop(monitor)
    sys.meta_path.pop(0)
signal.signal(signal.SIGUSR1, on_signal)
signal.raise_signal(signal.SIGUSR1)
print(json.dumps([NoImports.asked, monitor.trace_id]))
""",
    "an atexit hook": """
def at_exit():
    sys.meta_path.insert(0, NoImports())
    monitoring.stop(monitor)
    sys.meta_path.pop(0)
    print(json.dumps([NoImports.asked, monitor.trace_id]))
atexit.register(at_exit)
""",
}


@pytest.mark.parametrize("ending", SAVE_ENDINGS)
def test_a_save_imports_nothing_when_a_session_ends_in(tmp_path, ending):
    asked, _ = run_script(tmp_path, f"TMP = {str(tmp_path)!r}\n" + SAVE_WITHOUT_IMPORTS + SAVE_ENDINGS[ending])
    assert asked == (0 if ending == "a forked child" else [])  # a child's exit status: 0, nothing asked
    with contextlib.closing(sqlite3.connect(tmp_path / "db.sqlite")) as conn:
        assert conn.execute("SELECT count(*) FROM trace_files").fetchone() == (1,)


# What a session (its start, a call, its stop and save) leaves out: what only a warning told through
# `logging`, the run command or a reader needs.
NOT_IN_A_SESSION = ("logging", "traceback", "dataclasses", "ctypes", "re", "hashlib", "urllib.parse", "pkgutil")


def test_a_session_loads_nothing_only_a_warning_or_a_reader_needs(tmp_path, subpython):
    out = subpython(
        f"""
        import json, sys
        before = set(sys.modules)
        from tarn import monitoring

        def one_call(x):
            return x + 1

        monitor = monitoring.start({str(tmp_path / "db.sqlite")!r})
        one_call(1)
        monitoring.stop(monitor)
        print(json.dumps([name for name in {NOT_IN_A_SESSION!r} if name in sys.modules and name not in before]))
        """
    ).stdout
    assert json.loads(out) == []


WARNING_WITHOUT_LOGGING = """
import json, sqlite3, sys
import tarn._tarn as native
""" + NO_IMPORTS + """
def fail():
    raise sqlite3.OperationalError("database is locked")

try:
    fail()
except sqlite3.OperationalError as exc:
    error = exc
sys.meta_path.insert(0, NoImports())
native._warn("could not store trace %s", "trc_1", error=error)
native._warn("plain %d%%", 5)
sys.meta_path.pop(0)
print("--", file=sys.stderr)
import logging
logging.getLogger("tarn").warning("could not store trace %s", "trc_1", exc_info=error)
print("--", file=sys.stderr)
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.getMessage(), record.exc_info[1] is error])
logging.getLogger("tarn").addHandler(Keep())
native._warn("could not store trace %s", "trc_2", error=error)
print(json.dumps([NoImports.asked, records]))
"""


def test_a_warning_is_written_as_logging_writes_it_until_the_program_loads_logging(subpython):
    proc = subpython(WARNING_WITHOUT_LOGGING)
    ours, logging_own, after = proc.stderr.split("--\n")
    assert json.loads(proc.stdout) == [[], [["could not store trace trc_2", True]]]
    assert after == ""  # the program's own handler, not stderr, once logging is loaded
    lines = ours.splitlines()
    assert lines[:2] == ["could not store trace trc_1", "Traceback (most recent call last):"]
    assert 'in fail' in ours and lines[-2:] == ["sqlite3.OperationalError: database is locked", "plain 5%"]
    # The same first and last lines as logging's own last resort writes.
    theirs = logging_own.splitlines()
    assert theirs[:2] == lines[:2] and theirs[-1] == lines[-2]


def test_a_rename_never_replaces_a_file(tmp_path):
    import tarn._tarn as native

    source, target = tmp_path / "a", tmp_path / "b"
    source.write_text("a")
    target.write_text("b")
    with pytest.raises(FileExistsError) as caught:
        native._rename_no_replace(source, target)
    assert (caught.value.filename, caught.value.filename2) == (str(source), str(target))
    assert (source.read_text(), target.read_text()) == ("a", "b")
    target.unlink()
    native._rename_no_replace(source, str(target))
    assert not source.exists() and target.read_text() == "a"
    with pytest.raises(FileNotFoundError):
        native._rename_no_replace(source, tmp_path / "c")
