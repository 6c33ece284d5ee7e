"""The sanitizer run (TARN_SANITIZE=1 scripts/test) reports leaks and undefined behaviour, and
either fails the process that meets it."""

import os

import pytest

from conftest import run_python

pytestmark = pytest.mark.skipif(os.environ.get("TARN_SANITIZE") != "1", reason="only in the sanitizer run")


@pytest.mark.parametrize(
    "code, report",
    [
        ("tt.leak_memory(4096)", "ERROR: LeakSanitizer: detected memory leaks"),
        ("print(tt.overflow_int(1))", "runtime error: signed integer overflow"),
    ],
)
def test_a_fault_fails_the_process_with_its_report(code, report):
    proc = run_python("import _tarn_testing as tt\n" + code, check=False)
    assert proc.returncode != 0
    assert report in proc.stderr
    assert proc.stdout == ""


def test_a_clean_process_passes():
    proc = run_python("import _tarn_testing as tt\ntt.leak_memory(0)\nprint('ok')", check=False)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok\n", "")
