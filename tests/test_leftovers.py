"""The decision a store makes about the files earlier processes left in raw/, from a snapshot of
the directory alone: a table of directory states and what becomes of each file; and which files
beside the database make the decision wait."""

import contextlib
import sqlite3

import pytest

from tarn import container
from tarn.leftovers import Adopt, Leave, Leftover, Remove, Snapshot, Stored, Withdraw, decide, open_here, \
    other_listings


def trace(c):
    return "trc_" + c * 26


A, B, F, G, X = trace("A"), trace("B"), trace("F"), trace("G"), trace("X")


def whole(trace_id, root=None):
    return container.Checked(trace_id, 1.0, b"\x80", {"trace_id": trace_id, "root_trace_id": root}, set(), 1)


def left(name, trace_id=None, root=None, *, inode=None, written=0, fault=None, held=False, size=100, digest=None,
         frames=(), holds=()):
    """A leftover named `name`: a whole container of `trace_id` (a flushed trace of `root`, a main
    trace without one), or, with `fault`, one that does not check out."""
    checked = whole(trace_id, root) if trace_id and not fault else None
    return Leftover(name, (1, inode if inode is not None else hash(name) % 10**6), size, written, held,
                    root or trace_id, checked, fault, digest, frozenset(frames), frozenset(holds))


def stored(trace_id, part=0, root=None, *, inode=None, size=100, digest=None, holds=(), frames=()):
    return Stored(trace_id, root or trace_id, f"raw/{trace_id}-{part}.tarn",
                  (1, inode or 7_000_000 + part), size, digest, frozenset(holds),
                  frozenset(frames))


def outcome(plan):
    """Each action as (kind, file, what it says: adopted as a flushed trace or a main part, the copy
    kept, the warning's reason)."""
    out = []
    for action in plan.actions:
        if isinstance(action, Adopt):
            out.append(("adopt", action.name, "flushed" if action.flushed else "part"))
        elif isinstance(action, Remove):
            out.append(("remove", action.name, action.copy_of))
        elif isinstance(action, Withdraw):
            out.append(("withdraw", action.name, action.copy_of))
        else:
            out.append(("leave", action.name, action.reason))
    return out


CASES = {
    "a file a live process holds is left to it": (
        Snapshot(leftovers=(left(f"{A}.tarn", A, held=True),), own_roots=frozenset({A})),
        []),
    "an unfinished container is kept with a warning": (
        Snapshot(leftovers=(left(f".{A}.tarn.7.0.tmp", fault="bad footer magic"),)),
        [("leave", f".{A}.tarn.7.0.tmp",
          "it is an unfinished trace container, kept for the records it holds (bad footer magic)")]),
    "a damaged container is left with a warning": (
        Snapshot(leftovers=(left(f"{A}-0.tarn", A, fault="frame 1 is not MessagePack"),), own_roots=frozenset({A})),
        [("leave", f"{A}-0.tarn", "it is not a whole trace container (frame 1 is not MessagePack)")]),
    "a saved part of our recording is adopted": (
        Snapshot(leftovers=(left(f"{A}.tarn", A),), stored=(stored(A),), own_roots=frozenset({A})),
        [("adopt", f"{A}.tarn", "part")]),
    "saved parts are adopted in the order they were written": (
        Snapshot(leftovers=(left(f"{A}-2.tarn", A, written=5), left(f"{A}.tarn", A, written=9),
                            left(f".{A}.tarn.3.1.tmp", A, written=1)), own_roots=frozenset({A})),
        [("adopt", f".{A}.tarn.3.1.tmp", "part"), ("adopt", f"{A}-2.tarn", "part"), ("adopt", f"{A}.tarn", "part")]),
    "a recording no database has rows of, alone in its directory, is adopted": (
        Snapshot(leftovers=(left(f"{A}.tarn", A), left(f"{F}.tarn", F, A))),
        [("adopt", f"{A}.tarn", "part"), ("adopt", f"{F}.tarn", "flushed")]),
    "a flushed trace no placeholder names is adopted": (
        Snapshot(leftovers=(left(f"{F}.tarn", F, A, frames={b"f1", b"f2"}),), stored=(stored(A, holds={b"f1"}),),
                 own_roots=frozenset({A})),
        [("adopt", f"{F}.tarn", "flushed")]),
    "a flushed trace whose every record a stored part holds is removed": (
        Snapshot(leftovers=(left(f"{F}.tarn", F, A, frames={b"f1", b"f2"}),),
                 stored=(stored(A), stored(A, 1, holds={b"f1", b"f2"})), own_roots=frozenset({A})),
        [("remove", f"{F}.tarn", f"raw/{A}-1.tarn")]),
    "a flushed trace whose every record an adopted part holds is removed with it": (
        Snapshot(leftovers=(left(f"{F}.tarn", F, A, written=1, frames={b"f1"}),
                            left(f"{A}.tarn", A, written=2, holds={b"f1"})), own_roots=frozenset({A})),
        [("adopt", f"{A}.tarn", "part"), ("remove", f"{F}.tarn", f"{A}.tarn")]),
    "a stored flushed trace whose every record an adopted part holds is taken back": (
        Snapshot(leftovers=(left(f"{A}.tarn", A, holds={b"f1", b"f2"}),),
                 stored=(stored(F, root=A, frames={b"f1", b"f2"}), stored(G, root=A, frames={b"g1"})),
                 own_roots=frozenset({A})),
        [("adopt", f"{A}.tarn", "part"), ("withdraw", f"{F}-0.tarn", f"{A}.tarn")]),
    "another name of a stored part is removed": (
        Snapshot(leftovers=(left(f"{A}-3.tarn", A, inode=7_000_000),), stored=(stored(A),), own_roots=frozenset({A})),
        [("remove", f"{A}-3.tarn", f"raw/{A}-0.tarn")]),
    "a copy of a stored part's bytes is removed": (
        Snapshot(leftovers=(left(f"{A}-3.tarn", A, digest=b"d"),), stored=(stored(A, digest=b"d"),),
                 own_roots=frozenset({A})),
        [("remove", f"{A}-3.tarn", f"raw/{A}-0.tarn")]),
    "bytes alike in size only are adopted": (
        Snapshot(leftovers=(left(f"{A}-3.tarn", A, digest=b"d"),), stored=(stored(A, digest=b"e"),),
                 own_roots=frozenset({A})),
        [("adopt", f"{A}-3.tarn", "part")]),
    "two names of one file no row lists: one adopted, the other removed": (
        Snapshot(leftovers=(left(f"{A}.tarn", A, inode=5, written=3), left(f"{A}-1.tarn", A, inode=5, written=3)),
                 stored=(stored(A),), own_roots=frozenset({A})),
        [("adopt", f"{A}-1.tarn", "part"), ("remove", f"{A}.tarn", f"{A}-1.tarn")]),
    "a container under another trace's name is left with a warning": (
        Snapshot(leftovers=(left(f"{G}.tarn", F, A),), own_roots=frozenset({A})),
        [("leave", f"{G}.tarn", f"it holds trace {F}, not the trace its name says")]),
    "another database's recording is left to it": (
        Snapshot(leftovers=(left(f"{B}.tarn", B), left(f"{G}-0.tarn", G, B)), own_roots=frozenset({A}),
                 other_roots=frozenset({B}), other_databases=1),
        []),
    "a recording no database has rows of, among several, is left with a warning": (
        Snapshot(leftovers=(left(f"{X}.tarn", X),), own_roots=frozenset({A}), other_roots=frozenset({B}),
                 other_databases=1),
        [("leave", f"{X}.tarn", f"no database beside it has a row of its recording {X}")]),
    "while a database beside cannot be read, only our own recordings are dealt with": (
        Snapshot(leftovers=(left(f"{A}.tarn", A), left(f"{X}.tarn", X), left(f".{X}.tarn.1.2.tmp", fault="torn")),
                 own_roots=frozenset({A}), unread=("locked.sqlite3",)),
        [("adopt", f"{A}.tarn", "part")]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_each_leftover_gets_its_fate(case):
    snapshot, expected = CASES[case]
    assert outcome(decide(snapshot)) == expected


@pytest.mark.parametrize("case, complete", [
    ("a saved part of our recording is adopted", True),
    ("a recording no database has rows of, among several, is left with a warning", True),
    ("while a database beside cannot be read, only our own recordings are dealt with", False),
])
def test_a_decision_is_complete_unless_some_leftover_waits_for_a_database_beside(case, complete):
    assert decide(CASES[case][0]).complete is complete


def test_a_removal_waits_for_the_adoption_of_its_copy():
    plan = decide(CASES["a flushed trace whose every record an adopted part holds is removed with it"][0])
    removal = next(action for action in plan.actions if isinstance(action, Remove))
    assert not removal.stored and removal.copy_of == f"{A}.tarn"
    plan = decide(CASES["a flushed trace whose every record a stored part holds is removed"][0])
    assert next(action for action in plan.actions if isinstance(action, Remove)).stored


def test_nothing_is_left_without_a_reason_and_nothing_held_is_touched():
    for snapshot, _ in CASES.values():
        for action in decide(snapshot).actions:
            assert not (isinstance(action, Leave) and not action.reason)
            held = {f.name for f in snapshot.leftovers if f.held}
            assert action.name not in held


def test_only_a_file_beside_that_may_be_a_database_and_cannot_be_read_holds_leftovers_back(tmp_path, monkeypatch):
    # The files a pre-fork pool and SQLite itself keep beside the database: a worker's few words,
    # written by this process now or about to be renamed away (too small to be a database either
    # way), and another database's journal, gone at its commit as it is looked at. Only a file that
    # may be a database stays unread: open here (a descriptor of ours would drop its locks) and
    # large enough to hold a table.
    db = tmp_path / "db.sqlite3"
    with contextlib.closing(sqlite3.connect(tmp_path / "other.sqlite3")) as conn:
        conn.execute("CREATE TABLE trace_files (trace_id, root_trace_id, path)")
        conn.execute("INSERT INTO trace_files VALUES (?, NULL, ?)", (B, f"raw/{B}-0.tarn"))
        conn.commit()
    for name, size in [("worker-0.id", 30), ("worker-1.pid.new", 5), ("other.sqlite3-journal", 4096),
                       ("app.log", 4096), ("empty", 0)]:
        (tmp_path / name).write_bytes(b"x" * size)
    connect = sqlite3.connect

    def removed_as_looked_at(database, *args, **kwargs):
        if "other.sqlite3-journal" in database:
            (tmp_path / "other.sqlite3-journal").unlink()
        return connect(database, *args, **kwargs)

    monkeypatch.setattr(sqlite3, "connect", removed_as_looked_at)
    with open(tmp_path / "worker-0.id", "rb"), open(tmp_path / "app.log", "rb"), open(tmp_path / "empty", "rb"):
        listings, unread = other_listings(db, open_here(db))
    assert listings == [({f"{B}-0.tarn"}, frozenset({B}))]
    assert unread == ["app.log"]
