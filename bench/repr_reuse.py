"""Repr-reuse benchmark.

1. Per repr: a dataclass of five fields, its interpreter repr against a cache hit through a
   front end's repr-reuse handle (both one native call from Python), and the guard check of a hit as
   statistics mode times it against the repr time the hit saved.
   With --callgrind, the same two calls counted in instructions under callgrind instead (load
   independent): each loop is run at two lengths in fresh processes and the difference taken, so
   start-up and the loop's own cost drop out; and what loading the classifier costs the process
   (once, at the first classification it needs; the timed runs below load it before they start).
2. Whole run: the order-book workload (`repr_workload.py`) recorded by the monitoring front end, with
   repr reuse on and off (`TARN_REPR_REUSE=0`), in paired runs of fresh processes; printed are
   the median time ratio (off / on), the hit rate and the time per repr avoided.
3. With --parser: the parser-like workload (`repr_parser.py`): time per statement with reuse on
   and off (paired runs of fresh processes, the median ratio), instructions per statement
   (callgrind slope), the hit rate, and a run in verify mode with its checks and mismatches.
4. With --rows: the cost table (`repr_rows.py`): per row, instructions per recorded call with reuse
   on and off (callgrind, the slope between two lengths in fresh processes) and the median time
   ratio on / off of paired runs of fresh processes, with the hit rate and the hits per entry.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit


def per_repr() -> dict:
    import _tarn_testing
    from repr_workload import Point
    from tarn import _tarn

    point = Point(1200, -7, "north-east", 0.25, "surveyor")
    handle = _tarn_testing.ReprReuseHandle()
    for _ in range(6):
        assert handle.repr(point) == repr(point)
    number = 200_000

    def best(call):
        return min(timeit.repeat(call, number=number, repeat=9)) / number * 1e9

    empty = best(lambda: None)
    real = best(lambda: repr(point)) - empty
    hit = best(lambda: handle.repr(point)) - empty
    _tarn._repr_reuse_configure(stats=True)
    _tarn._repr_reuse_stats(reset=True)
    for _ in range(number):
        handle.repr(point)
    stats = _tarn._repr_reuse_stats(reset=True)
    return {"real_ns": real, "hit_ns": hit, "hit_ratio": hit / real,
            "validate_ns": stats["hit_validate_ns"] / stats["hits"], "saved_ns": stats["avoided_ns"] / stats["hits"],
            "guards": len(handle.record(point)["guards"])}


def point_loop(kind: str, number: int) -> None:
    """`number` calls of one kind ("repr", "hit" or "none") on a dataclass of five fields."""
    import _tarn_testing
    from repr_workload import Point

    point = Point(1200, -7, "north-east", 0.25, "surveyor")
    handle = _tarn_testing.ReprReuseHandle()
    for _ in range(6):
        assert handle.repr(point) == repr(point)
    call = {"repr": repr, "hit": handle.repr, "none": lambda obj: None}[kind]
    for _ in range(number):
        call(point)


def instructions(kind: str, number: int) -> int:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("--callgrind needs valgrind")
    proc = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
                           "--loop", kind, str(number)], capture_output=True, text=True, check=True)
    return int(re.search(r"refs:\s+([\d,]+)", proc.stderr).group(1).replace(",", ""))


def classifier_load_instructions() -> int:
    """Instructions the classifier's load adds to a process (its byte code cached): `import
    tarn._tarn` and the test extension, with and without loading it."""
    base = "import tarn._tarn, _tarn_testing"
    counts = []
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(reuse_env(True), PYTHONPYCACHEPREFIX=os.path.join(tmp, "pycache"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        for program in (base, base + "; _tarn_testing.repr_classifier(True)"):
            subprocess.run([sys.executable, "-c", program], env=env, check=True)  # fills the cache
            proc = subprocess.run([shutil.which("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                   sys.executable, "-c", program], env=env, capture_output=True, text=True, check=True)
            counts.append(int(re.search(r"refs:\s+([\d,]+)", proc.stderr).group(1).replace(",", "")))
    return counts[1] - counts[0]


def per_repr_instructions(number: int = 50_000) -> dict:
    per_call = {kind: (instructions(kind, 3 * number) - instructions(kind, number)) / (2 * number)
                for kind in ("none", "repr", "hit")}
    real = per_call["repr"] - per_call["none"]
    hit = per_call["hit"] - per_call["none"]
    return {"real": real, "hit": hit, "ratio": hit / real}


def load_classifier() -> None:
    """Loads the companion's classifier now, as the first classification a process needs would:
    timed runs leave that one-off cost out, as they leave out the import (`--callgrind` counts it)."""
    import _tarn_testing

    _tarn_testing.repr_classifier(True)


def child(orders: int, rounds: int) -> dict:
    from repr_workload import make_orders, run
    from tarn import _tarn, monitoring

    book = make_orders(orders)
    load_classifier()
    with tempfile.TemporaryDirectory() as tmp:
        monitor = monitoring.start(os.path.join(tmp, "db.sqlite3"), {})
        start = time.perf_counter()
        run(book, rounds)
        seconds = time.perf_counter() - start
        monitoring.stop(monitor, save=False)
    stats = _tarn._repr_reuse_stats()
    return {"seconds": seconds, **{k: stats[k] for k in ("python_reprs", "hits", "avoided_ns", "hit_validate_ns",
                                                         "record_ns", "miss_repr_ns", "uncert_repr_ns", "enabled",
                                                         "verify_checks", "verify_mismatches")}}


def row_child(name: str, calls: int) -> dict:
    from repr_rows import ROWS
    from tarn import _tarn, monitoring, profiler

    load_classifier()
    # The front end that records the row: TARN_BENCH_FRONT_END=profiler for the profile hook.
    front_end = profiler if os.environ.get("TARN_BENCH_FRONT_END") == "profiler" else monitoring
    with tempfile.TemporaryDirectory() as tmp:
        recorder = front_end.start(os.path.join(tmp, "db.sqlite3"), {})
        before = resource.getrusage(resource.RUSAGE_SELF)
        main_before = resource.getrusage(resource.RUSAGE_THREAD)
        start = time.perf_counter()
        ROWS[name](calls)
        seconds = time.perf_counter() - start
        main_after = resource.getrusage(resource.RUSAGE_THREAD)
        after = resource.getrusage(resource.RUSAGE_SELF)
        front_end.stop(recorder, save=False)
    stats = _tarn._repr_reuse_stats()
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    main_cpu = (main_after.ru_utime + main_after.ru_stime) - (main_before.ru_utime + main_before.ru_stime)
    return {"seconds": seconds, "cpu": cpu, "main_cpu": main_cpu, "faults": after.ru_minflt - before.ru_minflt,
            **{k: stats[k] for k in ("python_reprs", "hits", "inserted", "enabled",
                                                         "verify_checks", "verify_mismatches")}}


def verify_all(calls: int, statements: int) -> None:
    """Every workload once in verify mode: every hit is compared with the real repr."""
    from repr_rows import ROWS

    for name in ROWS:
        env = reuse_env(True)
        env["TARN_REPR_REUSE_VERIFY"] = "1"
        proc = subprocess.run([sys.executable, __file__, "--row", name, str(calls)], env=env, capture_output=True,
                              text=True, check=True)
        out = json.loads(proc.stdout)
        print(f"{name}: {out['verify_checks']} hits checked, {out['verify_mismatches']} mismatches")
    env = reuse_env(True)
    env["TARN_REPR_REUSE_VERIFY"] = "1"
    proc = subprocess.run([sys.executable, __file__, "--child", "200", "20"], env=env, capture_output=True, text=True,
                          check=True)
    out = json.loads(proc.stdout)
    print(f"order book: {out['verify_checks']} hits checked, {out['verify_mismatches']} mismatches")
    parsed = run_parser(statements, True, verify=True)
    print(f"parser: {parsed['verify_checks']} hits checked, {parsed['verify_mismatches']} mismatches")


def parser_child(statements: int) -> dict:
    from repr_parser import run
    from tarn import _tarn, monitoring

    load_classifier()
    with tempfile.TemporaryDirectory() as tmp:
        monitor = monitoring.start(os.path.join(tmp, "db.sqlite3"), {})
        start = time.perf_counter()
        run(statements)
        seconds = time.perf_counter() - start
        monitoring.stop(monitor, save=False)
    stats = _tarn._repr_reuse_stats()
    return {"seconds": seconds, **{k: stats[k] for k in ("python_reprs", "hits", "inserted", "verify_checks",
                                                         "verify_mismatches", "enabled")}}


def run_parser(statements: int, reuse: bool, verify: bool = False, callgrind: bool = False):
    env = reuse_env(reuse)
    if verify:
        env["TARN_REPR_REUSE_VERIFY"] = "1"
    command = [sys.executable, __file__, "--parser-child", str(statements)]
    if callgrind:
        command = [shutil.which("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command
    proc = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    if callgrind:
        return int(re.search(r"refs:\s+([\d,]+)", proc.stderr).group(1).replace(",", ""))
    return json.loads(proc.stdout)


def parser_report(reps: int, statements: int) -> None:
    ratios, offs, ons = [], [], []
    for _ in range(reps):
        off = run_parser(statements, False)
        on = run_parser(statements, True)
        assert on["enabled"] and not off["enabled"]
        offs.append(off["seconds"] / statements * 1e6)
        ons.append(on["seconds"] / statements * 1e6)
        ratios.append(off["seconds"] / on["seconds"])
    small, large = 20, 60
    per_statement = {reuse: (run_parser(large, reuse, callgrind=True) - run_parser(small, reuse, callgrind=True))
                     / (large - small) for reuse in (True, False)}
    verified = run_parser(statements, True, verify=True)
    print(f"parser ({statements} statements, {on['python_reprs'] // statements} token reprs each, "
          f"hits {on['hits'] / max(on['python_reprs'], 1):.1%}): per statement reuse off "
          f"{statistics.median(offs):.0f} us, on {statistics.median(ons):.0f} us, ratio off/on "
          f"{statistics.median(ratios):.2f}x (runs {', '.join(f'{r:.2f}' for r in ratios)})")
    print(f"  instructions per statement: off {per_statement[False]:,.0f}, on {per_statement[True]:,.0f}, "
          f"ratio {per_statement[False] / per_statement[True]:.2f}x")
    print(f"  verify mode: {verified['verify_checks']} hits checked, {verified['verify_mismatches']} mismatches")


def reuse_env(reuse: bool) -> dict:
    env = dict(os.environ)
    env.setdefault("PYTHONHASHSEED", "0")  # the same tables in every run: instruction counts repeat
    if reuse:
        env.pop("TARN_REPR_REUSE", None)
    else:
        env["TARN_REPR_REUSE"] = "0"
    return env


def run_row(name: str, calls: int, reuse: bool) -> dict:
    proc = subprocess.run([sys.executable, __file__, "--row", name, str(calls)], env=reuse_env(reuse),
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def row_instructions(name: str, calls: int, reuse: bool) -> int:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("--rows needs valgrind")
    proc = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
                           "--row", name, str(calls)], env=reuse_env(reuse), capture_output=True, text=True,
                          check=True)
    return int(re.search(r"refs:\s+([\d,]+)", proc.stderr).group(1).replace(",", ""))


def rows_table(names: list[str], reps: int, calls: int, small: int, large: int, counted: bool = True) -> None:
    from repr_rows import TITLES

    print("| workload | instructions on | off | on / off | time on / off | CPU on / off | fastest main-thread CPU "
          "on / off | its median pair ratio | page faults on / off | hits | hits per entry |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in names:
        per_call = {}
        for reuse in (True, False) if counted else ():
            counts = [row_instructions(name, n, reuse) for n in (small, large)]
            per_call[reuse] = (counts[1] - counts[0]) / (large - small)
        ratios, cpus, faults, mains = [], [], [], []
        for _ in range(reps):
            off = run_row(name, calls, False)
            on = run_row(name, calls, True)
            assert on["enabled"] and not off["enabled"]
            ratios.append(on["seconds"] / off["seconds"])
            cpus.append(on["cpu"] / off["cpu"])
            faults.append((on["faults"], off["faults"]))
            mains.append((on["main_cpu"], off["main_cpu"]))
        hits, reprs, entries = on["hits"], on["python_reprs"], on["inserted"]
        counts = (f"{per_call[True]:,.0f} | {per_call[False]:,.0f} | {per_call[True] / per_call[False]:.2f}"
                  if counted else "- | - | -")
        print(f"| {TITLES[name]} | {counts} | {statistics.median(ratios):.2f} "
              f"({min(ratios):.2f}-{max(ratios):.2f}) | {statistics.median(cpus):.2f} | "
              f"{min(m[0] for m in mains) / min(m[1] for m in mains):.2f} | "
              f"{statistics.median(m[0] / m[1] for m in mains):.2f} | "
              f"{statistics.median(f[0] for f in faults):,.0f} / {statistics.median(f[1] for f in faults):,.0f} | "
              f"{hits / max(reprs, 1):.0%} | {hits / max(entries, 1):.1f} |", flush=True)


def run_child(reuse: bool, args) -> dict:
    proc = subprocess.run([sys.executable, __file__, "--child", str(args.orders), str(args.rounds)], env=reuse_env(reuse),
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--orders", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--callgrind", action="store_true",
                        help="per repr in instructions under callgrind; no timing, no whole run")
    parser.add_argument("--rows", nargs="?", const="all", metavar="NAMES",
                        help="the cost table only (comma-separated rows of repr_rows.py, default all)")
    parser.add_argument("--time-only", action="store_true", help="--rows without the callgrind counts")
    parser.add_argument("--calls", type=int, default=20_000, help="recorded calls per timed run of a row")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--row", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--parser", action="store_true", help="the parser-like workload only")
    parser.add_argument("--verify", action="store_true",
                        help="every workload once in verify mode, with its checks and mismatches")
    parser.add_argument("--statements", type=int, default=300, help="statements per timed parser run")
    parser.add_argument("--parser-child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--loop", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    if args.parser_child:
        print(json.dumps(parser_child(args.parser_child)))
        return
    if args.parser:
        parser_report(args.reps, args.statements)
        return
    if args.verify:
        verify_all(args.calls, args.statements)
        return
    if args.row:
        print(json.dumps(row_child(args.row[0], int(args.row[1]))))
        return
    if args.rows:
        from repr_rows import ROWS

        names = list(ROWS) if args.rows == "all" else args.rows.split(",")
        rows_table(names, args.reps, args.calls, 1000, 3000, counted=not args.time_only)
        return
    if args.loop:
        point_loop(args.loop[0], int(args.loop[1]))
        return
    if args.callgrind:
        counted = per_repr_instructions()
        print(f"dataclass of five fields, instructions per call: interpreter repr {counted['real']:.0f}, "
              f"cache hit {counted['hit']:.0f} ({counted['ratio']:.3f} of the repr)")
        print(f"the classifier's load at a process's first classification: {classifier_load_instructions():,} "
              f"instructions")
        return

    micro = per_repr()
    print(f"dataclass of five fields ({micro['guards']} guards): interpreter repr {micro['real_ns']:.0f} ns, "
          f"cache hit {micro['hit_ns']:.0f} ns ({micro['hit_ratio']:.2f} of the repr); statistics mode: guard "
          f"check {micro['validate_ns']:.0f} ns per hit, {micro['saved_ns']:.0f} ns saved per hit")

    offs, ons, ratios = [], [], []
    for _ in range(args.reps):
        off = run_child(False, args)
        on = run_child(True, args)
        assert on["enabled"] and not off["enabled"]
        offs.append(off["seconds"])
        ons.append(on["seconds"])
        ratios.append(off["seconds"] / on["seconds"])
    on = run_child(True, args)
    hits, reprs = on["hits"], on["python_reprs"]
    avoided = on["avoided_ns"] / max(hits, 1)
    print(f"order book ({args.orders} orders x {args.rounds} rounds, recorded): reuse off "
          f"{statistics.median(offs):.3f} s, on {statistics.median(ons):.3f} s, ratio off/on "
          f"{statistics.median(ratios):.2f}x (runs {', '.join(f'{r:.2f}' for r in ratios)})")
    net = (statistics.median(offs) - statistics.median(ons)) / max(hits, 1) * 1e9
    print(f"  reprs through the cache {reprs}, hits {hits} ({hits / max(reprs, 1):.1%}); per hit: repr time "
          f"avoided {avoided:.0f} ns (as timed when recorded), run time saved {net:.0f} ns (net of the hit); "
          f"recording {on['record_ns'] / 1e6:.1f} ms, real reprs {(on['miss_repr_ns'] + on['uncert_repr_ns']) / 1e6:.1f} ms")


if __name__ == "__main__":
    main()
