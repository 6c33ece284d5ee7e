"""What a recording's start costs in instructions, beyond the interpreter's own start.

    bench/start [--reps N] [--build DIR] [--python DIR]

Each case is a fresh process under callgrind (every thread, the whole process), paired with a
`python -c pass` run just before it; the figure is the median of the pairs' differences:
  native    `import tarn._tarn`
  import    `from tarn import monitoring`
  session   `from tarn import monitoring`, a start, one call of a Python function, a stop and its
            save into a new database in a fresh directory
Byte code is cached (PYTHONDONTWRITEBYTECODE is dropped; a warm-up run of each case writes the
companion's), as for a user's second run.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SESSION = """\
from tarn import monitoring

def one_call(x):
    return x + 1

monitor = monitoring.start("traces/tarn.db")
one_call(1)
monitoring.stop(monitor)
"""

CASES = {
    "native": ["-c", "import tarn._tarn"],
    "import": ["-c", "from tarn import monitoring"],
    "session": ["-c", SESSION],
}


def instructions(cmd: list[str], cwd: str, env: dict, out: str) -> int:
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], cwd=cwd, env=env,
                   check=True, capture_output=True)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"callgrind {' '.join(cmd)}: no totals")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--build", default=os.environ.get("TARN_BUILD_DIR", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--python", default=os.path.join(ROOT, "python"), help="the companion package's parent")
    parser.add_argument("--cases", default=",".join(CASES))
    options = parser.parse_args()
    cases = options.cases.split(",")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH")}
    env.update(PYTHONHASHSEED="0", PYTHONPATH=os.pathsep.join([os.path.abspath(options.python), os.path.abspath(options.build)]))
    base_cmd = [sys.executable, "-c", "pass"]
    extra: dict[str, list[int]] = {case: [] for case in cases}
    base: list[int] = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        for case in cases:  # warm-up: byte code written, page cache filled
            work = tempfile.mkdtemp(dir=tmp)
            os.mkdir(os.path.join(work, "traces"))
            subprocess.run([sys.executable, *CASES[case]], cwd=work, env=env, check=True)
        for _ in range(options.reps):
            for case in cases:
                work = tempfile.mkdtemp(dir=tmp)
                os.mkdir(os.path.join(work, "traces"))
                plain = instructions(base_cmd, work, env, out)
                base.append(plain)
                extra[case].append(instructions([sys.executable, *CASES[case]], work, env, out) - plain)
    print(f"{options.reps} pairs, instructions beyond `python -c pass` ({statistics.median(base) / 1e6:.1f} M), "
          f"module in {options.build}")
    for case in cases:
        runs = sorted(extra[case])
        print(f"  {case:<8} {statistics.median(runs) / 1e6:7.1f} M  ({runs[0] / 1e6:.1f}..{runs[-1] / 1e6:.1f})")


if __name__ == "__main__":
    main()
