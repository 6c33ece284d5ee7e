"""Reads back everything a recording stored: its main trace's parts and the flushed traces their
"subtree_flushed" placeholders name, so a test can check that every record is there exactly once
and that no flushed trace is left unreferenced."""

from __future__ import annotations

import collections
import sqlite3
from pathlib import Path

from profiler_support import decode
from tarn.container import read_container


def rows(db_path):
    """(trace_id, part, root_trace_id, path) of every stored container."""
    if not Path(db_path).exists():
        return []
    conn = sqlite3.connect(str(db_path))
    try:
        return conn.execute("SELECT trace_id, part, root_trace_id, path FROM trace_files ORDER BY rowid").fetchall()
    finally:
        conn.close()


def container_records(data):
    """The decoded records of a container, thread after thread in token order."""
    out = []
    for _, frames in sorted(read_container(data).thread_frames().items()):
        out.extend(decode(f) for f in frames)
    return out


class Closure:
    """The records of a recording `main_id` in `db_path`: `extra` containers (bytes, e.g. what
    build_trace returned before any part was stored: they were cut first), then the stored parts of
    the main trace, with every placeholder replaced by the records of the flushed trace it names
    (recursively)."""

    def __init__(self, db_path, main_id, extra=()):
        self.db_path = Path(db_path)
        self.main_id = main_id
        self.rows = rows(db_path)
        self.paths = {}
        for trace_id, part, _, path in self.rows:
            self.paths.setdefault(trace_id, []).append(self.db_path.parent / path)
        self.named = collections.Counter()  # flushed trace id -> placeholders naming it
        self.records = []
        self.parts = []  # beside each record: the part of the main trace it was reached from (None: `extra`)
        for data in extra:
            self._expand(container_records(data), None)
        main_parts = [part for trace_id, part, _, _ in self.rows if trace_id == main_id]
        for part, path in zip(main_parts, self.paths.get(main_id, [])):
            self._expand(container_records(path.read_bytes()), part)

    def _expand(self, records, part):
        for r in records:
            if r.get("type") != "subtree_flushed":
                self.records.append(r)
                self.parts.append(part)
                continue
            flushed = r["flushed_trace_id"]
            self.named[flushed] += 1
            for path in self.paths.get(flushed, []):
                self._expand(container_records(path.read_bytes()), part)

    def events(self, *co_names):
        """{frame_id: [event, ...]} of the frame records of the given code names."""
        out = collections.defaultdict(list)
        for r in self.records:
            if r.get("type") == "frame" and r.get("co_name") in co_names:
                out[r["frame_id"]].append(r["event"])
        return dict(out)

    def out_of_order(self, *co_names):
        """The frames of the given code names whose return comes before their call, each as
        (frame_id, part of the return, part of the call, seconds from the call to the return)."""
        seen = {}  # frame_id -> (part, timestamp) of its first return still waiting for a call
        out = []
        for r, part in zip(self.records, self.parts):
            if r.get("type") != "frame" or r.get("co_name") not in co_names:
                continue
            if r["event"] == "return":
                seen.setdefault(r["frame_id"], (part, r.get("timestamp")))
            elif r["event"] == "call" and r["frame_id"] in seen:
                returned_part, returned_at = seen.pop(r["frame_id"])
                gap = None if returned_at is None or r.get("timestamp") is None else returned_at - r["timestamp"]
                out.append((r["frame_id"], returned_part, part, gap))
        return out

    def flushed_rows(self):
        """The stored traces other than the main one that name it as their root."""
        return sorted({t for t, _, root, _ in self.rows if root == self.main_id and t != self.main_id})

    def unreferenced(self):
        """What is wrong with the links, by kind (empty when nothing is): flushed traces stored under
        this recording that no placeholder names, those named more than once or named and not
        stored; and container files in raw/ that no row lists."""
        flushed = set(self.flushed_rows())
        listed = {str(p) for ps in self.paths.values() for p in ps}
        raw = self.db_path.parent / "raw"
        stray = sorted(str(p) for p in raw.glob("*.tarn") if str(p) not in listed) if raw.exists() else []
        found = {
            "unnamed": sorted(flushed - set(self.named)),
            "named_twice": sorted(t for t, n in self.named.items() if n > 1),
            "named_but_missing": sorted(t for t in self.named if t not in self.paths),
            "stray_files": stray,
        }
        return {kind: names for kind, names in found.items() if names}
