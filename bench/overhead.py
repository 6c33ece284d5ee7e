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
`tarn-default` records with the default configuration (subtree flushing at its default threshold);
beside the `tarn` run of the same pair (flushing off) it gives its time as a multiple of that run's,
recording and saving together, and the flushes: how many, their records and bytes, and how long
each took (from its placeholder's timestamp, taken before the flush writes, to its row's creation)
(`--workloads longrun --tools tarn,tarn-default`).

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

Then, for the call-heavy workloads, the cost per Python call: instructions under callgrind (the
slope between two sizes, so start-up and the save's fixed part cancel) and nanoseconds (from the
paired runs at its larger size); and the peak resident memory while recording `calls` at two
lengths, one four times the other, with the growth per record between them.

`cpu`: what the user pays, per Python call of each call-heavy workload: the whole process's CPU
time (every thread: the recording thread, the writer, the save) from just before the tool starts
to just after it has stopped and saved, with the process held to one core, in pairs of fresh
processes (the tool and untraced back to back, in alternating order); the median of the pairs'
differences, that as a multiple of cProfile's, the system time's share of it (tick-sampled), the
part spent in the stop, the bytes written, and what a session of one round costs by itself.
`import`: the instructions `import tarn._tarn` adds to `python -c pass`, byte code cached.
`bytes` (only when named): the bytes long runs of `calls` make the process write (dirtied for the
disk, less what it dropped again before writing), default configuration against flushing off.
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
TOOLS = ("untraced", "tarn", "tarn-lines", "tarn-flush", "tarn-default", "profiler", "cprofile", "noop", "profile-noop", "idle",
         "idle-warm", "warm")
RECORDERS = ("tarn", "tarn-lines", "tarn-flush", "tarn-default", "profiler")
FLUSHING = ("tarn-flush", "tarn-default")
# How a placeholder record begins: a map of 7, "type": "subtree_flushed".
PLACEHOLDER_MARK = b"\x87\xa4type\xafsubtree_flushed"
# What the record of an assignment (and of no other record) holds.
ASSIGNMENT_MARK = b"\xa5event\xa4line"
EVENTS = ("PY_START", "PY_RESUME", "PY_RETURN", "PY_YIELD", "PY_UNWIND", "PY_THROW")
SECTIONS = ("timing", "callgrind", "memory", "cpu", "import", "bytes")
# What `--sections` runs when not given: the long ones (`bytes` writes gigabytes) only when named.
DEFAULT_SECTIONS = ("timing", "callgrind", "memory", "cpu", "import")
# Tools whose timed run is one run of the workload: those the per-call figures compare.
PER_CALL_TOOLS = ("tarn", "tarn-default", "profiler", "cprofile", "noop", "profile-noop", "idle")
# Tools of the whole-process CPU figures: each a whole session, from its start to its stop.
CPU_TOOLS = ("tarn", "tarn-default", "profiler", "cprofile")
# Rounds of each workload for the whole-process CPU figures: each recorded run writes 100-300 MB,
# so the start's and the save's fixed parts come to a few ns per call.
CPU_SIZES = {"calls": 60000, "methods": 60000, "many_locals": 60000, "objects": 40000, "dataclasses": 30000,
             "nostores": 60000}
# Rounds of `calls` run under callgrind: small, since it runs each instruction about 50x slower.
CALLGRIND_SIZES = (2000, 6000)
# Rounds of `calls` recorded for the memory figures: N and 4N (about 660,000 and 2.6 million records).
MEMORY_SIZES = (30000, 120000)
# Rounds of `calls` of the bytes section: about 10 and 21 million records (the `longrun` workload).
SIZES_LONGRUN = (450000, 945000)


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


def usage() -> tuple:
    """What the whole process has spent so far, every thread (ended ones too): CPU time (exact),
    system time (the kernel's tick-sampled share of it), the bytes it dirtied for the disk and
    those it dropped again before they were written (a punched or deleted range), and its page
    faults as the kernel counts them: the traps (on a virtual machine that shadows page tables,
    some 10-20 us of system time each) and the pages mapped ahead with `MADV_POPULATE_WRITE`
    (1.2-1.5 us each, no trap), which count as faults too."""
    ru = resource.getrusage(resource.RUSAGE_SELF)
    io = {}
    with open("/proc/self/io") as f:
        for line in f:
            key, value = line.split(":")
            io[key] = int(value)
    return (time.process_time_ns(), round(ru.ru_stime * 1e9), io["write_bytes"], io["cancelled_write_bytes"],
            ru.ru_minflt + ru.ru_majflt)


def spent(out: dict, before: tuple, recorded: tuple, saved: tuple) -> None:
    """The window from just before the tool starts to just after it stops and saves, and the part
    of it the stop (the save, the writer's drain) took."""
    out["cpu_ns"] = saved[0] - before[0]
    out["sys_ns"] = saved[1] - before[1]
    out["save_cpu_ns"] = saved[0] - recorded[0]
    out["write_bytes"] = saved[2] - before[2]
    out["cancelled_write_bytes"] = saved[3] - before[3]
    out["page_faults"] = saved[4] - before[4]


def child(workload: str, tool: str, size: int, lean: bool) -> dict:
    """One run; `lean` leaves out what only the report needs (reading the trace back), so that an
    instruction count holds the run and the save alone."""
    import workloads

    run = workloads.setup(workload)
    out = {"events": None, "tool_events": None}
    if tool == "untraced":
        before = usage()
        start = time.perf_counter()
        run(size)
        out["seconds"] = time.perf_counter() - start
        after = usage()
        spent(out, before, after, after)
    elif tool in RECORDERS:
        import tarn.db
        from tarn import container, monitoring, profiler

        driver = profiler if tool == "profiler" else monitoring
        with tempfile.TemporaryDirectory() as tmp:
            db_path = os.path.join(tmp, "db.sqlite3")
            config = {"flush_subtree_mb": FLUSH_MB if tool == "tarn-flush" else False}
            if tool == "tarn-default":
                config = {}
            if tool == "tarn-lines":
                config["line_events"] = True
            before = usage()
            recorder = driver.start(db_path, config)
            start = time.perf_counter()
            run(size)
            out["seconds"] = time.perf_counter() - start
            out["peak_rss_mb"] = peak_rss_mb()
            recorded = usage()
            saved = time.perf_counter()
            driver.stop(recorder)
            out["save_seconds"] = time.perf_counter() - saved
            spent(out, before, recorded, usage())
            out["save_peak_rss_mb"] = peak_rss_mb()
            if not lean:
                (path,) = tarn.db.trace_files(db_path, recorder.trace_id)
                out["trace_bytes"] = path.stat().st_size
                out["trace_disk_bytes"] = path.stat().st_blocks * 512
                with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                    summary = container.summarize(data)
                    out["assignments"] = data[:].count(ASSIGNMENT_MARK) if tool == "tarn-lines" else 0
                    started = placeholder_times(data) if tool in FLUSHING else {}
                out["events"] = sum(t["frames"] for t in summary["threads"])
                if tool in FLUSHING:
                    out.update(flushed(db_path, recorder.trace_id, started, yardsticks=tool == "tarn-flush"))
                    # A flushed run's placeholder stands for its records.
                    out["events"] += out["flushed_events"] - out["flushed_traces"]
    elif tool == "cprofile":
        import cProfile
        import pstats

        profile = cProfile.Profile()
        before = usage()
        start = time.perf_counter()
        profile.enable()
        run(size)
        profile.disable()
        out["seconds"] = time.perf_counter() - start
        after = usage()
        spent(out, before, after, after)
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


def placeholder_times(data) -> dict:
    """The timestamp of each placeholder in a container, by the flushed trace it names: taken just
    before its flush wrote anything."""
    import msgpack

    times = {}
    at = data.find(PLACEHOLDER_MARK)
    while at >= 0:
        unpacker = msgpack.Unpacker(raw=False)
        unpacker.feed(data[at:at + 512])
        record = next(unpacker)
        times[record["flushed_trace_id"]] = record["timestamp"]
        at = data.find(PLACEHOLDER_MARK, at + 1)
    return times


def flushed(db_path: str, main_trace_id: str, started: dict, yardsticks: bool) -> dict:
    """The traces flushed out of the main one (their count, records and bytes, and each one's
    records, bytes and seconds from its placeholder's timestamp to its row), and with `yardsticks`
    what flushing costs against saving as many records of the same size once, as one trace and as
    the same traces (each saved and stored like a flushed one)."""
    import sqlite3

    import _tarn_testing as tt
    from tarn import container

    conn = sqlite3.connect(db_path)
    rows = conn.execute("SELECT trace_id, path, size, created_at FROM trace_files WHERE root_trace_id = ? AND "
                        "trace_id != ? ORDER BY created_at", (main_trace_id, main_trace_id)).fetchall()
    conn.close()
    traces = []
    each = []
    disk = 0
    for trace_id, path, size, created in rows:
        disk += os.stat(os.path.join(os.path.dirname(db_path), path)).st_blocks * 512
        with open(os.path.join(os.path.dirname(db_path), path), "rb") as f, \
                mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            n = sum(t["frames"] for t in container.summarize(data)["threads"])
        traces.append((n, size))
        each.append((n, size, created - started[trace_id] if trace_id in started else None))
    events = sum(n for n, _ in traces)
    size = sum(b for _, b in traces)
    out = {"flushed_traces": len(traces), "flushed_events": events, "flushed_bytes": size, "flushed_disk_bytes": disk,
           "flushes": each}
    if not yardsticks:
        return out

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


def child_command(workload: str, tool: str, size: int, lean: bool = False, pin: int | None = None) -> list[str]:
    return [sys.executable, __file__, "--child", workload, tool, str(size), *(["--lean"] if lean else []),
            *(["--pin", str(pin)] if pin is not None else [])]


def cached_bytecode_env(cache_dir: str) -> dict:
    """The environment with every module's byte code cached in `cache_dir` (as an installed Python
    and package have it; a shell's PYTHONDONTWRITEBYTECODE would make each child compile again the
    modules a session imports, some 18 ms of CPU a run)."""
    env = dict(os.environ, PYTHONPYCACHEPREFIX=os.path.join(cache_dir, "pycache"))
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def measure(workload: str, tool: str, size: int, lean: bool = False, pin: int | None = None,
            env: dict | None = None) -> dict:
    proc = subprocess.run(child_command(workload, tool, size, lean, pin), capture_output=True, text=True, check=False,
                          env=env)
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
        if tool == "tarn-default":
            notes = default_notes(rs, runs.get("tarn"))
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


def default_notes(rs, plain) -> str:
    """The default configuration against flushing off: time (recording and saving) as a multiple of
    the paired run's, and the flushes of the median run."""
    times = [r["seconds"] + r["save_seconds"] for r in rs]
    notes = f"record+save {statistics.median(times):.2f} s"
    if plain:
        ratios = sorted((r["seconds"] + r["save_seconds"]) / (t["seconds"] + t["save_seconds"]) for r, t in zip(rs, plain))
        notes += f", {statistics.median(ratios):.2f}x flushing off ({ratios[0]:.2f}-{ratios[-1]:.2f})"
    median = sorted(rs, key=lambda r: r["seconds"] + r["save_seconds"])[len(rs) // 2]
    flushes = median["flushes"]
    notes += f"; {len(flushes)} flushes, {median['flushed_bytes'] / 2**20:,.0f} MB"
    # What the traces take on disk (allocated blocks: a file's holes take none).
    disk = median["trace_disk_bytes"] + median["flushed_disk_bytes"]
    notes += (f"; on disk {disk / 2**20:,.0f} MB (main trace {median['trace_disk_bytes'] / 2**20:,.0f} MB of "
              f"{median['trace_bytes'] / 2**20:,.0f} MB)")
    if flushes:
        sizes = sorted(n for n, _, _ in flushes)
        mbs = sorted(b / 2**20 for _, b, _ in flushes)
        took = sorted(s for _, _, s in flushes if s is not None)
        notes += (f" (records {sizes[0]:,}-{sizes[-1]:,}, median {statistics.median(sizes):,.0f}; "
                  f"MB {mbs[0]:.1f}-{mbs[-1]:.1f}; ")
        if took:
            notes += (f"seconds each {took[0]:.3f}-{took[-1]:.3f}, median {statistics.median(took):.3f}, "
                      f"total {sum(took):.2f})")
        notes += f"; save peak {max(r['save_peak_rss_mb'] for r in rs):.0f} MB"
    return notes


def callgrind_totals(command: list[str], env: dict, label: str) -> int:
    """Instructions the whole process of `command` executes under callgrind (every thread)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        proc = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
                              capture_output=True, text=True, check=False, env=env)
        if proc.returncode != 0:
            raise SystemExit(f"callgrind {label} failed:\n{proc.stderr[-4000:]}")
        with open(out) as f:
            for line in f:
                if line.startswith("totals:"):
                    return int(line.split()[1])
    raise SystemExit(f"callgrind {label}: no totals in its output")


def callgrind_instructions(workload: str, tool: str, size: int) -> int:
    """Instructions the whole process executes (every thread, the writer's included), held to one
    core as the `cpu` section's children are: the writer releases a chunk's cache lines only when it
    runs on another core than the one that sealed it, which would move the count with the scheduler."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    pin = max(os.sched_getaffinity(0))
    return callgrind_totals(child_command(workload, tool, size, lean=True, pin=pin), env, f"{workload}/{tool}")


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


def cpu_report(workload: str, size: int, reps: int, tools, cpu: int) -> None:
    """Whole-process CPU time per Python call, every thread, from the tool's start to its stop
    (the save and the writer's drain included), the process held to one core, every module's byte
    code cached; paired runs (the tool and untraced back to back, in alternating order), medians of
    the pairs' differences."""
    import workloads

    tools = [tool for tool in tools if tool in CPU_TOOLS]
    if not tools:
        return
    calls = size * workloads.CALLS_PER_ROUND[workload]
    with tempfile.TemporaryDirectory() as tmp:
        env = cached_bytecode_env(tmp)
        for tool in ("untraced", *tools):
            measure(workload, tool, 1, lean=True, env=env)  # fills the cache
        cpu_pairs(workload, size, calls, reps, tools, cpu, env)


def cpu_pairs(workload: str, size: int, calls: int, reps: int, tools, cpu: int, env: dict) -> None:
    base = []
    pairs = {tool: [] for tool in tools}
    for rep in range(reps):
        for i, tool in enumerate(tools):
            order = ("untraced", tool) if (rep + i) % 2 == 0 else (tool, "untraced")
            got = {name: measure(workload, name, size, lean=True, pin=cpu, env=env) for name in order}
            base.append(got["untraced"]["cpu_ns"])
            pairs[tool].append((got[tool], got["untraced"]))

    def per_call(values):
        return statistics.median(values) / calls

    def spread(values):
        if len(values) < 4:
            return f"{min(values) / calls:,.0f}-{max(values) / calls:,.0f}"
        q = statistics.quantiles(values, n=4)
        return f"{q[0] / calls:,.0f}-{q[2] / calls:,.0f}"

    # A session of one round: what starting and saving cost whatever the run (imports on the first
    # start, the database, the syncs), already in the figures above, shown apart.
    fixed = {}
    for tool in tools:
        fixed[tool] = statistics.median(measure(workload, tool, 1, lean=True, pin=cpu, env=env)["cpu_ns"] -
                                        measure(workload, "untraced", 1, lean=True, pin=cpu, env=env)["cpu_ns"] for _ in range(3))
    extra = {tool: [r["cpu_ns"] - b["cpu_ns"] for r, b in rs] for tool, rs in pairs.items()}
    ref = statistics.median(extra["cprofile"]) if "cprofile" in extra else None
    print(f"\n{workload}, whole-process CPU per Python call ({size:,} rounds, {calls:,} calls; process on CPU {cpu}; "
          f"{reps} pairs per tool; byte code cached): untraced {per_call(base):,.0f} ns")
    print(f"  {'tool':<12} {'extra ns':>8} {'middle half':>12} {'x cProfile':>10} {'extra sys':>9} "
          f"{'in stop':>7} {'bytes':>6} {'session ms':>10}")
    for tool, rs in pairs.items():
        more = statistics.median(extra[tool])
        times = f"{more / ref:10.2f}" if ref and tool != "cprofile" else f"{'-':>10}"
        system = per_call([r["sys_ns"] - b["sys_ns"] for r, b in rs])
        stop = per_call([r["save_cpu_ns"] for r, _ in rs])
        written = per_call([r["write_bytes"] - r["cancelled_write_bytes"] for r, _ in rs])
        print(f"  {tool:<12} {more / calls:8,.0f} {spread(extra[tool]):>12} {times} {system:9,.0f} {stop:7,.0f} "
              f"{written:6,.0f} {fixed[tool] / 1e6:10.1f}")


def import_report() -> None:
    """Instructions `import tarn._tarn` adds to `python -c pass`, whole process under callgrind,
    with every module's byte code cached (in a cache of its own, written by a first run)."""
    if not shutil.which("valgrind"):
        print("\n(valgrind not found: no import count)")
        return
    programs = {"pass": "pass", "import tarn._tarn": "import tarn._tarn"}
    listing = ("import sys; before = set(sys.modules); import tarn._tarn; "
               "print(' '.join(sorted(set(sys.modules) - before)))")
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(cached_bytecode_env(tmp), PYTHONHASHSEED="0")
        counts = {}
        for name, program in programs.items():
            subprocess.run([sys.executable, "-c", program], env=env, check=True)  # fills the cache
            counts[name] = callgrind_totals([sys.executable, "-c", program], env, repr(program))
        modules = subprocess.run([sys.executable, "-c", listing], env=env, check=True, capture_output=True,
                                 text=True).stdout.split()
    more = counts["import tarn._tarn"] - counts["pass"]
    print(f"\nimport tarn._tarn, whole process under callgrind, byte code cached: `python -c pass` "
          f"{counts['pass']:,} instructions, with the import {counts['import tarn._tarn']:,}: {more:,} more")
    print(f"  modules it imports ({len(modules)}): {' '.join(modules)}")


def bytes_report(sizes, pin: int | None = None, reps: int = 1) -> None:
    """Bytes a long run of `calls` makes the process write, with the default configuration and with
    flushing off: dirtied for the disk, less what was dropped before it was written (punched or
    deleted), from the start of recording to the end of the save; one run of each, or with `pin` the
    process held to that core in `reps` pairs (the two in alternating order, so that other work on
    the machine falls on both alike), with each pair's CPU ratio."""
    held = f"process on CPU {pin}, {reps} pairs" if pin is not None else "one run each"
    print(f"\nbytes written, calls, record + save ({held}; /proc/self/io of the process):")
    print(f"  {'records':>11} {'tool':<12} {'dirtied MB':>10} {'dropped MB':>10} {'written MB':>10} {'B/record':>8} "
          f"{'on disk MB':>10} {'record+save s':>13} {'CPU s':>6} {'peak MB':>7}")
    tools = ("tarn", "tarn-default")
    for size in sizes:
        ratios = {"cpu": [], "written": []}
        for rep in range(reps if pin is not None else 1):
            order = tools if rep % 2 == 0 else tools[::-1]
            got = {tool: measure("longrun", tool, size, pin=pin) for tool in order}
            for tool in tools:
                r = got[tool]
                written = r["write_bytes"] - r["cancelled_write_bytes"]
                disk = r["trace_disk_bytes"] + r.get("flushed_disk_bytes", 0)
                print(f"  {r['events']:>11,} {tool:<12} {r['write_bytes'] / 2**20:10,.0f} "
                      f"{r['cancelled_write_bytes'] / 2**20:10,.0f} {written / 2**20:10,.0f} "
                      f"{written / r['events']:8,.0f} {disk / 2**20:10,.0f} {r['seconds'] + r['save_seconds']:13.2f} "
                      f"{r['cpu_ns'] / 1e9:6.2f} {r['peak_rss_mb']:7.0f}")
            off, default = got["tarn"], got["tarn-default"]
            ratios["cpu"].append(default["cpu_ns"] / off["cpu_ns"])
            ratios["written"].append((default["write_bytes"] - default["cancelled_write_bytes"]) /
                                     (off["write_bytes"] - off["cancelled_write_bytes"]))
        if pin is not None:
            cpu = sorted(ratios["cpu"])
            print(f"  default against flushing off: CPU {statistics.median(cpu):.2f}x (pairs {cpu[0]:.2f}-{cpu[-1]:.2f}x), "
                  f"written {statistics.median(ratios['written']):.2f}x")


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
    parser.add_argument("--pin", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--workloads", default="calls,mix,django,library")  # also: nostores, methods, objects, ...
    parser.add_argument("--tools", default="tarn,profiler,cprofile,noop,profile-noop")
    parser.add_argument("--sections", default=",".join(DEFAULT_SECTIONS),
                        help="timing (paired runs per workload), callgrind (instructions per call), "
                             "memory (peak RSS at two lengths), cpu (whole-process CPU per call on one core), "
                             "import (instructions of importing the module), bytes (bytes written by long "
                             "runs, default configuration and flushing off; only when named)")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core the cpu section's runs are held to")
    parser.add_argument("--cpu-reps", type=int, default=9, help="pairs per tool of the cpu section")
    parser.add_argument("--bytes-rounds", default=",".join(map(str, SIZES_LONGRUN)),
                        help="rounds of calls of the bytes section")
    parser.add_argument("--bytes-pin", type=int, help="the core the bytes section's runs are held to, in pairs")
    parser.add_argument("--bytes-reps", type=int, default=5, help="pairs of the bytes section when held to a core")
    options = parser.parse_args()
    if options.child:
        workload, tool, size = options.child
        if options.pin is not None:
            # Before anything starts a thread: every thread of the run shares the one core.
            os.sched_setaffinity(0, {options.pin})
        print(json.dumps(child(workload, tool, int(size), options.lean)))
        return
    import workloads
    from tarn import _tarn

    # The children read the interpreter as this process does: through its private layout, or (some
    # times slower) through public interfaces only.
    layout, why = _tarn._interp_layout
    print(f"interpreter read through its {layout} layout" + (f" ({why})" if why else ""))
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
    if "cpu" in sections:
        for workload in chosen:
            if workload in workloads.CALLS_PER_ROUND:
                cpu_report(workload, CPU_SIZES[workload], options.cpu_reps, tools, options.cpu)
    if "import" in sections:
        import_report()
    if "bytes" in sections:
        bytes_report([int(size) for size in options.bytes_rounds.split(",")], options.bytes_pin, options.bytes_reps)


if __name__ == "__main__":
    main()
