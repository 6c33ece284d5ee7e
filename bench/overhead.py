"""Overhead benchmark: each workload untraced, recorded, under cProfile, under a no-op C
callback on the same sys.monitoring events (the floor), and with Tarn's tool armed between
sessions by its idle callbacks, in paired runs of fresh processes.

`idle` times the first run with the tool armed (hot code is switched off while it runs);
`idle-warm` and `warm` time a second run, after an untimed one, with the tool armed and untraced:
the armed tool's cost once hot code is off is `idle-warm` against `warm`.

Printed per workload and tool: the median ratio to the untraced run of the same pair, events
recorded per second, ns per recorded event (the tool's extra time over the untraced run divided by
the events the recorder wrote), peak RSS while the workload runs, and for the recorder the save
time, the peak RSS once saved and the trace size;
cProfile's own per-event cost uses the events it saw (twice its call count).

`tarn-lines` records with `line_events` (assignments too): its ns/event divides by everything it
recorded, and its notes give the assignment records and their cost over `tarn` (the difference of
the median times, divided by the assignments; on `nostores`, code without a store, the difference).
"""

from __future__ import annotations

import argparse
import json
import mmap
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

TOOLS = ("untraced", "tarn", "tarn-lines", "cprofile", "noop", "idle", "idle-warm", "warm")
# What the record of an assignment (and of no other record) holds.
ASSIGNMENT_MARK = b"\xa5event\xa4line"
EVENTS = ("PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND", "PY_THROW")


def register_noop() -> int:
    """Claims tool 3 with the no-op C callback for the recorder's events; returns their mask."""
    import _tarn_testing

    mon = sys.monitoring
    mon.use_tool_id(3, "noop")
    mask = 0
    for name in EVENTS:
        event = getattr(mon.events, name)
        mon.register_callback(3, event, _tarn_testing.noop_callback)
        mask |= event
    return mask


def arm_idle(tmp: str) -> None:
    """Ends a session with Tarn's tool kept armed: every event then goes to the idle callbacks."""
    from tarn import monitoring

    monitoring.stop(monitoring.start(os.path.join(tmp, "db.sqlite3"), {}), save=False, keep_armed=True)


def child(workload: str, tool: str, size: int) -> dict:
    import workloads

    run = workloads.setup(workload)
    out = {"events": None, "tool_events": None}
    if tool == "untraced":
        start = time.perf_counter()
        run(size)
        out["seconds"] = time.perf_counter() - start
    elif tool in ("tarn", "tarn-lines"):
        import tarn.db
        from tarn import container, monitoring

        with tempfile.TemporaryDirectory() as tmp:
            db_path = os.path.join(tmp, "db.sqlite3")
            monitor = monitoring.start(db_path, {"line_events": True} if tool == "tarn-lines" else {})
            start = time.perf_counter()
            run(size)
            out["seconds"] = time.perf_counter() - start
            out["peak_rss_mb"] = peak_rss_mb()
            saved = time.perf_counter()
            monitoring.stop(monitor)
            out["save_seconds"] = time.perf_counter() - saved
            out["save_peak_rss_mb"] = peak_rss_mb()
            (path,) = tarn.db.trace_files(db_path, monitor.trace_id)
            out["trace_bytes"] = path.stat().st_size
            with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                summary = container.summarize(data)
                out["assignments"] = data[:].count(ASSIGNMENT_MARK)
            out["events"] = sum(t["frames"] for t in summary["threads"])
    elif tool == "cprofile":
        import cProfile
        import pstats

        profile = cProfile.Profile()
        start = time.perf_counter()
        profile.enable()
        run(size)
        profile.disable()
        out["seconds"] = time.perf_counter() - start
        stats = pstats.Stats(profile).stats
        out["tool_events"] = 2 * sum(entry[1] for entry in stats.values())
    elif tool == "noop":
        mon = sys.monitoring
        mask = register_noop()
        start = time.perf_counter()
        mon.set_events(3, mask)
        run(size)
        mon.set_events(3, 0)
        out["seconds"] = time.perf_counter() - start
        mon.free_tool_id(3)
    elif tool in ("idle", "idle-warm"):
        from tarn import monitoring

        with tempfile.TemporaryDirectory() as tmp:
            arm_idle(tmp)
            if tool == "idle-warm":
                run(size)
            start = time.perf_counter()
            run(size)
            out["seconds"] = time.perf_counter() - start
            monitoring.disarm()
    elif tool == "warm":
        run(size)
        start = time.perf_counter()
        run(size)
        out["seconds"] = time.perf_counter() - start
    out.setdefault("peak_rss_mb", peak_rss_mb())
    return out


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def measure(workload: str, tool: str, size: int) -> dict:
    proc = subprocess.run(
        [sys.executable, __file__, "--child", workload, tool, str(size)], capture_output=True, text=True, check=False
    )
    if proc.returncode != 0:
        raise SystemExit(f"{workload}/{tool} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.splitlines()[-1])


def report(workload: str, size: int, reps: int, tools) -> None:
    runs = {tool: [] for tool in ("untraced", *tools)}
    for _ in range(reps):
        base = measure(workload, "untraced", size)
        runs["untraced"].append(base)
        for tool in tools:
            result = measure(workload, tool, size)
            result["ratio"] = result["seconds"] / base["seconds"]
            result["extra"] = result["seconds"] - base["seconds"]
            runs[tool].append(result)
    recorded = statistics.median(r["events"] for r in runs["tarn"]) if "tarn" in tools else None
    base_s = statistics.median(r["seconds"] for r in runs["untraced"])
    print(f"\n{workload} (size {size}, {reps} paired runs): untraced {base_s:.3f} s, "
          f"peak RSS {max(r['peak_rss_mb'] for r in runs['untraced']):.0f} MB")
    if recorded:
        print(f"  events recorded: {recorded:,.0f}")
    print(f"  {'tool':<9} {'ratio':>6} {'seconds':>8} {'events/s':>12} {'ns/event':>9} {'peak MB':>8}  notes")
    for tool in tools:
        rs = runs[tool]
        ratio = statistics.median(r["ratio"] for r in rs)
        seconds = statistics.median(r["seconds"] for r in rs)
        extra = statistics.median(r["extra"] for r in rs)
        rate = f"{recorded / seconds:12,.0f}" if recorded and tool == "tarn" else f"{'':>12}"
        own = statistics.median(r["events"] for r in rs) if tool == "tarn-lines" else recorded
        per = f"{extra / own * 1e9:9.0f}" if own else f"{'':>9}"
        notes = ""
        if tool == "tarn":
            notes = (f"save {statistics.median(r['save_seconds'] for r in rs):.2f} s "
                     f"(peak {max(r['save_peak_rss_mb'] for r in rs):.0f} MB), "
                     f"trace {statistics.median(r['trace_bytes'] for r in rs) / 2**20:.1f} MB")
        if tool == "tarn-lines":
            assigned = statistics.median(r["assignments"] for r in rs)
            notes = f"{assigned:,.0f} assignment records"
            if "tarn" in tools:
                more = seconds - statistics.median(r["seconds"] for r in runs["tarn"])
                if assigned * 100 >= own:
                    notes += f", {more / assigned * 1e9:.0f} ns per assignment over tarn"
                else:  # next to no store: what instruction events cost code that stores nothing
                    notes += f", {more * 1e3:+.1f} ms over tarn ({more / recorded * 1e9:+.0f} ns per frame event)"
        if tool == "cprofile":
            own = statistics.median(r["tool_events"] for r in rs)
            notes = f"{own:,.0f} events seen, {extra / own * 1e9:.0f} ns per event seen"
        print(f"  {tool:<9} {ratio:6.2f} {seconds:8.3f} {rate} {per} {max(r['peak_rss_mb'] for r in rs):8.0f}  {notes}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3, metavar=("WORKLOAD", "TOOL", "SIZE"))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--workloads", default="calls,mix,django")  # also: nostores
    parser.add_argument("--tools", default="tarn,cprofile,noop")
    options = parser.parse_args()
    if options.child:
        workload, tool, size = options.child
        print(json.dumps(child(workload, tool, int(size))))
        return
    import workloads

    tools = tuple(options.tools.split(","))
    for workload in options.workloads.split(","):
        for size in workloads.SIZES[workload]:
            report(workload, size, options.reps, tools)


if __name__ == "__main__":
    main()
