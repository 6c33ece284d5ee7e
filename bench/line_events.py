"""What one assignment record costs, and what instruction events cost code that stores nothing.

    python bench/line_events.py TOOL WORKLOAD ROUNDS

Records ROUNDS rounds of a workload of `workloads.py` (`calls`: every call stores variables;
`nostores`: the same calls, no store) with TOOL `tarn` (frame records only) or `tarn-lines` (with
`line_events`), then prints the records it wrote. Meant for `valgrind --tool=callgrind`: for two
sizes of each tool, the difference of the totals cancels start-up and the first run's one event
per instruction offset; the difference between the tools, divided by the assignment records, is
what one costs.
"""

from __future__ import annotations

import os
import sys
import tempfile

import workloads
from overhead import ASSIGNMENT_MARK


def main():
    tool, workload, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    from tarn import monitoring

    run = workloads.setup(workload)
    with tempfile.TemporaryDirectory() as tmp:
        monitor = monitoring.start(os.path.join(tmp, "db.sqlite3"), {"line_events": tool == "tarn-lines"})
        run(rounds)
        monitoring.stop(monitor, save=False)
        data = monitor.build_trace()
    print(tool, workload, rounds, "assignment records:", data.count(ASSIGNMENT_MARK))


if __name__ == "__main__":
    main()
