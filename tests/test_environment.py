"""Tarn's environment variables: one reader in the module reads them all, and a variable set to a
value the module does not take is named once in a warning on the "tarn" logger (its meaning stays
as it was; the tests of each switch show that)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
READER = ROOT / "src" / "process" / "environment.cpp"

# Each variable: a value the module takes, and one it does not (None: any value is taken).
CASES = {
    "TARN_CONSTRUCTION_CHECK": ("0", "false"),
    "TARN_CONSTRUCTION_NATIVE": ("1", "00"),
    "TARN_DIRECT_IO": ("0", "off"),
    "TARN_REUSE_SAVE_WORKERS": ("1", "no"),
    "TARN_RELEASE_CACHED_LINES": ("1", "2"),
    "TARN_INTERP_LAYOUT": ("public", "private"),
    "TARN_REPR_REUSE": ("0", "false"),
    "TARN_REPR_REUSE_VERIFY": ("1", "yes"),
    "TARN_REPR_REUSE_STATS": ("0", b"\xff"),
    "TARN_REPR_REUSE_VERIFY_LOG": ("/nonexistent/verify.log", None),
}

# Imports the module twice (each import runs its execution step), then lets logging report.
IMPORT_TWICE = """
import sys
import tarn._tarn
del sys.modules["tarn._tarn"]
import tarn._tarn
print("imported")
"""


def import_with(variables):
    env = {k.encode(): v.encode() for k, v in os.environ.items() if not k.startswith("TARN_")}
    env[b"PYTHONPATH"] = os.pathsep.join(sys.path).encode()
    for name, value in variables.items():
        env[name.encode()] = value if isinstance(value, bytes) else value.encode()
    proc = subprocess.run([sys.executable, "-c", IMPORT_TWICE], env=env, capture_output=True, text=True,
                          errors="backslashreplace", timeout=120)
    assert proc.returncode == 0 and proc.stdout == "imported\n", proc.stderr
    return proc.stderr.splitlines()


def test_every_variable_the_module_reads_is_read_by_the_one_reader():
    read = re.findall(r'\{"(TARN_\w+)"', READER.read_text())
    assert sorted(read) == sorted(CASES)
    # No other source reads the environment; the stand-in reads none of Tarn's variables.
    others = [p for p in (ROOT / "src").rglob("*.[ch]pp") if p != READER]
    assert [str(p) for p in others if re.search(r"\bgetenv\b|\bsecure_getenv\b|\benviron\b", p.read_text())] == []
    stand_in = (ROOT / "python" / "tarn").rglob("*.py")
    assert [str(p) for p in stand_in if re.search(r"\bTARN_|\bgetenv\b|\benviron\b", p.read_text())] == []


def test_values_the_module_takes_or_empty_ones_warn_of_nothing():
    assert import_with({name: taken for name, (taken, _) in CASES.items()}) == []
    assert import_with({name: "" for name in CASES}) == []


def test_each_value_the_module_does_not_take_is_named_once():
    lines = import_with({name: other for name, (_, other) in CASES.items() if other is not None})
    named = sorted(re.match(r"(TARN_\w+)=", line).group(1) for line in lines)
    assert named == sorted(name for name, (_, other) in CASES.items() if other is not None)
    assert 'TARN_REUSE_SAVE_WORKERS="no" is not a value Tarn takes ("0" or "1"): another value leaves reuse on' in lines
    assert ('TARN_REPR_REUSE_STATS="\\xff" is not a value Tarn takes ("0" or "1"): another value turns them on, '
            'unless it is not UTF-8') in lines
    assert ('TARN_INTERP_LAYOUT="private" is not a value Tarn takes ("public"): another value leaves the choice to '
            'the check at import') in lines


@pytest.mark.parametrize("value", ["no", "false"])
def test_a_warning_goes_to_the_tarn_logger(value, subpython):
    out = subpython("""
        import logging
        seen = []
        class Keep(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger("tarn").addHandler(Keep())
        import tarn._tarn
        print(seen)
    """, env={"TARN_REUSE_SAVE_WORKERS": value}).stdout
    text = f'TARN_REUSE_SAVE_WORKERS="{value}" is not a value Tarn takes ("0" or "1"): another value leaves reuse on'
    assert out == f"{[('tarn', 'WARNING', text)]}\n"
