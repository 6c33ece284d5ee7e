"""Trace storage of the companion package: container files, indexed in SQLite.

The native core publishes each finished trace container as `raw/<trace_id>.tarn` beside the
database and then calls `_save_trace_metadata`; a container built in memory arrives as bytes
through `save_v3_trace_chunks` instead. Either way the container stays a file of its own in `raw/`,
named `<trace_id>-<part>.tarn`, and SQLite keeps only its path and metadata, never its bytes.

A recorder that saves more than once goes on under the same trace id, so each save is kept as the
next part of its trace (a new file) rather than replacing the one before. A part the database cannot
take (busy or locked past the timeout) is moved, still held, to a part's name no file has, so the
next publication does not replace it; the native core stores it before the trace's next part, and
if its process ends first, a later store adopts it as the next part, in the order written.

Several databases may share a directory, and with it `raw/`: each lists its own containers there.

A store holds its database's write lock from `BEGIN IMMEDIATE` to `COMMIT`, and nothing in this
process may close a descriptor of a file SQLite holds locks on meanwhile (closing any descriptor of
a file drops every POSIX lock the process holds on it): no file of the database, nor any file the
process has open, is opened here for anything but SQLite. A file is moved only by a rename that
replaces nothing, so a kill leaves it under one name. A COMMIT that fails leaves its outcome unknown:
what is stored is looked up before any file is moved back.

The first store of a process in a database also deals with what earlier processes left in `raw/`
(see `tarn.leftovers`): it takes a snapshot of the directory before its write transaction, decides
from it, and carries the decision out, adopting leftovers in the same transaction as its own row,
removing copies of stored records once that transaction has committed, and naming in one warning
each file it leaves, and in one line each recording it stored leftovers of. A leftover that cannot
be dealt with is left, and never stops the store of anything else.
"""

from __future__ import annotations

import collections
import contextlib
import errno
import fcntl
import os
import sqlite3
import sys
import threading
import time
from pathlib import Path

import msgpack

from tarn import container, leftovers


def _warn(*args, error=None) -> None:
    """A warning on the "tarn" logger once the program has loaded `logging` (only then can it have
    configured any), and until then on stderr as logging's last resort writes it: `logging` is not
    imported for a save, which may run in a forked child, a signal handler or an atexit hook."""
    from tarn import _tarn  # loaded by the recording that saves; a reader of stored traces needs none

    _tarn._warn(*args, error=error)


def _rename_no_replace(source, target) -> None:
    """Moves `source` to `target`, never replacing a file there (FileExistsError then). A file
    system that cannot rename so gets a link and an unlink: a kill between them leaves one file
    under two names, which a later store tells apart as one file."""
    from tarn import _tarn

    _tarn._rename_no_replace(source, target)


_SCHEMA = """
CREATE TABLE IF NOT EXISTS trace_files (
    trace_id TEXT NOT NULL,
    part INTEGER NOT NULL,
    created_at REAL NOT NULL,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    trace_name TEXT,
    root_trace_id TEXT,
    source TEXT,
    metadata BLOB NOT NULL,
    PRIMARY KEY (trace_id, part)
)
"""

_TRACE_POINTS_SCHEMA = """
CREATE TABLE IF NOT EXISTS trace_points (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    co_name TEXT NOT NULL,
    created_at REAL NOT NULL,
    source TEXT,
    frames BLOB NOT NULL,
    "values" BLOB NOT NULL
)
"""

# Held around every use of the database. A fork waits for it (and the child starts with it
# free): a child forked in the middle of a store would inherit SQLite's record of the parent's
# locks, or a mutex SQLite held at that moment, and its own store would wait out the busy timeout
# or for ever. Each use opens a connection of its own, so a child never shares its parent's.
_in_use = threading.RLock()
os.register_at_fork(before=_in_use.acquire, after_in_parent=_in_use.release, after_in_child=_in_use.release)


class _ThreadUses(threading.local):
    depth = 0

    def __init__(self):
        self.waiting = []


# How deep this thread is in uses of the database, and the trace points that came meanwhile (from
# a signal handler or finaliser that ran there): a store of their own would wait for the
# transaction this very thread holds, so they wait for its outermost use to end.
_thread_uses = _ThreadUses()


@contextlib.contextmanager
def _used_by_this_thread():
    uses = _thread_uses
    uses.depth += 1
    try:
        yield
    finally:
        # The outermost use stores what waited while it still counts as one: its own stores, and
        # points that come meanwhile, then wait in the same line rather than each draining it one
        # level deeper.
        try:
            if uses.depth == 1:
                _store_waiting_trace_points()
        finally:
            uses.depth -= 1


_TABLES = ("trace_files", "trace_points")


def _make_tables(conn) -> None:
    """Makes the tables a new database lacks, both in one transaction: each transaction pays its
    journal's and the database's syncs. A failure leaves the transaction to the connection's close,
    which undoes it."""
    (present,) = conn.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN (?, ?)",
                              _TABLES).fetchone()
    if present == len(_TABLES):
        return
    conn.execute("BEGIN IMMEDIATE")
    conn.execute(_SCHEMA)
    conn.execute(_TRACE_POINTS_SCHEMA)
    conn.execute("COMMIT")


@contextlib.contextmanager
def _connection(db_path: Path, timeout):
    with _in_use, _used_by_this_thread():
        db_path.parent.mkdir(parents=True, exist_ok=True)
        conn = sqlite3.connect(str(db_path), timeout=float(timeout), isolation_level=None)
        try:
            _make_tables(conn)
            yield conn
        finally:
            conn.close()


def raw_path(db_path, trace_id: str) -> Path:
    """Where the native core publishes a finished container before it is stored."""
    return Path(db_path).parent / "raw" / f"{trace_id}.tarn"


def _part_name(trace_id: str, part: int) -> str:
    return f"{trace_id}-{part}.tarn"


def _sync_directory(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_metadata(path: Path) -> tuple[bytes, dict]:
    """The trace metadata record of a finished container, read through its footer and index."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return container.read_metadata(fd)
    except container.CorruptContainer as exc:
        raise ValueError(f"{path} is not a finished trace container: {exc.reason}") from None
    finally:
        os.close(fd)


def _relative(db_path: Path, path: Path) -> str:
    """A container's path as its row names it."""
    return str(Path("raw") / path.name) if path.parent == db_path.parent / "raw" else str(path)


def _insert(conn, db_path: Path, trace_id: str, source: Path, created_at: float, metadata, meta, moved) -> Path:
    """Within a write transaction: moves a container to the next part's name of its trace and
    indexes it there (the move noted in `moved`, to be undone if the transaction is not stored). A
    part's name that a file no row lists has already is skipped, never replaced."""
    meta_info = meta.get("meta")
    source_name = meta_info.get("source") if isinstance(meta_info, dict) else None
    (part,) = conn.execute(
        "SELECT COALESCE(MAX(part), -1) + 1 FROM trace_files WHERE trace_id = ?", (trace_id,)
    ).fetchone()
    size = source.stat().st_size
    while True:
        final = db_path.parent / "raw" / _part_name(trace_id, part)
        if final == source:
            break  # a part set aside under this very name
        try:
            _rename_no_replace(source, final)
        except FileExistsError:
            part += 1
            continue
        moved.append((final, source))
        break
    conn.execute(
        "INSERT INTO trace_files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (trace_id, part, created_at, _relative(db_path, final), size, meta.get("trace_name"),
         meta.get("root_trace_id"), source_name, metadata),
    )
    return final


def _store(trace_id: str, source: Path, db_path, created_at, timeout) -> Path:
    """Moves a published container to its part's own name and indexes it; returns the new path.
    The first store of the process in the database also deals with what earlier processes left."""
    db_path = Path(db_path)
    metadata, meta = _read_metadata(source)
    created_at = time.time() if created_at is None else created_at
    with _in_use, _used_by_this_thread():
        clean_up = _CleanUp.due(db_path, timeout, source)
        try:
            with _connection(db_path, timeout) as conn:
                final, adopted, moved, unknown = _write(
                    conn, db_path, clean_up,
                    lambda moved: _insert(conn, db_path, trace_id, source, created_at, metadata, meta, moved),
                    _relative(db_path, source))
            # The connection is closed: none of its locks can hold up the look at what is stored.
            if unknown is not None and not _stored_after_all(db_path, timeout, moved):
                raise unknown
            if clean_up is not None:
                clean_up.done(adopted)
        finally:
            if clean_up is not None:
                clean_up.release()
    _failures.stored()
    return final


class _Failures:
    """The cause stores fail for now: a run of failures with one cause (a full disk, a locked
    database) is told once, by its first, until a store succeeds again."""

    def __init__(self):
        self._cause = None

    def first(self, error: BaseException) -> bool:
        cause = f"{type(error).__name__}: {error}"
        first, self._cause = cause != self._cause, cause
        return first

    def stored(self) -> None:
        self._cause = None


_failures = _Failures()


def _write(conn, db_path: Path, clean_up, insert, stored_as: str):
    """One write transaction: the leftovers the clean-up adopts, then this store's own container
    (`insert(moved)`), unless a row names it at `stored_as` already (a part set aside whose earlier
    store's outcome was not known). Answers the container's path, the adoptions made, the files
    moved, and the error of a COMMIT that failed with its outcome unknown (None when it did not)."""
    moved: list[tuple[Path, Path]] = []
    conn.execute("BEGIN IMMEDIATE")
    try:
        adopted = clean_up.adopt(conn, moved) if clean_up is not None else []
        if conn.execute("SELECT 1 FROM trace_files WHERE path = ?", (stored_as,)).fetchone():
            final = db_path.parent / stored_as
        else:
            final = insert(moved)
        if moved:
            _sync_directory(final.parent)
    except BaseException:
        _roll_back(conn)
        _move_back(moved)
        raise
    try:
        conn.execute("COMMIT")
    except BaseException as error:
        if conn.in_transaction:
            # The COMMIT never happened (the database busy, say): nothing is stored.
            _roll_back(conn)
            _move_back(moved)
            raise
        # SQLite ended the transaction itself: stored or not, which one is not known.
        return final, adopted, moved, error
    return final, adopted, moved, None


def _roll_back(conn) -> None:
    """Ends a transaction that failed. SQLite may have rolled it back itself (a full disk, say):
    then there is nothing to end, and a ROLLBACK would only raise over the cause."""
    if conn.in_transaction:
        with contextlib.suppress(sqlite3.Error):
            conn.execute("ROLLBACK")


def _stored_after_all(db_path: Path, timeout, moved) -> bool:
    """After a COMMIT whose outcome is unknown: looks up whether the moved containers' rows are
    stored. True when they are; otherwise the files are moved back (or, when nothing can be looked
    up, left where a row may name them: no row then names a missing file, and a later store adopts
    what no row names)."""
    paths = [_relative(db_path, final) for final, _ in moved]
    if not paths:
        return False
    try:
        with contextlib.closing(sqlite3.connect(str(db_path), timeout=float(timeout))) as check:
            stored = {path for (path,) in check.execute(
                f"SELECT path FROM trace_files WHERE path IN ({', '.join('?' * len(paths))})", paths)}
    except sqlite3.Error:
        return False
    if len(stored) == len(paths):
        return True
    _move_back([(final, source) for final, source in moved if _relative(db_path, final) not in stored])
    return False


def _move_back(moved) -> None:
    """Puts moved containers back under the names they came from. One that cannot be moved back
    stays under its part's name, unstored: a later store adopts it."""
    for final, source in reversed(moved):
        with contextlib.suppress(OSError):
            _rename_no_replace(final, source)


def _create_locked(path: Path) -> int:
    """Creates `path` exclusively and takes its lock, as the native writer does with its temporary
    file; the file is made again if a cleaner removed it before the lock was taken."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError as exc:
            if exc.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
                return fd
            os.close(fd)
            raise
        try:
            if os.path.samestat(os.fstat(fd), os.stat(path)):
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)


# When each database's leftovers were last dealt with by this process: not again once all were,
# and not again before the time noted while some wait (for a database of the directory that could
# not be read, say).
_cleared: dict[Path, float] = {}
_RETRY_AFTER = 10.0


class _CleanUp:
    """The clean-up of raw/ by one store: the snapshot (its leftovers held until `release`), the
    decision, and carrying it out."""

    def __init__(self, db_path: Path, key: Path, taken: leftovers.Taken, plan: leftovers.Plan):
        self.db_path = db_path
        self.raw = db_path.parent / "raw"
        self.key = key
        self.taken = taken
        self.plan = plan
        self.left: list[leftovers.Leave] = []  # adoptions that could not be carried out
        self.withdrawn: list[leftovers.Withdraw] = []  # rows taken back in the store's transaction
        self.finished = False

    @classmethod
    def due(cls, db_path: Path, timeout, storing: Path) -> _CleanUp | None:
        """The clean-up a store makes, when this process has not dealt with the database's
        leftovers yet; None otherwise. Never raises: a clean-up that fails leaves everything as
        it is, for a later store."""
        try:
            key = db_path.resolve()
            if time.monotonic() < _cleared.get(key, 0.0):
                return None
            _cleared[key] = float("inf")
            taken = leftovers.snapshot(db_path, lambda: _rows(db_path, _LISTED, timeout=timeout), storing)
            if taken is None:
                return None
            try:
                plan = leftovers.decide(taken.snapshot)
                taken.keep_only({action.name for action in plan.actions
                                 if isinstance(action, (leftovers.Adopt, leftovers.Remove))})
            except BaseException:
                taken.release()
                raise
        except Exception:
            _warn("Tarn could not look through %s for what earlier processes left", db_path.parent / "raw",
                  error=sys.exception())
            _cleared[key] = time.monotonic() + _RETRY_AFTER
            return None
        if not plan.complete:
            _cleared[key] = time.monotonic() + _RETRY_AFTER
        return cls(db_path, key, taken, plan)

    def adopt(self, conn, moved) -> list[leftovers.Adopt]:
        """Within the store's write transaction: stores each leftover the decision adopts. One that
        cannot be moved to its part's name is left, with a warning once the store has ended."""
        adopted = []
        for action in self.plan.actions:
            if not isinstance(action, leftovers.Adopt) or not self.taken.still_there(self.raw, action.name):
                continue
            checked = action.checked
            try:
                _insert(conn, self.db_path, checked.trace_id, self.raw / action.name, action.written / 1e9,
                        checked.metadata, checked.meta, moved)
            except OSError as exc:
                self.left.append(leftovers.Leave(action.name, f"it cannot be moved to its part's name: {exc}"))
                continue
            adopted.append(action)
        stored = {action.name for action in adopted}
        for action in self.plan.actions:
            if isinstance(action, leftovers.Withdraw) and action.copy_of in stored:
                conn.execute("DELETE FROM trace_files WHERE trace_id = ? AND path = ?", (action.trace_id, action.path))
                self.withdrawn.append(action)
        return adopted

    def done(self, adopted: list[leftovers.Adopt]) -> None:
        """Once the store has committed: removes the copies of what is stored now, and says what
        was done."""
        self.finished = True
        stored = {action.name for action in adopted}
        removed: dict[str, list[str]] = collections.defaultdict(list)
        for action in self.plan.actions:
            if isinstance(action, leftovers.Leave):
                self.left.append(action)
            elif isinstance(action, leftovers.Remove) and (action.stored or action.copy_of in stored):
                if not self.taken.still_there(self.raw, action.name):
                    continue
                try:
                    os.unlink(self.raw / action.name)
                except OSError as exc:
                    self.left.append(leftovers.Leave(action.name, f"it is {action.how} {action.copy_of}, which is "
                                                                  f"stored, and cannot be removed: {exc}"))
                else:
                    removed[action.root].append(f"{action.name} ({action.how} {action.copy_of})")
        for action in self.withdrawn:
            with contextlib.suppress(FileNotFoundError):
                (self.db_path.parent / action.path).unlink()
            removed[action.root].append(f"{action.name} (a flushed trace whose every record is in {action.copy_of})")
        self.taken.release()
        for action in self.left:
            _warn("left %s as it is: %s", self.raw / action.name, action.reason)
        by_root = collections.defaultdict(list)
        for action in adopted:
            by_root[action.checked.root].append(action)
        for root in sorted(by_root.keys() | removed.keys()):
            actions = by_root[root]
            parts = sum(1 for action in actions if not action.flushed)
            said = (f"Tarn stored what an earlier process left in {self.raw} of recording {root}: "
                    f"{_count(parts, 'saved part')} and {_count(len(actions) - parts, 'flushed trace')}, "
                    f"{_megabytes(sum(action.size for action in actions))}") if actions else \
                f"Tarn found copies of what is stored of recording {root} in {self.raw}"
            if removed[root]:
                said += f"; removed copies of what is stored: {', '.join(removed[root])}"
            _warn("%s", said)

    def release(self) -> None:
        """Lets go of the leftovers; a clean-up whose store failed is made again by a later store."""
        self.taken.release()
        if not self.finished:
            _cleared[self.key] = time.monotonic() + _RETRY_AFTER


def _count(n: int, what: str) -> str:
    return f"{n} {what}" if n == 1 else f"{n} {what}s"


def _megabytes(size: int) -> str:
    return f"{size / 1e6:.1f} MB" if size >= 100_000 else f"{size} bytes"


_LISTED = "SELECT trace_id, root_trace_id, path FROM trace_files"


def _save_trace_metadata(trace_id, *, db_path, ignore_errors, created_at, timeout):
    """Stores the container published for `trace_id`. With `ignore_errors`, one that cannot be
    stored is set aside under a name of its own, with a warning, and its path answered: the
    trace's next publication would replace it, and the native core stores it (`_store_set_aside`)
    before the trace's next part."""
    try:
        _store(trace_id, raw_path(db_path, trace_id), db_path, created_at, timeout)
    except Exception as error:
        if not ignore_errors:
            raise
        tell = _failures.first(error)
        try:
            aside = _set_aside(trace_id, db_path=db_path)
        except OSError:
            if tell:
                _warn("could not store trace %s", trace_id, error=error)
            return None
        if tell:
            _warn("could not store trace %s; its container waits at %s for the trace's next store",
                  trace_id, aside, error=error)
        return aside
    return None


def _store_set_aside(trace_id, path, *, db_path, timeout) -> bool:
    """Stores a container `_set_aside` moved, as its trace's next part; False, leaving it where it
    is, while the database cannot take it (busy or locked, say)."""
    try:
        _store(trace_id, Path(path), db_path, None, timeout)
    except sqlite3.OperationalError:
        return False
    return True


def _set_aside(trace_id, *, db_path) -> str:
    """Moves the container published for `trace_id` to a part's name that no file has, without
    replacing any, and answers its new path. Its writer's lock goes with it, so no clean-up takes
    it while it waits; should its process end first, a later store adopts it as a part."""
    published = raw_path(db_path, trace_id)
    taken = [part for entry in os.scandir(published.parent)
             if (part := leftovers.stored_part(entry.name, trace_id)) is not None]
    part = max(taken, default=-1) + 1
    while True:
        aside = published.parent / _part_name(trace_id, part)
        try:
            _rename_no_replace(published, aside)
        except FileExistsError:
            part += 1
            continue
        return str(aside)


def _withdraw_trace(trace_id, *, db_path, timeout, keep_files=False):
    """Takes back a trace the native core stored for what it then found no trace would name (a
    flushed subtree whose placeholder never took its place, or whose placeholder was dropped): its
    rows go in one transaction, then its container files, and a container still at its published
    name. A kill between the two leaves files that no row lists, whose every record the main trace
    holds: a later store removes them as copies. With `keep_files` only the rows go: the files may
    hold records stored nowhere else (a recording abandoned before it got them back), and a later
    store decides their fate from what they hold."""
    db_path = Path(db_path)
    paths = []
    if db_path.exists():
        with _connection(db_path, timeout) as conn:
            # Looked up first without taking the write lock: most withdrawn traces were never stored.
            if conn.execute("SELECT 1 FROM trace_files WHERE trace_id = ? LIMIT 1", (trace_id,)).fetchone():
                conn.execute("BEGIN IMMEDIATE")
                try:
                    paths = [path for (path,) in conn.execute(
                        "SELECT path FROM trace_files WHERE trace_id = ?", (trace_id,))]
                    conn.execute("DELETE FROM trace_files WHERE trace_id = ?", (trace_id,))
                    conn.execute("COMMIT")
                except BaseException:
                    _roll_back(conn)
                    raise
    if keep_files:
        return
    for path in [*(db_path.parent / path for path in paths), raw_path(db_path, trace_id)]:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def save_v3_trace_chunks(trace_id, chunks, *, db_path, ignore_errors, timeout):
    """Stores a container handed over as bytes: written whole to a file of its own in raw/, held
    until it is stored. With `ignore_errors`, a container written whole that cannot be stored waits
    under that name, with a warning, for a later store to adopt it."""
    temp = None
    written = False
    try:
        raw = Path(db_path).parent / "raw"
        raw.mkdir(parents=True, exist_ok=True)
        temp = raw / f"{trace_id}.{os.getpid()}.{time.monotonic_ns()}.incoming"
        # Held until it is stored: the file is in use meanwhile.
        with os.fdopen(_create_locked(temp), "wb") as f:
            for chunk in chunks:
                f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
            written = True
            _store(trace_id, temp, db_path, None, timeout)
    except Exception as error:
        waiting = written and ignore_errors and temp.exists()
        if temp is not None and not waiting:
            with contextlib.suppress(OSError):
                temp.unlink()
        if not ignore_errors:
            raise
        if not _failures.first(error):
            pass
        elif waiting:
            _warn("could not store trace %s; its container waits at %s for a later store", trace_id, temp,
                  error=error)
        else:
            _warn("could not store trace %s", trace_id, error=error)


def _rows(db_path: Path, query: str, params=(), timeout=5) -> list[tuple]:
    """The rows of a read query; none when there is no database yet."""
    if not db_path.exists():
        return []
    with _connection(db_path, timeout) as conn:
        return conn.execute(query, params).fetchall()


def trace_files(db_path, trace_id) -> list[Path]:
    """The container files of a trace, one per save, oldest first."""
    db_path = Path(db_path)
    rows = _rows(db_path, "SELECT path FROM trace_files WHERE trace_id = ? ORDER BY part", (trace_id,))
    return [db_path.parent / row[0] for row in rows]


def flushed_trace_files(db_path, root_trace_id) -> dict[str, list[Path]]:
    """The traces flushed out of a recording: {trace id: its container files, oldest first}."""
    db_path = Path(db_path)
    rows = _rows(db_path, "SELECT trace_id, path FROM trace_files WHERE root_trace_id = ? AND trace_id != ?"
                          " ORDER BY created_at, trace_id, part", (root_trace_id, root_trace_id))
    out: dict[str, list[Path]] = {}
    for trace_id, path in rows:
        out.setdefault(trace_id, []).append(db_path.parent / path)
    return out


def load_trace_parts(db_path, trace_id) -> list[bytes]:
    """The stored containers of a trace, one per save, oldest first."""
    return [path.read_bytes() for path in trace_files(db_path, trace_id)]


def load_trace(db_path, trace_id) -> bytes | None:
    """The latest stored container of a trace, or None."""
    files = trace_files(db_path, trace_id)
    return files[-1].read_bytes() if files else None


def save_trace_point(trace_id, thread_id, co_name, frames, values, *, db_path, source, timeout):
    """Keeps the records of one trace-point call (each a MessagePack frame record) with the
    interned values they may refer to ((id, MessagePack bytes) pairs)."""
    row = (trace_id, thread_id, co_name, time.time(), source,
           msgpack.packb([bytes(f) for f in frames]), msgpack.packb([[i, bytes(v)] for i, v in values]))
    if _thread_uses.depth:
        _thread_uses.waiting.append((Path(db_path), timeout, row))
        return
    _insert_trace_point(Path(db_path), timeout, row)


def _insert_trace_point(db_path: Path, timeout, row) -> None:
    with _connection(db_path, timeout) as conn:
        conn.execute(
            'INSERT INTO trace_points (trace_id, thread_id, co_name, created_at, source, frames, "values")'
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            row,
        )


def _store_waiting_trace_points() -> None:
    waiting = _thread_uses.waiting
    while waiting:
        db_path, timeout, row = waiting.pop(0)
        try:
            _insert_trace_point(db_path, timeout, row)
        except Exception:
            _warn("could not store a trace point of %s", row[2], error=sys.exception())


def trace_points(db_path) -> list[dict]:
    """The stored trace points, oldest first: their trace, thread, function, frame records (bytes)
    and interned values ({id: bytes})."""
    rows = _rows(Path(db_path), 'SELECT trace_id, thread_id, co_name, source, frames, "values" FROM trace_points'
                                ' ORDER BY id')
    return [
        {"trace_id": trace_id, "thread_id": thread_id, "co_name": co_name, "source": source,
         "frames": msgpack.unpackb(frames), "values": dict(msgpack.unpackb(values))}
        for trace_id, thread_id, co_name, source, frames, values in rows
    ]
