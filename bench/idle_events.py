"""What one idle event costs: code that never gets hot, so that every event reaches the callback.

    python bench/idle_events.py TOOL [FUNCTIONS] [CALLS]

Makes FUNCTIONS (default 3000) small functions in a file of their own (recordable by the default
filters), then calls each CALLS (default 30) times, two events a call: below the 64 counted idle
events of a code, so the idle callbacks answer every one of them None and switch nothing off.
TOOL is `untraced`, `noop` (the no-op C callback on the same events) or `idle` (Tarn's tool
armed between sessions). Meant for `valgrind --tool=callgrind`: the difference of the totals of
two tools, divided by the events, is what the one costs more per event.
"""

from __future__ import annotations

import os
import sys
import tempfile

from overhead import arm_idle, register_noop


def make_functions(count):
    source = "\n".join(f"def f{i}(x):\n    return x + {i}\n" for i in range(count))
    namespace = {}
    exec(compile(source, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cold_code.py"), "exec"), namespace)
    return [namespace[f"f{i}"] for i in range(count)]


def arm(tool, tmp):
    if tool == "noop":
        sys.monitoring.set_events(3, register_noop())
    elif tool == "idle":
        arm_idle(tmp)


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    functions = make_functions(count)
    with tempfile.TemporaryDirectory() as tmp:
        arm(tool, tmp)
        total = 0
        for _ in range(calls):
            for f in functions:
                total = f(total)
    print(tool, count * calls * 2, "events")


if __name__ == "__main__":
    main()
