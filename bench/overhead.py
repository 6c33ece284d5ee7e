"""Overhead benchmark: each workload untraced, recorded on sys.monitoring (`tarn`) and through the
profile hook (`profiler`), under cProfile, under a no-op C callback on the same sys.monitoring
events (the floor), under the no-op profile function (`profile-noop`, the profile hook's floor),
and with Tarn's tool armed between sessions by its idle callbacks, in paired runs of fresh
processes.

`idle` times the first run with the tool armed (hot code is switched off while it runs);
`idle-warm` and `warm` time a second run, after an untimed one, with the tool armed and untraced:
the armed tool's cost once hot code is off is `idle-warm` against `warm`.
`tarn-flush` records like `tarn` with a small `flush_subtree_mb` (FLUSH_MB); beside its peak RSS
it gives the time flushing added to recording and saving over the `tarn` run of the same pair,
against the time saving the flushed records once takes, as one trace and as the same traces
(`--workloads flush --tools tarn,tarn-flush`).

Printed per workload and tool: the median ratio to the untraced run of the same pair, events
recorded per second, ns per recorded event (the tool's extra time over the untraced run divided by
the events the recorder wrote), peak RSS while the workload runs, and for the recorder the save
time, the peak RSS once saved and the trace size;
cProfile's own per-event cost uses the events it saw (twice its call count). The `library`
workload records nothing but one frame: its ns figure is per call of a library function, which
the monitor switches off and the profiler dismisses with one lookup per event.

`tarn-lines` records with `line_events` (assignments too): its ns/event divides by everything it
recorded, and its notes give the assignment records and their cost over `tarn` (the difference of
the median times, divided by the assignments; on `nostores`, code without a store, the difference).

Then, for the call-heavy workload, the cost per Python call: instructions under callgrind (the
slope between two sizes, so start-up and the save's fixed part cancel) and nanoseconds (from the
paired runs at its larger size); and the peak resident memory while recording it at two lengths,
one four times the other, with the growth per record between them.
"""

from __future__ import annotations

import argparse
import json
import mmap
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FLUSH_MB = 4  # flush_subtree_mb of the tarn-flush tool
ONCE_TRACE_ID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV"
TOOLS = ("untraced", "tarn", "tarn-lines", "tarn-flush", "profiler", "cprofile", "noop", "profile-noop", "idle",
         "idle-warm", "warm")
RECORDERS = ("tarn", "tarn-lines", "tarn-flush", "profiler")
# What the record of an assignment (and of no other record) holds.
ASSIGNMENT_MARK = b"\xa5event\xa4line"
EVENTS = ("PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND", "PY_THROW")
SECTIONS = ("timing", "callgrind", "memory")
# Tools whose timed run is one run of the workload: those the per-call figures compare.
PER_CALL_TOOLS = ("tarn", "profiler", "cprofile", "noop", "profile-noop", "idle")
# Rounds of `calls` run under callgrind: small, since it runs each instruction about 50x slower.
CALLGRIND_SIZES = (2000, 6000)
# Rounds of `calls` recorded for the memory figures: N and 4N (about 660,000 and 2.6 million records).
MEMORY_SIZES = (30000, 120000)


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


def child(workload: str, tool: str, size: int, lean: bool) -> dict:
    """One run; `lean` leaves out what only the report needs (reading the trace back), so that an
    instruction count holds the run and the save alone."""
    import workloads

    run = workloads.setup(workload)
    out = {"events": None, "tool_events": None}
    if tool == "untraced":
        start = time.perf_counter()
        run(size)
        out["seconds"] = time.perf_counter() - start
    elif tool in RECORDERS:
        import tarn.db
        from tarn import container, monitoring, profiler

        driver = profiler if tool == "profiler" else monitoring
        with tempfile.TemporaryDirectory() as tmp:
            db_path = os.path.join(tmp, "db.sqlite3")
            config = {"flush_subtree_mb": FLUSH_MB if tool == "tarn-flush" else False}
            if tool == "tarn-lines":
                config["line_events"] = True
            recorder = driver.start(db_path, config)
            start = time.perf_counter()
            run(size)
            out["seconds"] = time.perf_counter() - start
            out["peak_rss_mb"] = peak_rss_mb()
            saved = time.perf_counter()
            driver.stop(recorder)
            out["save_seconds"] = time.perf_counter() - saved
            out["save_peak_rss_mb"] = peak_rss_mb()
            if not lean:
                (path,) = tarn.db.trace_files(db_path, recorder.trace_id)
                out["trace_bytes"] = path.stat().st_size
                with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                    summary = container.summarize(data)
                    out["assignments"] = data[:].count(ASSIGNMENT_MARK)
                out["events"] = sum(t["frames"] for t in summary["threads"])
                if tool == "tarn-flush":
                    out.update(flushed(db_path, recorder.trace_id))
                    # A flushed run's placeholder stands for its records.
                    out["events"] += out["flushed_events"] - out["flushed_traces"]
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
    elif tool == "profile-noop":
        from tarn import _tarn

        start = time.perf_counter()
        _tarn.register_noop_profiler()
        run(size)
        sys.setprofile(None)
        out["seconds"] = time.perf_counter() - start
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


def flushed(db_path: str, main_trace_id: str) -> dict:
    """The traces flushed out of the main one (their count, records and bytes), and the yardsticks
    of what flushing costs: saving as many records of the same size once, as one trace and as the
    same traces (each saved and stored like a flushed one)."""
    import sqlite3

    import _tarn_testing as tt
    from tarn import container

    conn = sqlite3.connect(db_path)
    rows = conn.execute("SELECT path, size FROM trace_files WHERE root_trace_id = ? AND trace_id != ?",
                        (main_trace_id, main_trace_id)).fetchall()
    conn.close()
    traces = []
    for path, size in rows:
        with open(os.path.join(os.path.dirname(db_path), path), "rb") as f:
            traces.append((sum(t["frames"] for t in container.summarize(f.read())["threads"]), size))
    events = sum(n for n, _ in traces)
    size = sum(b for _, b in traces)
    out = {"flushed_traces": len(traces), "flushed_events": events, "flushed_bytes": size}

    def save_once(pieces) -> float:
        spent = 0.0
        with tempfile.TemporaryDirectory() as tmp:
            once_db = os.path.join(tmp, "db.sqlite3")
            for i, (n, b) in enumerate(pieces):
                trace_id = ONCE_TRACE_ID[:-6] + f"{i:06d}"
                store = tt.frame_store(tt.capture_for_trace(once_db, trace_id, 1.0), 1)
                store.append_many([b"\x80" * max(1, b // n)] * n)
                start = time.perf_counter()
                tt.save_from_parts([("t", store)], [], trace_id, None, "bench", 1.0, "t", {}, True, None, [],
                                   once_db, 60)
                spent += time.perf_counter() - start
        return spent

    out["save_once_seconds"] = save_once([(events, size)]) if events else 0.0
    out["save_pieces_seconds"] = save_once(traces) if events else 0.0
    return out


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child_command(workload: str, tool: str, size: int, lean: bool = False) -> list[str]:
    return [sys.executable, __file__, "--child", workload, tool, str(size), *(["--lean"] if lean else [])]


def measure(workload: str, tool: str, size: int) -> dict:
    proc = subprocess.run(child_command(workload, tool, size), capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise SystemExit(f"{workload}/{tool} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.splitlines()[-1])


def report(workload: str, size: int, reps: int, tools) -> dict:
    runs = {tool: [] for tool in ("untraced", *tools)}
    for _ in range(reps):
        base = measure(workload, "untraced", size)
        runs["untraced"].append(base)
        for tool in tools:
            result = measure(workload, tool, size)
            result["ratio"] = result["seconds"] / base["seconds"]
            result["extra"] = result["seconds"] - base["seconds"]
            runs[tool].append(result)
    events = {tool: statistics.median(r["events"] for r in runs[tool]) for tool in tools if tool in RECORDERS}
    recorded = events.get("tarn", events.get("profiler"))
    base_s = statistics.median(r["seconds"] for r in runs["untraced"])
    # A library-only workload: its cost is per call of the library function, not per record.
    per_call = workload == "library"
    print(f"\n{workload} (size {size}, {reps} paired runs): untraced {base_s:.3f} s, "
          f"peak RSS {max(r['peak_rss_mb'] for r in runs['untraced']):.0f} MB")
    for tool, count in events.items():
        print(f"  events recorded by {tool}: {count:,.0f}")
    unit = "ns/call" if per_call else "ns/event"
    print(f"  {'tool':<12} {'ratio':>6} {'seconds':>8} {'events/s':>12} {unit:>9} {'peak MB':>8}  notes")
    for tool in tools:
        rs = runs[tool]
        ratio = statistics.median(r["ratio"] for r in rs)
        seconds = statistics.median(r["seconds"] for r in rs)
        extra = statistics.median(r["extra"] for r in rs)
        own = events.get(tool, recorded)
        rate = f"{own / seconds:12,.0f}" if tool in events and own else f"{'':>12}"
        divisor = size if per_call else own
        per = f"{extra / divisor * 1e9:9.0f}" if divisor else f"{'':>9}"
        notes = ""
        if tool == "tarn-flush":
            once = statistics.median(r["save_once_seconds"] for r in rs)
            # Recording and saving together: a flush's sync also writes out what the recording
            # streamed so far, which the plain run's final save does instead.
            against = statistics.median(r["seconds"] + r["save_seconds"] - t["seconds"] - t["save_seconds"]
                                        for r, t in zip(rs, runs["tarn"])) if "tarn" in tools else float("nan")
            pieces = statistics.median(r["save_pieces_seconds"] for r in rs)
            peaks = sorted(r["peak_rss_mb"] for r in rs)
            notes = (f"{statistics.median(r['flushed_traces'] for r in rs):,.0f} flushed traces, "
                     f"{statistics.median(r['flushed_bytes'] for r in rs) / 2**20:.0f} MB; flushing added "
                     f"{against:.2f} s; saving those records once: {once:.2f} s as one trace, {pieces:.2f} s as "
                     f"the same traces; peak RSS median {statistics.median(peaks):.0f} MB "
                     f"({peaks[0]:.0f}-{peaks[-1]:.0f}); main trace "
                     f"{statistics.median(r['trace_bytes'] for r in rs) / 2**20:.1f} MB")
        if tool in ("tarn", "profiler"):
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
            seen = statistics.median(r["tool_events"] for r in rs)
            notes = f"{seen:,.0f} events seen, {extra / seen * 1e9:.0f} ns per event seen"
        print(f"  {tool:<12} {ratio:6.2f} {seconds:8.3f} {rate} {per} {max(r['peak_rss_mb'] for r in rs):8.0f}  {notes}")
    return runs


def callgrind_instructions(workload: str, tool: str, size: int) -> int:
    """Instructions the whole process executes (every thread, the writer's included)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                               *child_command(workload, tool, size, lean=True)],
                              capture_output=True, text=True, check=False, env=env)
        if proc.returncode != 0:
            raise SystemExit(f"callgrind {workload}/{tool} failed:\n{proc.stderr[-4000:]}")
        with open(out) as f:
            for line in f:
                if line.startswith("totals:"):
                    return int(line.split()[1])
    raise SystemExit(f"callgrind {workload}/{tool}: no totals in its output")


def per_call_report(workload: str, tools, timed: dict | None, timed_size: int | None, count_instructions: bool) -> None:
    """Instructions and nanoseconds per Python call of a call-heavy workload, and the extra over
    untraced."""
    import workloads

    tools = [tool for tool in tools if tool in PER_CALL_TOOLS]
    per_round = workloads.CALLS_PER_ROUND[workload]
    small, large = CALLGRIND_SIZES
    calls = (large - small) * per_round
    instr = {}
    if not count_instructions:
        pass
    elif shutil.which("valgrind"):
        for tool in ("untraced", *tools):
            counts = [callgrind_instructions(workload, tool, size) for size in CALLGRIND_SIZES]
            instr[tool] = (counts[1] - counts[0]) / calls
    else:
        print("\n(valgrind not found: no instruction counts; scripts/bootstrap does not install it)")
    ns = {}
    if timed:
        timed_calls = timed_size * per_round
        for tool, rs in timed.items():
            if tool not in ("untraced", *tools):
                continue
            ns[tool] = statistics.median(r["seconds"] for r in rs) / timed_calls * 1e9
    if not instr and not ns:
        return
    measured = []
    if instr:
        measured.append(f"instructions under callgrind (slope between {small:,} and {large:,} rounds, whole process)")
    if ns:
        measured.append(f"time at {timed_size:,} rounds (median of the paired runs)")
    print(f"\n{workload}, per Python call: {'; '.join(measured)}")
    print(f"  {'tool':<12} {'instr/call':>10} {'extra':>8} {'x cProfile':>10} {'ns/call':>8} {'extra':>7} {'x cProfile':>10}")

    def cells(table, tool, width, fmt):
        if tool not in table:
            return [f"{'':>{width[0]}}", f"{'':>{width[1]}}", f"{'':>{width[2]}}"]
        value = table[tool]
        if tool == "untraced":
            return [f"{value:{width[0]}{fmt}}", f"{'-':>{width[1]}}", f"{'-':>{width[2]}}"]
        extra = value - table["untraced"]
        ref = table["cprofile"] - table["untraced"] if "cprofile" in table else None
        times = f"{extra / ref:{width[2]}.1f}" if ref else f"{'':>{width[2]}}"
        return [f"{value:{width[0]}{fmt}}", f"{extra:{width[1]}{fmt}}", times]

    for tool in ("untraced", *tools):
        print("  " + " ".join([f"{tool:<12}", *cells(instr, tool, (10, 8, 10), ",.0f"), *cells(ns, tool, (8, 7, 10), ",.0f")]))


def assignment_report() -> None:
    """Instructions per assignment record (`calls`, recorded with `line_events` against without),
    and per frame event of code that stores nothing (`nostores`, the same two ways)."""
    small, large = CALLGRIND_SIZES
    print(f"\nassignments: instructions under callgrind (slope between {small:,} and {large:,} rounds, whole "
          f"process), tarn-lines over tarn")
    for workload in ("calls", "nostores"):
        slope = {}
        for tool in ("tarn", "tarn-lines"):
            counts = [callgrind_instructions(workload, tool, size) for size in CALLGRIND_SIZES]
            slope[tool] = counts[1] - counts[0]
        runs = [measure(workload, "tarn-lines", size) for size in CALLGRIND_SIZES]
        assigned = runs[1]["assignments"] - runs[0]["assignments"]
        events = runs[1]["events"] - runs[0]["events"] - assigned
        more = slope["tarn-lines"] - slope["tarn"]
        if assigned:
            print(f"  {workload:<9} {assigned:>9,} more assignments: {more / assigned:,.0f} instructions each")
        else:
            print(f"  {workload:<9} no store, {events:,} more frame events: {more / events:+,.1f} instructions each")


def memory_report(reps: int) -> None:
    """Peak RSS while recording `calls` at N and 4N rounds; what grows between them, per record."""
    rows = []
    for size in MEMORY_SIZES:
        runs = [measure("calls", "tarn", size) for _ in range(reps)]
        rows.append((size, statistics.median(r["events"] for r in runs), statistics.median(r["peak_rss_mb"] for r in runs),
                     statistics.median(r["trace_bytes"] for r in runs)))
    base = measure("calls", "untraced", MEMORY_SIZES[-1])["peak_rss_mb"]
    print(f"\nrecording memory, calls (median of {reps}; untraced peak {base:.0f} MB):")
    print(f"  {'rounds':>8} {'records':>11} {'trace MB':>9} {'peak RSS MB':>12}")
    for size, records, peak, trace in rows:
        print(f"  {size:>8,} {records:>11,.0f} {trace / 2**20:>9,.0f} {peak:>12.1f}")
    (_, r0, p0, _), (_, r1, p1, _) = rows[0], rows[-1]
    print(f"  growth: {p1 - p0:+.1f} MB over {r1 - r0:,.0f} more records, {(p1 - p0) * 2**20 / (r1 - r0):.2f} bytes per record")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3, metavar=("WORKLOAD", "TOOL", "SIZE"))
    parser.add_argument("--lean", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--workloads", default="calls,mix,django,library")  # also: nostores
    parser.add_argument("--tools", default="tarn,profiler,cprofile,noop,profile-noop")
    parser.add_argument("--sections", default=",".join(SECTIONS),
                        help="timing (paired runs per workload), callgrind (instructions per call), "
                             "memory (peak RSS at two lengths)")
    options = parser.parse_args()
    if options.child:
        workload, tool, size = options.child
        print(json.dumps(child(workload, tool, int(size), options.lean)))
        return
    import workloads

    tools = tuple(options.tools.split(","))
    sections = set(options.sections.split(","))
    chosen = options.workloads.split(",")
    timed = {}
    if "timing" in sections:
        for workload in chosen:
            for size in workloads.SIZES[workload]:
                runs = report(workload, size, options.reps, tools)
                if workload in workloads.CALLS_PER_ROUND:
                    timed[workload] = (runs, size)
    for workload in chosen:
        if workload in workloads.CALLS_PER_ROUND:
            runs, size = timed.get(workload, (None, None))
            per_call_report(workload, tools, runs, size, "callgrind" in sections)
    if "callgrind" in sections and "tarn-lines" in tools and shutil.which("valgrind"):
        assignment_report()
    if "memory" in sections and "calls" in chosen and "tarn" in tools:
        memory_report(options.reps)


if __name__ == "__main__":
    main()
