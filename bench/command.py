"""What the recording command adds to a short program, once everything is built.

    $(scripts/bootstrap) bench/command.py [--reps N] [--script examples/orders.py]

Runs the script untraced (`python SCRIPT`), through `python -m tarn run SCRIPT` and through
`scripts/tarn run SCRIPT`, in fresh processes, in rotation, after one warm-up run of each (the first
`scripts/tarn` run may build). Each recorded run is paired with the untraced run just before it;
the medians of the wall times and of the paired differences are printed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=20)
    parser.add_argument("--script", default=str(ROOT / "examples" / "orders.py"))
    options = parser.parse_args()
    build = Path(os.environ.get("TARN_BUILD_DIR", ROOT / "build"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    module_env = dict(env, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(build)]))
    commands = {
        "python": ([sys.executable, options.script], env),
        "python -m tarn run": ([sys.executable, "-m", "tarn", "run", options.script], module_env),
        "scripts/tarn run": ([str(ROOT / "scripts" / "tarn"), "run", options.script], env),
    }
    times: dict[str, list[float]] = {name: [] for name in commands}
    with tempfile.TemporaryDirectory() as work:
        for name, (cmd, cmd_env) in commands.items():  # warm-up: builds, page cache, .pyc files
            subprocess.run(cmd, cwd=work, env=cmd_env, check=True, capture_output=True)
        for _ in range(options.reps):
            for name, (cmd, cmd_env) in commands.items():
                start = time.perf_counter()
                subprocess.run(cmd, cwd=work, env=cmd_env, check=True, capture_output=True)
                times[name].append(time.perf_counter() - start)
    base = times["python"]
    print(f"{options.reps} runs of {os.path.relpath(options.script, ROOT)}, wall time in ms")
    print(f"{'command':<22} {'median':>8} {'added (paired median)':>22} {'added (max)':>12}")
    for name, samples in times.items():
        added = [t - b for t, b in zip(samples, base)]
        print(f"{name:<22} {statistics.median(samples) * 1e3:8.0f} {statistics.median(added) * 1e3:22.0f} "
              f"{max(added) * 1e3:12.0f}")


if __name__ == "__main__":
    main()
