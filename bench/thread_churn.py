"""Memory over thread churn: many short recorded threads, one after another, on each front end.

Two cases, each measured in a fresh process per front end (and unrecorded, `none`, for reference):

- `unsaved`: 10,000 short threads and no save; the live heap (glibc's in-use bytes, mapped chunks
  included) after them against before them. Limit: less than 8 MiB of growth, i.e. what an ended
  thread leaves is freed or handed on when it ends, not kept until a save.
- `saved`: 100,000 short threads with a save after every 5,000; the resident set at the end
  against after the first 5,000 (taken after `malloc_trim(0)`, so that free pages the allocator
  holds at that moment do not hide growth), and what `malloc_trim(0)` gives back at the end (heap
  fragmentation). Limit: within 32 MiB.

Each thread calls one recorded function `--calls` times with a string of `--value-bytes` bytes.

    PYTHONPATH=python:build ~/.cache/tarn/sysroot-py315/usr/bin/python3.15 bench/thread_churn.py \
        [--cases unsaved,saved] [--front-ends none,monitor,profiler] [--threads N] [--save-every N] [--json]

Exit status 0 when every recorded case is within its limit.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

DEFAULTS = {"unsaved": {"threads": 10_000, "save_every": 0, "limit_mib": 8},
            "saved": {"threads": 100_000, "save_every": 5_000, "limit_mib": 32}}


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = MallInfo2


def live_heap() -> int:
    """Bytes the C allocator has handed out and not taken back, mapped chunks included."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leaf(value):
    return len(value)


def worker(front_end: str, case: str, threads: int, save_every: int, calls: int, value_bytes: int) -> dict:
    value = "v" * value_bytes

    def short_life():
        for _ in range(calls):
            leaf(value)

    def churn(n):
        for _ in range(n):
            t = threading.Thread(target=short_life)
            t.start()
            t.join()

    recorder = directory = None
    if front_end != "none":
        from tarn import monitoring, profiler

        driver = monitoring if front_end == "monitor" else profiler
        directory = tempfile.mkdtemp(prefix="tarn-churn-")
        recorder = driver.start(os.path.join(directory, "db.sqlite"), {"threading": True})
    started = time.monotonic()
    out = {}
    if case == "unsaved":
        churn(min(100, threads))  # warm-up: caches, the allocator's per-thread arenas
        before = live_heap()
        churn(threads)
        out["growth_mib"] = (live_heap() - before) / 2**20
    else:
        churn(save_every)
        if recorder is not None:
            recorder.save()
        # The baseline without the free pages the allocator happens to hold at that moment: what
        # comes later is measured against what the first threads really left.
        _libc.malloc_trim(0)
        first = resident()
        for _ in range(threads // save_every - 1):
            churn(save_every)
            if recorder is not None:
                recorder.save()
        out["growth_mib"] = (resident() - first) / 2**20
        _libc.malloc_trim(0)
        out["after_trim_mib"] = (resident() - first) / 2**20
    out["seconds"] = round(time.monotonic() - started, 2)
    if directory is not None:
        shutil.rmtree(directory, ignore_errors=True)
    return out


def measure(front_end, case, threads, save_every, calls, value_bytes, timeout) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", front_end, case, str(threads), str(save_every),
           str(calls), str(value_bytes)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        return {"error": f"exit status {proc.returncode}: {proc.stderr[-2000:]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="unsaved,saved")
    parser.add_argument("--front-ends", default="none,monitor,profiler")
    parser.add_argument("--threads", type=int, help="threads per case (default: 10,000 unsaved, 100,000 saved)")
    parser.add_argument("--save-every", type=int, help="threads between saves in the saved case (default 5,000)")
    parser.add_argument("--limit-mib", type=float, help="growth limit (default: 8 unsaved, 32 saved)")
    parser.add_argument("--calls", type=int, default=1, help="recorded calls per thread")
    parser.add_argument("--value-bytes", type=int, default=8, help="size of the string each call gets")
    parser.add_argument("--timeout", type=float, default=3600)
    parser.add_argument("--json", action="store_true", help="one JSON line per measurement")
    parser.add_argument("--worker", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        front_end, case, threads, save_every, calls, value_bytes = args.worker
        print(json.dumps(worker(front_end, case, int(threads), int(save_every), int(calls), int(value_bytes))))
        return 0
    over = 0
    if not args.json:
        print(f"{'case':8} {'front end':9} {'threads':>8} {'growth MiB':>11} {'limit':>6} {'trimmed':>8} {'seconds':>8}")
    for case in args.cases.split(","):
        defaults = DEFAULTS[case]
        threads = args.threads or defaults["threads"]
        save_every = (args.save_every or defaults["save_every"]) if case == "saved" else 0
        limit = args.limit_mib if args.limit_mib is not None else defaults["limit_mib"]
        for front_end in args.front_ends.split(","):
            result = measure(front_end, case, threads, save_every, args.calls, args.value_bytes, args.timeout)
            ok = "error" not in result and (front_end == "none" or result["growth_mib"] < limit)
            over += not ok
            result.update(case=case, front_end=front_end, threads=threads, save_every=save_every, limit_mib=limit, ok=ok)
            if args.json:
                print(json.dumps(result), flush=True)
            elif "error" in result:
                print(f"{case:8} {front_end:9} {threads:>8} {result['error']}", flush=True)
            else:
                trimmed = f"{result['after_trim_mib']:8.1f}" if "after_trim_mib" in result else f"{'':8}"
                flag = "" if ok else "  over the limit"
                print(f"{case:8} {front_end:9} {threads:>8} {result['growth_mib']:11.1f} {limit:6.0f} {trimmed} "
                      f"{result['seconds']:8.1f}{flag}", flush=True)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
