import os
import subprocess
import sys

import pytest


def run_python(code, env=None, check=True):
    """Runs `code` in a fresh interpreter with this suite's path; returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def subpython():
    return run_python
