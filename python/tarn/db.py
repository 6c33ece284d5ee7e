"""Trace storage of the companion package: container files, indexed in SQLite.

The native core publishes each finished trace container as `raw/<trace_id>.tarn` beside the
database and then calls `_save_trace_metadata`; a container built in memory arrives as bytes
through `save_v3_trace_chunks` instead. Either way the container stays a file of its own in `raw/`,
named `<trace_id>-<part>.tarn`, and SQLite keeps only its path and metadata, never its bytes.

A recorder that saves more than once goes on under the same trace id, so each save is kept as the
next part of its trace (a new file) rather than replacing the one before.

A file in `raw/` is in use while a process holds its `flock`: the native writer takes it when it
creates its temporary file (".<trace_id>.tarn.<pid>.<n>.tmp") and keeps it until the published
container is stored, or until it ends; `save_v3_trace_chunks` does the same with its own
temporary file ("<trace_id>.<pid>.<n>.incoming"). A file that no process holds and no row lists
was left by a process that ended inside a recording or a save (killed, say): the first store of a
process in a database clears such files up (`_clear_leftovers`).
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import logging
import os
import re
import sqlite3
import struct
import threading
import time
from pathlib import Path

import msgpack

logger = logging.getLogger("tarn")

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

_FOOTER = 32
_RECORD_HEADER = 40
_METADATA_RECORD = 3

_TRACE_ID = r"trc_[0-9A-HJKMNP-TV-Z]{26}"
# A published container ("<trace_id>.tarn") or a stored one ("<trace_id>-<part>.tarn").
_CONTAINER_NAME = re.compile(rf"({_TRACE_ID})(?:-\d+)?\.tarn")
_TEMPORARY_NAME = re.compile(rf"\.{_TRACE_ID}\.tarn\.\d+\.\d+\.tmp|{_TRACE_ID}\.\d+\.\d+\.incoming")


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
        uses.depth -= 1
        if uses.depth == 0:
            _store_waiting_trace_points()


@contextlib.contextmanager
def _connection(db_path: Path, timeout):
    with _in_use, _used_by_this_thread():
        db_path.parent.mkdir(parents=True, exist_ok=True)
        conn = sqlite3.connect(str(db_path), timeout=float(timeout), isolation_level=None)
        try:
            conn.execute(_SCHEMA)
            conn.execute(_TRACE_POINTS_SCHEMA)
            yield conn
        finally:
            conn.close()


def raw_path(db_path, trace_id: str) -> Path:
    """Where the native core publishes a finished container before it is stored."""
    return Path(db_path).parent / "raw" / f"{trace_id}.tarn"


def _part_name(trace_id: str, part: int) -> str:
    return f"{trace_id}-{part}.tarn"


def _read_at(f, offset: int, size: int) -> bytes:
    f.seek(offset)
    data = f.read(size)
    if len(data) != size:
        raise ValueError("trace container is truncated")
    return data


def _record_payload(f, offset: int) -> tuple[int, bytes]:
    header = _read_at(f, offset, _RECORD_HEADER)
    if header[:4] != b"TR3\0":
        raise ValueError(f"no container record at offset {offset}")
    length = struct.unpack_from("<I", header, 24)[0]
    return header[4], _read_at(f, offset + _RECORD_HEADER, length)


def _metadata_of(path: Path) -> bytes:
    """The trace metadata record of a finished container, read through its footer and index."""
    with open(path, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        footer = _read_at(f, size - _FOOTER, _FOOTER)
        if footer[:8] != b"TARNEND3":
            raise ValueError(f"{path} is not a finished trace container")
        _, index = _record_payload(f, struct.unpack_from("<Q", footer, 8)[0])
        for kind, offset, *_ in msgpack.unpackb(index, raw=False, strict_map_key=False)["records"]:
            if kind == _METADATA_RECORD:
                return _record_payload(f, offset)[1]
    raise ValueError(f"{path} holds no trace metadata")


def _sync_directory(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_metadata(path: Path) -> tuple[bytes, dict]:
    metadata = _metadata_of(path)
    meta = msgpack.unpackb(metadata, raw=False, strict_map_key=False)
    return metadata, meta if isinstance(meta, dict) else {}


def _insert(conn, db_path: Path, trace_id: str, published: Path, created_at: float, metadata, meta, moved) -> Path:
    """Within a write transaction: indexes a published container as the next part of its trace and
    moves it to that part's name (noted in `moved`, to be undone if the transaction fails)."""
    meta_info = meta.get("meta")
    source = meta_info.get("source") if isinstance(meta_info, dict) else None
    (part,) = conn.execute(
        "SELECT COALESCE(MAX(part), -1) + 1 FROM trace_files WHERE trace_id = ?", (trace_id,)
    ).fetchone()
    relative = Path("raw") / _part_name(trace_id, part)
    final = db_path.parent / relative
    size = published.stat().st_size
    os.rename(published, final)
    try:
        conn.execute(
            "INSERT INTO trace_files VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (trace_id, part, created_at, str(relative), size, meta.get("trace_name"), meta.get("root_trace_id"),
             source, metadata),
        )
    except BaseException:
        os.rename(final, published)
        raise
    moved.append((final, published))
    return final


def _store(trace_id: str, published: Path, db_path, created_at, timeout) -> Path:
    """Moves a published container to its part's own name and indexes it; returns the new path."""
    db_path = Path(db_path)
    metadata, meta = _read_metadata(published)
    moved: list[tuple[Path, Path]] = []
    with _connection(db_path, timeout) as conn:
        conn.execute("BEGIN IMMEDIATE")
        try:
            _clear_leftovers(conn, db_path, moved)
            final = _insert(conn, db_path, trace_id, published, time.time() if created_at is None else created_at,
                            metadata, meta, moved)
            _sync_directory(final.parent)
        except BaseException:
            conn.execute("ROLLBACK")
            _move_back(moved)
            raise
        try:
            conn.execute("COMMIT")
        except BaseException:
            _move_back(moved)
            raise
    return final


def _move_back(moved) -> None:
    for final, published in reversed(moved):
        os.rename(final, published)


@contextlib.contextmanager
def _unused(path: Path):
    """Yields whether no process holds the file, and holds it meanwhile (a writer creating it right
    now makes it again once it is gone). Held, or on a file system without locks, it is in use as
    far as anyone can tell."""
    fd, unused = None, False
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        unused = os.path.samestat(os.fstat(fd), os.stat(path, follow_symlinks=False))
    except OSError:
        pass
    try:
        yield unused
    finally:
        if fd is not None:
            os.close(fd)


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


# Databases whose raw/ this process has cleared up.
_cleared: set[Path] = set()


def _clear_leftovers(conn, db_path: Path, moved) -> None:
    """Once per process and database, within a store's write transaction (so no store of any
    process is half done meanwhile): handles the files in raw/ that no process holds and no row
    lists. A temporary file is removed. A published container is whole (its writer synced it before
    it took its name): a trace of its own is listed as the next part of its trace; a flushed trace
    is removed, since its recording ended before a placeholder could name it, and its records are
    in the recording's own trace wherever that was saved."""
    key = db_path.resolve()
    if key in _cleared:
        return
    _cleared.add(key)
    listed = {Path(path).name for (path,) in conn.execute("SELECT path FROM trace_files")}
    try:
        entries = sorted(os.scandir(db_path.parent / "raw"), key=lambda entry: entry.name)
    except OSError:
        return
    for entry in entries:
        name, path = entry.name, Path(entry.path)
        container = _CONTAINER_NAME.fullmatch(name)
        if (container is None and not _TEMPORARY_NAME.fullmatch(name)) or name in listed:
            continue
        try:
            with _unused(path) as unused:
                if not unused:
                    continue
                if container is None:
                    path.unlink()
                    continue
                metadata, meta = _read_metadata(path)
                trace_id = container.group(1)
                if meta.get("root_trace_id") not in (None, trace_id):
                    path.unlink()
                else:
                    _insert(conn, db_path, trace_id, path, path.stat().st_mtime, metadata, meta, moved)
        except Exception:
            logger.warning("could not clear up %s", path, exc_info=True)


def _save_trace_metadata(trace_id, *, db_path, ignore_errors, created_at, timeout):
    try:
        _store(trace_id, raw_path(db_path, trace_id), db_path, created_at, timeout)
    except Exception:
        if not ignore_errors:
            raise
        logger.warning("could not store trace %s", trace_id, exc_info=True)


def _withdraw_trace(trace_id, *, db_path, timeout):
    """Takes back a trace the native core stored for what it then found no trace would name (a
    flushed subtree whose placeholder never took its place, or whose placeholder was dropped): its
    rows go in one transaction, then its container files, and a container still at its published
    name. A kill between the two leaves files that no row lists, which a later clean-up removes."""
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
                except BaseException:
                    conn.execute("ROLLBACK")
                    raise
                conn.execute("COMMIT")
    for path in [*(db_path.parent / path for path in paths), raw_path(db_path, trace_id)]:
        with contextlib.suppress(FileNotFoundError):
            path.unlink()


def save_v3_trace_chunks(trace_id, chunks, *, db_path, ignore_errors, timeout):
    temp = None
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
            _store(trace_id, temp, db_path, None, timeout)
        temp = None
    except Exception:
        if not ignore_errors:
            raise
        logger.warning("could not store trace %s", trace_id, exc_info=True)
    finally:
        if temp is not None:
            try:
                temp.unlink()
            except OSError:
                pass


def _rows(db_path: Path, query: str, params=()) -> list[tuple]:
    """The rows of a read query; none when there is no database yet."""
    if not db_path.exists():
        return []
    with _connection(db_path, 5) as conn:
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
            logger.warning("could not store a trace point of %s", row[2], exc_info=True)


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
