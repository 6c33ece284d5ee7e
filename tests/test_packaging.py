"""`pip install .` builds the module with scikit-build-core and installs a working package."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import exported_symbols

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.mark.skipif(os.environ.get("TARN_SANITIZE") == "1",
                    reason="builds an unsanitized release module; the ordinary run checks it")
def test_pip_install_builds_an_importable_package(tmp_path):
    target = tmp_path / "site"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_ROOT_USER_ACTION="ignore",
               CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 2))
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", "--target", str(target),
         "--config-settings=build-dir=" + str(tmp_path / "build"), str(ROOT)],
        check=True, env=env, capture_output=True, timeout=600,
    )
    installed = sorted(p.name for p in (target / "tarn").iterdir() if p.suffix in (".py", ".so"))
    assert "_tarn.cpython-315-x86_64-linux-gnu.so" in installed and "serialize.py" in installed
    env["PYTHONPATH"] = str(target)
    out = subprocess.run(
        [sys.executable, "-c", "import tarn._tarn as t; print(t.__file__); print(t._native_dump_msgpack([1]).hex())"],
        check=True, env=env, capture_output=True, text=True, cwd=tmp_path, timeout=60,
    ).stdout.split()
    assert out == [str(target / "tarn" / "_tarn.cpython-315-x86_64-linux-gnu.so"), "9101"]
    # The installed module exports its two entry points and nothing else.
    assert exported_symbols(out[0]) == ["PyInit__tarn", "PyModExport__tarn"]
