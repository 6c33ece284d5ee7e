"""`python -m tarn run SCRIPT [ARGS...]`: runs a script as `python SCRIPT` would, recording it.

The trace goes to `.tarn/` in the working directory (database `.tarn/db.sqlite3`, containers in
`.tarn/raw/`); the trace id, the container's path and the frame records per thread are printed
when the script ends.
"""

from __future__ import annotations

import argparse
import os
import runpy
import sys
import threading
import traceback
from pathlib import Path

from tarn import container, db, monitoring


def _run_script(script: str, args: list[str]) -> int:
    sys.argv = [script, *args]
    sys.path[0] = os.path.dirname(os.path.abspath(script))
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as exit_:
        code = exit_.code
        if code is None:
            return 0
        if isinstance(code, int):
            return code
        print(code, file=sys.stderr)
        return 1
    except BaseException:  # as the interpreter would: report it, fail, and still save the trace
        traceback.print_exc()
        return 1
    finally:
        _join_threads()
    return 0


def _join_threads() -> None:
    """Waits for the script's non-daemon threads, as the interpreter does before it exits."""
    current = threading.current_thread()
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon:
            thread.join()


def _summary(db_path: Path, trace_id: str) -> None:
    raw = db.raw_path(db_path, trace_id)
    data = raw.read_bytes() if raw.exists() else db.load_trace(db_path, trace_id)
    if data is None:
        print(f"tarn: trace {trace_id} was not saved", file=sys.stderr)
        return
    if not raw.exists():
        # The database keeps the container; leave a copy where the containers live.
        raw.parent.mkdir(parents=True, exist_ok=True)
        raw.write_bytes(data)
    summary = container.summarize(data)
    print(f"trace id: {summary['trace_id']}")
    print(f"container: {raw}")
    for thread in summary["threads"]:
        print(f"thread {thread['name']} ({thread['thread_id']}): {thread['frames']} frame records")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tarn")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a script and record it")
    run.add_argument("script")
    run.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)

    db_path = Path.cwd() / ".tarn" / "db.sqlite3"
    db_path.parent.mkdir(parents=True, exist_ok=True)
    monitor = monitoring.start(db_path, {}, source="tarn run")
    trace_id = monitor.trace_id
    try:
        status = _run_script(options.script, options.args)
    finally:
        monitoring.stop(monitor)
    sys.stdout.flush()
    _summary(db_path, trace_id)
    return status


if __name__ == "__main__":
    sys.exit(main())
