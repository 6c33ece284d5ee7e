"""What recording costs real programs: each program run untraced, through `python -m tarn run`
(sys.monitoring), through `python -m tarn run --profiler` (the profile hook) and under cProfile
(`python -m cProfile`), each a fresh process, as a user would start it.

Programs (`--programs`):
  script     bench/programs/value_rich.py: json round trips, dataclasses, a regular expression
             with a Python callback, string formatting
  tests      pytest over toolz's own test suite (175 tests; toolz is pure Python), the library and
             its tests copied out of the interpreter's library so that both are the program's own
  asyncio    bench/programs/orders_pipeline.py: 2,000 orders through an asyncio pipeline whose
             collector holds a growing list in its locals
  sqlformat  sqlparse's command line reindenting 200 statements (its token objects have Python
             reprs that repr reuse cannot certify), sqlparse copied out of the library
  highlight  pygments' command line highlighting a 115 kB Python file as HTML (its lexer tables are
             locals of many frames), pygments copied out of the library

Sections (`--sections`):
  cpu        whole-process CPU time (every thread: start-up, imports, the run, the save), the
             process held to one core, in pairs of fresh processes (the tool and untraced back to
             back, in alternating order), every module's byte code cached: medians of the pairs'
             extra CPU, and Tarn's extra as a multiple of cProfile's
  callgrind  instructions of the whole process under callgrind (one run each, PYTHONHASHSEED=0, one
             core), on smaller inputs for the heavy programs; the extra over untraced, as a
             multiple of cProfile's
  profile    where a recorded run's instructions go: callgrind's inclusive counts of the encoder's
             functions and the interpreter code they call, for `python -m tarn run`
  digest     a digest of each recorded run's frame records (ids, timestamps, trace ids and object
             addresses left out), to show that two builds write the same records

toolz comes from Debian's python3-toolz, which the sysroot does not hold: get it with
    cd /tmp && apt-get download python3-toolz && dpkg-deb -x python3-toolz_*.deb ~/.cache/tarn/toolz
(or give its unpacked tree with --toolz). sqlparse and pygments are the sysroot's.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAMS = ("script", "tests", "asyncio", "sqlformat", "highlight")
TOOLS = ("tarn", "profiler", "cprofile")
SECTIONS = ("cpu", "callgrind", "profile", "digest")
TOOLZ_DEFAULT = os.path.expanduser("~/.cache/tarn/toolz")
# toolz 0.12's tests that fail on this interpreter whatever records them (its introspection of
# builtins and wrapped properties predates 3.15): left out, so that a run ends as a passing one.
TOOLZ_FAILING = ("toolz/tests/test_curried.py::test_curried_operator", "toolz/tests/test_functoolz.py::test_excepts",
                 "toolz/tests/test_inspect_args.py::test_has_keywords",
                 "toolz/tests/test_inspect_args.py::test_introspect_builtin_modules",
                 "toolz/tests/test_inspect_args.py::test_inspect_wrapped_property")
# The size of each program's input: for the CPU figures, and under callgrind (about 50x slower).
SIZES = {"script": (60, 20), "tests": (None, None), "asyncio": (2000, 1000), "sqlformat": (200, 20),
         "highlight": (115_000, 6_000)}


# ---- the programs ----------------------------------------------------------------------------------

def sql_statements(count: int) -> str:
    """`count` statements of the kinds an application's SQL log holds, on one line each."""
    tables = ["orders", "customers", "items", "invoices", "shipments"]
    out = []
    for n in range(count):
        a, b = tables[n % 5], tables[(n + 2) % 5]
        kind = n % 4
        if kind == 0:
            out.append(f"select o.id, o.total, c.name, count(i.id) as items from {a} o join {b} c on c.id = o.ref_id "
                       f"left join items i on i.{a}_id = o.id where o.total > {n * 3} and c.region in ('north', "
                       f"'south', 'r{n % 7}') group by o.id, o.total, c.name having count(i.id) > {n % 4} "
                       f"order by o.total desc limit {10 + n % 50};")
        elif kind == 1:
            out.append(f"insert into {a} (id, ref_id, total, note) values ({n}, {n * 7 % 1000}, {n * 1.5:.2f}, "
                       f"'note {n}'), ({n + 1}, {n * 11 % 1000}, {n * 2.5:.2f}, 'second {n}');")
        elif kind == 2:
            out.append(f"update {a} set total = total * 1.{n % 9}, note = 'changed {n}' where id in (select ref_id "
                       f"from {b} where created_at > '2024-01-{1 + n % 28:02d}' and status = 'open');")
        else:
            out.append(f"with recent as (select id, ref_id from {a} where total between {n} and {n + 500}) "
                       f"select r.id, case when r.ref_id > {n} then 'late' else 'early' end as kind "
                       f"from recent r where exists (select 1 from {b} x where x.id = r.ref_id);")
    return "\n".join(out) + "\n"


def highlight_source(size: int) -> str:
    """The first `size` characters (to a line's end) of a large module of the interpreter's library."""
    import _pydecimal

    with open(_pydecimal.__file__, encoding="utf-8") as f:
        text = f.read()
    end = text.index("\n", size) + 1
    return text[:end]


def copy_package(name: str, into: str, source: str | None = None) -> None:
    """The package's files copied into `into`, where they are the program's own code."""
    if source is None:
        spec = importlib.util.find_spec(name)
        source = os.path.dirname(spec.origin)
    shutil.copytree(source, os.path.join(into, name), ignore=shutil.ignore_patterns("__pycache__"))


def prepare(program: str, work: str, size, toolz: str) -> tuple[list[str], str]:
    """The program's arguments (after the interpreter) and its working directory, made in `work`."""
    os.makedirs(work, exist_ok=True)
    if program == "script":
        return [os.path.join(HERE, "programs", "value_rich.py"), str(size)], work
    if program == "asyncio":
        return [os.path.join(HERE, "programs", "orders_pipeline.py"), str(size)], work
    if program == "tests":
        package = os.path.join(toolz, "usr", "lib", "python3", "dist-packages")
        if not os.path.isdir(os.path.join(package, "toolz", "tests")):
            raise SystemExit(f"toolz's tests are not in {toolz}; get them with\n"
                             f"    cd /tmp && apt-get download python3-toolz && "
                             f"dpkg-deb -x python3-toolz_*.deb {toolz}")
        if not os.path.isdir(os.path.join(work, "toolz")):
            copy_package("toolz", work, os.path.join(package, "toolz"))
            copy_package("tlz", work, os.path.join(package, "tlz"))
        deselect = [arg for test in TOOLZ_FAILING for arg in ("--deselect", test)]
        return ["-m", "pytest", "-q", "-p", "no:cacheprovider", *deselect, "toolz/tests"], work
    if program == "sqlformat":
        if not os.path.isdir(os.path.join(work, "sqlparse")):
            copy_package("sqlparse", work)
        source = os.path.join(work, f"statements-{size}.sql")
        with open(source, "w") as f:
            f.write(sql_statements(size))
        return ["-m", "sqlparse", "-r", "-k", "upper", "-o", os.devnull, source], work
    if program == "highlight":
        if not os.path.isdir(os.path.join(work, "pygments")):
            copy_package("pygments", work)
        source = os.path.join(work, f"module-{size}.py")
        with open(source, "w") as f:
            f.write(highlight_source(size))
        return ["-m", "pygments", "-l", "python", "-f", "html", "-o", os.devnull, source], work
    raise ValueError(program)


def command(tool: str, args: list[str], trace_dir: str) -> list[str]:
    py = sys.executable
    if tool == "untraced":
        return [py, *args]
    if tool == "tarn":
        return [py, "-m", "tarn", "run", "--dir", trace_dir, *args]
    if tool == "profiler":
        return [py, "-m", "tarn", "run", "--profiler", "--dir", trace_dir, *args]
    if tool == "cprofile":
        return [py, "-m", "cProfile", "-o", os.path.join(trace_dir, "profile.out"), *args]
    raise ValueError(tool)


def environment(build: str, cache: str, pythonpath: list[str] = ()) -> dict:
    """The module of `build` and the companion package first on the path; every module's byte code
    cached in `cache` (as an installed program has it)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "python"), build, *pythonpath]),
               PYTHONPYCACHEPREFIX=cache)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


# ---- running -------------------------------------------------------------------------------------

def run(cmd: list[str], cwd: str, env: dict, cpu: int | None) -> dict:
    """One fresh process: its CPU time (user and system, every thread) and wall time."""
    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=pin)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed ({proc.returncode}):\n{err.decode(errors='replace')[-3000:]}")
    return {"cpu": usage.ru_utime + usage.ru_stime, "sys": usage.ru_stime, "wall": wall,
            "stderr": err.decode(errors="replace")}


def fresh_dir(base: str, name: str) -> str:
    path = os.path.join(base, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def trace_bytes(trace_dir: str) -> int:
    raw = os.path.join(trace_dir, "raw")
    return sum(os.path.getsize(os.path.join(raw, f)) for f in os.listdir(raw)) if os.path.isdir(raw) else 0


def cpu_section(program: str, args, cwd, env, tools, reps: int, cpu: int, tmp: str) -> dict:
    traces = os.path.join(tmp, "traces")
    for tool in ("untraced", *tools):  # fills the byte-code cache
        run(command(tool, args, fresh_dir(tmp, "traces")), cwd, env, cpu)
    pairs = {tool: [] for tool in tools}
    sizes = {}
    for rep in range(reps):
        for i, tool in enumerate(tools):
            order = ("untraced", tool) if (rep + i) % 2 == 0 else (tool, "untraced")
            got = {}
            for name in order:
                got[name] = run(command(name, args, fresh_dir(tmp, "traces")), cwd, env, cpu)
                if name in ("tarn", "profiler"):
                    sizes[name] = trace_bytes(traces)
            pairs[tool].append((got[tool], got["untraced"]))
    base = statistics.median(b["cpu"] for rs in pairs.values() for _, b in rs)
    extra = {tool: statistics.median(r["cpu"] - b["cpu"] for r, b in rs) for tool, rs in pairs.items()}
    spread = {tool: sorted(r["cpu"] - b["cpu"] for r, b in rs) for tool, rs in pairs.items()}
    load = os.getloadavg()[0]
    print(f"\n{program}: whole-process CPU, one core (CPU {cpu}), {reps} pairs per tool, load {load:.1f}: "
          f"untraced {base:.3f} s")
    print(f"  {'tool':<10} {'extra s':>8} {'range':>15} {'x untraced':>10} {'x cProfile':>10} {'trace MB':>9}")
    for tool in tools:
        ref = extra.get("cprofile")
        times = f"{extra[tool] / ref:10.2f}" if ref and tool != "cprofile" else f"{'-':>10}"
        lo, hi = spread[tool][0], spread[tool][-1]
        size = f"{sizes[tool] / 2**20:9.1f}" if tool in sizes else f"{'':>9}"
        print(f"  {tool:<10} {extra[tool]:8.3f} {lo:7.3f}-{hi:<7.3f} {(base + extra[tool]) / base:10.2f} {times} {size}")
    return {"untraced": base, "extra": extra, "load": load}


def callgrind(cmd: list[str], cwd: str, env: dict, out: str, cpu: int) -> int:
    env = dict(env, PYTHONHASHSEED="0")
    run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *cmd], cwd, env, cpu)
    with open(out) as f:
        for line in f:
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"callgrind {' '.join(cmd)}: no totals")


def callgrind_section(program: str, args, cwd, env, tools, cpu: int, tmp: str) -> dict:
    counts = {}
    for tool in ("untraced", *tools):
        run(command(tool, args, fresh_dir(tmp, "traces")), cwd, env, cpu)  # fills the byte-code cache
        counts[tool] = callgrind(command(tool, args, fresh_dir(tmp, "traces")), cwd, env,
                                 os.path.join(tmp, f"callgrind.{tool}"), cpu)
    base = counts["untraced"]
    ref = counts["cprofile"] - base if "cprofile" in counts else None
    print(f"\n{program}: instructions, whole process under callgrind (one core): untraced {base / 1e6:,.0f} M")
    print(f"  {'tool':<10} {'extra M':>9} {'x untraced':>10} {'x cProfile':>10}")
    for tool in tools:
        more = counts[tool] - base
        times = f"{more / ref:10.2f}" if ref and tool != "cprofile" else f"{'-':>10}"
        print(f"  {tool:<10} {more / 1e6:9,.0f} {counts[tool] / base:10.2f} {times}")
    return counts


# The encoder's functions and what they call, by the name callgrind_annotate shows.
PROFILE_PATTERN = re.compile(r"tarn::|PyObject_Repr|PyUnicode_AsUTF8|_PyEval_EvalFrame|PyObject_Str|"
                             r"PyDict_Next|PyObject_Format")


def profile_section(program: str, args, cwd, env, cpu: int, tmp: str, top: int) -> None:
    out = os.path.join(tmp, "callgrind.profile")
    total = callgrind(command("tarn", args, fresh_dir(tmp, "traces")), cwd, env, out, cpu)
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               capture_output=True, text=True, check=True).stdout
    rows = []
    for line in annotated.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)", line)
        if m and PROFILE_PATTERN.search(m.group(2)):
            rows.append((int(m.group(1).replace(",", "")), m.group(2)))
    print(f"\n{program}: where `python -m tarn run` spends its {total / 1e6:,.0f} M instructions "
          f"(callgrind, inclusive; the encoder's functions and the interpreter code they call)")
    for count, name in rows[:top]:
        name = re.sub(r"\s*\[[^\]]*\]$", "", name)
        print(f"  {count / 1e6:9,.1f} M {100 * count / total:5.1f} %  {name[:150]}")


# ---- digests -------------------------------------------------------------------------------------

MASKED_KEYS = {"frame_id", "timestamp", "call_frame_id", "flushed_trace_id", "trace_id", "root_trace_id"}
ADDRESS = re.compile(rb"0x[0-9a-f]{6,}")
ADDRESS_IN_TEXT = re.compile(ADDRESS.pattern.decode())


def digest_records(trace_dir: str) -> str:
    """One digest of every frame record the run stored (each container's records in order, the
    containers' digests sorted), ids, timestamps and object addresses (in texts as in extension
    values) masked."""
    import msgpack

    sys.path.insert(0, os.path.join(ROOT, "python"))
    from tarn.container import read_container

    def mask(value):
        if isinstance(value, dict):
            return {k: ("*" if k in MASKED_KEYS else mask(v)) for k, v in value.items()}
        if isinstance(value, list):
            return [mask(v) for v in value]
        if isinstance(value, msgpack.ExtType):
            return msgpack.ExtType(value.code, ADDRESS.sub(b"0x*", value.data))
        if isinstance(value, str):  # a repr written as text (a local's default repr, say)
            return ADDRESS_IN_TEXT.sub("0x*", value)
        return value

    parts = []
    raw = os.path.join(trace_dir, "raw")
    count = 0
    for name in sorted(os.listdir(raw)):
        with open(os.path.join(raw, name), "rb") as f:
            container = read_container(f.read())
        h = hashlib.sha256()
        for token, frames in sorted(container.thread_frames().items()):
            for frame in frames:
                record = msgpack.unpackb(frame, raw=False, strict_map_key=False)
                h.update(msgpack.packb(mask(record)))
                count += 1
        for value_id, payload in sorted(container.values().items()):
            h.update(payload)
        parts.append(h.hexdigest())
    return f"{hashlib.sha256(''.join(sorted(parts)).encode()).hexdigest()[:16]} ({count} records, {len(parts)} containers)"


def digest_section(program: str, args, cwd, env, tools, tmp: str) -> dict:
    out = {}
    env = dict(env, PYTHONHASHSEED="0")
    for tool in tools:
        if tool not in ("tarn", "profiler"):
            continue
        traces = fresh_dir(tmp, "traces")
        run(["setarch", "-R", *command(tool, args, traces)], cwd, env, None)
        out[tool] = digest_records(traces)
        print(f"  {program:<10} {tool:<9} {out[tool]}")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--programs", default=",".join(PROGRAMS))
    parser.add_argument("--tools", default=",".join(TOOLS))
    parser.add_argument("--sections", default="cpu,callgrind")
    parser.add_argument("--reps", type=int, default=5, help="pairs per tool of the cpu section")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="the core runs are held to")
    parser.add_argument("--build", default=os.environ.get("TARN_BUILD_DIR", os.path.join(ROOT, "build-bench")))
    parser.add_argument("--toolz", default=TOOLZ_DEFAULT, help="where python3-toolz is unpacked")
    parser.add_argument("--top", type=int, default=40, help="rows of the profile section")
    parser.add_argument("--json", help="also write the figures to this file")
    options = parser.parse_args()
    programs = options.programs.split(",")
    tools = tuple(options.tools.split(","))
    sections = options.sections.split(",")
    results = {}
    print(f"module: {options.build}")
    with tempfile.TemporaryDirectory() as tmp:
        env = environment(options.build, os.path.join(tmp, "pycache"))
        for program in programs:
            cpu_size, callgrind_size = SIZES[program]
            got = results[program] = {}
            if "cpu" in sections:
                args, cwd = prepare(program, os.path.join(tmp, program), cpu_size, options.toolz)
                got["cpu"] = cpu_section(program, args, cwd, env, tools, options.reps, options.cpu, tmp)
            if "callgrind" in sections or "profile" in sections:
                args, cwd = prepare(program, os.path.join(tmp, program), callgrind_size, options.toolz)
                if "callgrind" in sections:
                    got["callgrind"] = callgrind_section(program, args, cwd, env, tools, options.cpu, tmp)
                if "profile" in sections:
                    profile_section(program, args, cwd, env, options.cpu, tmp, options.top)
            if "digest" in sections:
                args, cwd = prepare(program, os.path.join(tmp, program), cpu_size, options.toolz)
                got["digest"] = digest_section(program, args, cwd, env, tools, tmp)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
