"""Trace storage of the companion package: container files, indexed in SQLite.

The native core publishes each finished trace container as `raw/<trace_id>.tarn` beside the
database and then calls `_save_trace_metadata`; a container built in memory arrives as bytes
through `save_v3_trace_chunks` instead. Either way the container stays a file of its own in `raw/`,
named `<trace_id>-<part>.tarn`, and SQLite keeps only its path and metadata, never its bytes.

A recorder that saves more than once goes on under the same trace id, so each save is kept as the
next part of its trace (a new file) rather than replacing the one before. A part the database cannot
take (busy or locked past the timeout) is moved, still held, to a part's name no file has, so the
next publication does not replace it; the native core stores it before the trace's next part, and
if its process ends first, the next clear-up adopts it as the next part, in the order written.

Several databases may share a directory, and with it `raw/`: each lists its own containers there.

A file in `raw/` is in use while a process holds its `flock`: the native writer takes it when it
creates its temporary file (".<trace_id>.tarn.<pid>.<n>.tmp") and keeps it until the published
container is stored (a flushed trace's until its flush has named it, or withdrawn it), or until it
ends; `save_v3_trace_chunks` does the same with its own
temporary file ("<trace_id>.<pid>.<n>.incoming"); and a clear-up holds a container it adopts until
its row is committed. So a file that no process holds has no store under way: its row is
committed, or its writer or store gave up, or its process ended inside a recording or a save
(killed, say). The first store of a process in a database clears such leftovers up
(`_clear_leftovers`), by one rule:

    Recovery decides a file's fate from the rows and placeholders that name it and from its own
    checked contents, never from its name, and leaves alone what any other database or live
    process could own.

- Only regular files are looked at, each opened once, without following a link or waiting (the
  open of a FIFO would wait for a writer), and first locked: what a process holds is left alone.
- What any database of the directory lists is theirs. Every other SQLite database there with a
  trace table is read, once before the files are locked and once after (a store that committed in
  between let go of its lock only after its commit), and whatever it lists is left alone; one that
  cannot be read leaves the whole clear-up for another time.
- A temporary file no process holds is removed: its writer is gone before it published anything.
- A container is read whole and checked as the container format defines (the header, each record's
  header and payload CRCs or a chunk's length prefix, the index against the records, the spans
  against the chunks, the footer), and every frame a span reads must decode. One that does not
  check out, or that holds another trace than its name says, is left as it is, with a warning.
- A container belongs to the recording its metadata names as root (itself when none). A recording
  that another database has rows of is that database's. Ours are the recordings this database has
  rows of, and, when no other database is in the directory, every other one. One with rows in no
  database, among several, is nobody's to list: its main traces are left with a warning, and what
  they name stays with them.
- Of our recordings, a whole trace of its own (a main trace) is listed as the next part of its trace,
  in the order the files were written. A flushed trace is listed when a placeholder names it in a
  stored or adopted container of its recording (followed through flushed traces, whose own
  placeholders may name more); a second file of a trace already stored is left, with a warning.
  A flushed trace nothing names is removed, with a warning: no trace can reach it, since either
  the save that overtook its flush holds its records whole, or the part of its recording that would
  have named it ended with its process. Nothing is removed while a container of its recording
  could not be checked, nor what a container left in place names.
- Whatever is removed, other than a temporary file, is named in a warning.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import fcntl
import logging
import os
import re
import sqlite3
import stat
import struct
import threading
import time
import urllib.parse
import zlib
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

_HEADER = 24
_FOOTER = 32
_RECORD_HEADER = 40
_CHUNK_RECORD = 1
_METADATA_RECORD = 3
_INDEX_RECORD = 4
# How a flushed subtree's placeholder record begins: a map of seven entries, the first "type" with
# "subtree_flushed".
_PLACEHOLDER = b"\x87\xa4type\xafsubtree_flushed"
_SQLITE_MAGIC = b"SQLite format 3\0"

_TRACE_ID = r"trc_[0-9A-HJKMNP-TV-Z]{26}"
_TRACE_ID_NAME = re.compile(_TRACE_ID)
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
    with open(path, "rb") as f:
        try:
            return _metadata_record(f.fileno())
        except _Unsound as exc:
            raise ValueError(f"{path} is not a finished trace container: {exc}") from None


def _occupied(path: Path, published: Path) -> bool:
    try:
        st = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    return not os.path.samestat(st, os.stat(published))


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
    # A part's name that a file no row lists already has (one the clear-up left as it is) is
    # skipped, never replaced.
    while _occupied(final, published):
        part += 1
        relative = Path("raw") / _part_name(trace_id, part)
        final = db_path.parent / relative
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
    # Containers the clear-up adopts stay held until their rows are committed (or the transaction
    # is undone): another database's clear-up meanwhile sees them in use.
    with _connection(db_path, timeout) as conn, contextlib.ExitStack() as held:
        conn.execute("BEGIN IMMEDIATE")
        try:
            _clear_leftovers(conn, db_path, timeout, moved, held, published)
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


def _take(path: Path) -> int | None:
    """A descriptor of the regular file at `path`, holding its lock, when no process holds it:
    opened once, without following a link or waiting for a writer (a FIFO's open would wait); None
    when the file is held, gone, no regular file, or on a file system without locks (in use as far
    as anyone can tell). A writer creating the file right now makes it again once it is gone."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.samestat(st, os.stat(path, follow_symlinks=False)):
                return fd
    except OSError:
        pass
    os.close(fd)
    return None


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


class _Unsound(ValueError):
    """A container file whose bytes do not check out."""


def _pread(fd: int, size: int, offset: int) -> bytes:
    parts = []
    while size > 0:
        data = os.pread(fd, min(size, 1 << 30), offset)
        if not data:
            raise _Unsound(f"it ends before offset {offset + size}")
        parts.append(data)
        size -= len(data)
        offset += len(data)
    return b"".join(parts)


def _crc(data) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def _unpack(data: bytes, what: str):
    try:
        return msgpack.unpackb(data, raw=False, strict_map_key=False)
    except Exception as exc:
        raise _Unsound(f"its {what} does not decode: {exc}") from None


def _record_at(fd: int, offset: int, end: int) -> tuple[int, int, int, int, int, int]:
    """(kind, field A, field B, field C, payload length, payload CRC) of the record header at
    `offset`, checked, with its payload ending by `end`."""
    if offset + _RECORD_HEADER > end:
        raise _Unsound(f"no record fits at offset {offset}")
    head = _pread(fd, _RECORD_HEADER, offset)
    if head[:4] != b"TR3\0" or _crc(head[:36]) != struct.unpack_from("<I", head, 36)[0]:
        raise _Unsound(f"the record header at offset {offset} does not check out")
    kind = head[4]
    a, b, c, length, length_again, payload_crc = struct.unpack_from("<IQIIII", head, 8)
    if head[5:8] != b"\0\0\0" or not 1 <= kind <= 5 or length != length_again:
        raise _Unsound(f"the record header at offset {offset} does not check out")
    if offset + _RECORD_HEADER + length > end:
        raise _Unsound(f"the record at offset {offset} runs past its end")
    return kind, a, b, c, length, payload_crc


def _payload(fd: int, offset: int, length: int, payload_crc: int) -> bytes:
    data = _pread(fd, length, offset + _RECORD_HEADER)
    if _crc(data) != payload_crc:
        raise _Unsound(f"the payload of the record at offset {offset} does not check out")
    return data


def _chunk_names(payload: bytes, count: int, spans, offset: int) -> set[str]:
    """Checks a frame chunk's length prefix and decodes the frames its thread's spans read; answers
    the trace ids that its placeholders among them name."""
    ends, pos = [], 0
    for _ in range(count):
        length = shift = 0
        while True:
            if pos >= len(payload) or shift > 63:
                raise _Unsound(f"the frame lengths of the chunk at offset {offset} do not decode")
            byte = payload[pos]
            pos += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        ends.append(length + (ends[-1] if ends else 0))
    if pos + (ends[-1] if ends else 0) != len(payload):
        raise _Unsound(f"the frame lengths of the chunk at offset {offset} do not add up")
    frames = memoryview(payload)[pos:]
    names = set()
    for start, length in spans:
        for i in range(start, start + length):
            frame = frames[ends[i - 1] if i else 0 : ends[i]]
            try:
                if frame[: len(_PLACEHOLDER)] == _PLACEHOLDER:
                    flushed = msgpack.unpackb(frame, raw=False, strict_map_key=False).get("flushed_trace_id")
                    if isinstance(flushed, str) and _TRACE_ID_NAME.fullmatch(flushed):
                        names.add(flushed)
                else:
                    msgpack.unpackb(frame, raw=True, strict_map_key=False)
            except Exception as exc:
                raise _Unsound(f"frame {i} of the chunk at offset {offset} does not decode: {exc}") from None
    return names


@dataclasses.dataclass
class _Container:
    """What a container file that checks out says of itself."""

    trace_id: str
    metadata: bytes
    meta: dict
    names: set[str]  # the flushed traces its placeholders name

    @property
    def root(self) -> str:
        """The recording it belongs to: its root trace, or itself."""
        root = self.meta.get("root_trace_id")
        return root if isinstance(root, str) else self.trace_id


def _footer(fd: int) -> tuple[int, int]:
    """(index record offset, container size), from a footer that checks out."""
    size = os.fstat(fd).st_size
    if size < _FOOTER:
        raise _Unsound("it is shorter than a footer")
    footer = _pread(fd, _FOOTER, size - _FOOTER)
    if footer[:8] != b"TARNEND3" or _crc(footer[:24]) != struct.unpack_from("<I", footer, 24)[0] or footer[28:] != b"\0" * 4:
        raise _Unsound("its footer does not check out")
    index_offset, total = struct.unpack_from("<QQ", footer, 8)
    if total != size:
        raise _Unsound(f"its footer says {total} bytes, the file has {size}")
    return index_offset, size


def _index_payload(fd: int, index_offset: int, end: int) -> tuple[bytes, int]:
    """The payload of the index record the footer leads to, checked, and the rows it says it has."""
    kind, _, _, c, length, payload_crc = _record_at(fd, index_offset, end)
    if kind != _INDEX_RECORD or index_offset + _RECORD_HEADER + length != end:
        raise _Unsound("its footer does not lead to its index")
    return _payload(fd, index_offset, length, payload_crc), c


def _index(fd: int, index_offset: int, end: int) -> dict:
    payload, c = _index_payload(fd, index_offset, end)
    index = _unpack(payload, "index")
    if (not isinstance(index, dict) or not isinstance(index.get("records"), list)
            or not isinstance(index.get("threads"), dict) or len(index["records"]) != c):
        raise _Unsound("its index does not have the index's shape")
    return index


def _metadata_offsets(payload: bytes, count: int) -> list[int]:
    """The offsets of the index's metadata rows, its shape checked as `_index` checks it. Read a row
    at a time, the threads' spans skipped: a long recording's index decoded whole is thousands of
    objects made at once, each page of them a fault; a row at a time reuses the last one's memory."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=max(len(payload), 1))
    unpacker.feed(payload)
    offsets, rows, threads = [], None, False
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == "records":
                offsets, rows = [], unpacker.read_array_header()
                for _ in range(rows):
                    row = unpacker.unpack()
                    if isinstance(row, list) and len(row) == 6 and row[0] == _METADATA_RECORD and isinstance(row[1], int):
                        offsets.append(row[1])
            elif key == "threads":
                for _ in range(unpacker.read_map_header()):
                    unpacker.skip()
                    unpacker.skip()
                threads = True
            else:
                unpacker.skip()
    except msgpack.UnpackException as exc:
        raise _Unsound(f"its index does not decode: {exc}") from None
    except ValueError:
        raise _Unsound("its index does not have the index's shape") from None
    if unpacker.tell() != len(payload):
        raise _Unsound("its index does not decode: extra data")
    if rows != count or not threads:
        raise _Unsound("its index does not have the index's shape")
    return offsets


def _checked(fd: int) -> _Container:
    """Reads a whole container file and checks every part of it as the container format defines:
    the header and its CRC, each record's header CRC and payload CRC (a frame chunk's length prefix
    instead), the index against the records, the threads' spans against the chunks, the footer; and
    decodes every frame a span reads. Raises `_Unsound` with the first fault."""
    index_offset, size = _footer(fd)
    head = _pread(fd, _HEADER, 0)
    if head[:8] != b"TARNTRC3" or head[8:16] != b"\x03\0\x02\0\0\0\0\0":
        raise _Unsound("its header does not check out")
    header_length, header_crc = struct.unpack_from("<II", head, 16)
    offset = _HEADER + header_length
    if offset + _FOOTER > size or _crc(header_payload := _pread(fd, header_length, _HEADER)) != header_crc:
        raise _Unsound("its header does not check out")
    header = _unpack(header_payload, "header")
    if (not isinstance(header, dict) or not isinstance(header.get("trace_id"), str)
            or not isinstance(header.get("timestamp"), float)):
        raise _Unsound("its header does not have the header's shape")
    end = size - _FOOTER
    index = _index(fd, index_offset, end)
    spans: dict[tuple, list] = {}
    for token, thread_spans in index["threads"].items():
        for span in thread_spans if isinstance(thread_spans, list) else [None]:
            if not (isinstance(span, list) and len(span) == 3 and all(isinstance(n, int) and n >= 0 for n in span)):
                raise _Unsound(f"its index has a span {span!r} of thread {token!r}")
            spans.setdefault((token, span[0]), []).append((span[1], span[2]))
    chunks: dict[tuple, int] = {}
    metadata = None
    names: set[str] = set()
    for row in index["records"]:
        if offset >= index_offset:
            raise _Unsound("its index lists records after the index")
        kind, a, b, c, length, payload_crc = _record_at(fd, offset, index_offset)
        if row != [kind, offset, length, a, b, c]:
            raise _Unsound(f"its index row {row!r} does not match the record at offset {offset}")
        if kind == _CHUNK_RECORD:
            if payload_crc != 0 or (a, b) in chunks:
                raise _Unsound(f"the chunk at offset {offset} does not check out")
            chunks[(a, b)] = c
            wanted = spans.get((a, b), ())
            if any(start + n > c for start, n in wanted):
                raise _Unsound(f"a span reads past the chunk at offset {offset}")
            names |= _chunk_names(_pread(fd, length, offset + _RECORD_HEADER), c, wanted, offset)
        else:
            if kind == _INDEX_RECORD or c != 1:
                raise _Unsound(f"the record at offset {offset} does not check out")
            payload = _payload(fd, offset, length, payload_crc)
            if kind == _METADATA_RECORD:
                if metadata is not None:
                    raise _Unsound("it holds two metadata records")
                metadata = payload
        offset += _RECORD_HEADER + length
    if offset != index_offset:
        raise _Unsound("its index does not list every record")
    if any(key not in chunks for key in spans):
        raise _Unsound("its index names a chunk it does not hold")
    if metadata is None:
        raise _Unsound("it holds no trace metadata")
    meta = _unpack(metadata, "metadata")
    if not isinstance(meta, dict) or meta.get("trace_id") != header["trace_id"]:
        raise _Unsound("its metadata is of another trace than its header")
    return _Container(header["trace_id"], metadata, meta, names)


def _metadata_record(fd: int) -> tuple[bytes, dict]:
    """The trace metadata record of a container and its decoded map, read through its footer and
    index alone."""
    index_offset, size = _footer(fd)
    for offset in _metadata_offsets(*_index_payload(fd, index_offset, size - _FOOTER)):
        kind, _, _, _, length, payload_crc = _record_at(fd, offset, index_offset)
        if kind == _METADATA_RECORD:
            metadata = _payload(fd, offset, length, payload_crc)
            meta = _unpack(metadata, "metadata")
            return metadata, meta if isinstance(meta, dict) else {}
    raise _Unsound("it holds no trace metadata")


def _root_of_unsound(fd: int) -> str | None:
    """The recording an unsound container says it belongs to, when its footer, index and metadata
    still check out; None when nothing can be decided."""
    try:
        meta = _metadata_record(fd)[1]
    except Exception:
        return None
    trace_id, root = meta.get("trace_id"), meta.get("root_trace_id")
    return root if isinstance(root, str) else trace_id if isinstance(trace_id, str) else None


def _file_names(path: Path) -> set[str]:
    """The flushed traces the placeholders of a stored container name. Raises when it cannot be
    read or does not check out."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise _Unsound(f"{path} is no regular file")
        return _checked(fd).names
    finally:
        os.close(fd)


@dataclasses.dataclass
class _Listing:
    """What one database lists: its rows, their container names and the recordings (root traces)
    they belong to."""

    rows: list[tuple]
    names: set[str]
    roots: set[str]

    @classmethod
    def of(cls, rows) -> _Listing:
        rows = [(trace_id, root or trace_id, path) for trace_id, root, path in rows]
        return cls(rows, {Path(path).name for _, _, path in rows},
                   {trace_id for trace_id, _, _ in rows} | {root for _, root, _ in rows})


_LISTED = "SELECT trace_id, root_trace_id, path FROM trace_files"


def _is_other_database(path: str, own: os.stat_result) -> bool:
    """Whether a directory entry is an SQLite database file other than `own` (a link to one counts:
    its containers are in this directory's raw/ too). Read without waiting, as it is."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except FileNotFoundError:
        return False
    try:
        st = os.fstat(fd)
        return (stat.S_ISREG(st.st_mode) and not os.path.samestat(st, own)
                and os.pread(fd, len(_SQLITE_MAGIC), 0) == _SQLITE_MAGIC)
    finally:
        os.close(fd)


def _other_listings(db_path: Path, timeout) -> list[_Listing]:
    """What every other trace database in the directory lists. Raises when one of them cannot be
    read: what it lists is not known then."""
    own = os.stat(db_path)
    out = []
    for entry in os.scandir(db_path.parent):
        if not entry.is_file() or not _is_other_database(entry.path, own):
            continue
        uri = "file:" + urllib.parse.quote(entry.path) + "?mode=rw"
        conn = sqlite3.connect(uri, uri=True, timeout=float(timeout), isolation_level=None)
        try:
            if conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'trace_files'").fetchone():
                out.append(_Listing.of(conn.execute(_LISTED).fetchall()))
        finally:
            conn.close()
    return out


# Databases whose raw/ this process has cleared up.
_cleared: set[Path] = set()


def _clear_leftovers(conn, db_path: Path, timeout, moved, held: contextlib.ExitStack, storing: Path) -> None:
    """Once per process and database, within a store's write transaction (so no store of this
    database, in any process, is half done meanwhile): gives each file in raw/ that no process
    holds and no database of the directory lists its fate, as the module's docstring says.
    Adopted containers stay held (`held`) until the transaction has ended. The container being
    stored (`storing`) is held by this process: it is passed over without being opened, and when
    nothing else is there, neither the rows nor the other databases are read."""
    key = db_path.resolve()
    if key in _cleared:
        return
    _cleared.add(key)
    raw = db_path.parent / "raw"
    try:
        names = sorted(entry.name for entry in os.scandir(raw) if entry.is_file(follow_symlinks=False)
                       and (_CONTAINER_NAME.fullmatch(entry.name) or _TEMPORARY_NAME.fullmatch(entry.name))
                       and not (entry.name == storing.name and storing.parent == raw))
    except OSError:
        return
    if not names:
        return
    own = _Listing.of(conn.execute(_LISTED).fetchall())
    if not (names := [name for name in names if name not in own.names]):
        return
    try:
        others = _other_listings(db_path, timeout)
    except Exception:
        logger.warning("left %s as it is: a database beside %s cannot be read", raw, db_path, exc_info=True)
        return
    listed = set().union(*(other.names for other in others))
    taken: dict[str, int] = {}
    for name in names:
        if name in listed or (fd := _take(raw / name)) is None:
            continue
        if _TEMPORARY_NAME.fullmatch(name):
            # Its writer is gone (its lock with it) before the container was published.
            try:
                (raw / name).unlink()
            except OSError:
                logger.warning("could not clear up %s", raw / name, exc_info=True)
            os.close(fd)
            continue
        held.callback(os.close, fd)
        taken[name] = fd
    if not taken:
        return
    # Stored by another database after its listing was read and before its lock was let go: its.
    try:
        others = _other_listings(db_path, timeout)
    except Exception:
        logger.warning("left %s as it is: a database beside %s cannot be read", raw, db_path, exc_info=True)
        return
    for other in others:
        for name in other.names & taken.keys():
            del taken[name]
    _settle(conn, db_path, own, others, taken, moved)


def _settle(conn, db_path: Path, own: _Listing, others: list[_Listing], taken: dict[str, int], moved) -> None:
    """Adopts, removes or leaves each unlisted container no process holds (`taken`: name ->
    descriptor): by the recording it says it belongs to, the rows of that recording in each
    database, and the placeholders of its stored and adopted containers."""
    raw = db_path.parent / "raw"
    sound: dict[str, _Container] = {}
    staying: list[_Container] = []  # left as they are; what they name stays too
    blocked: set[str | None] = set()  # recordings whose flushed traces nothing may remove (None: every one)
    for name, fd in taken.items():
        try:
            container = _checked(fd)
        except Exception as exc:
            logger.warning("left %s as it is: it is not a whole trace container (%s)", raw / name, exc)
            blocked.add(_root_of_unsound(fd))
            continue
        if container.trace_id != _CONTAINER_NAME.fullmatch(name).group(1):
            logger.warning("left %s as it is: it holds trace %s, not the trace its name says", raw / name,
                           container.trace_id)
            staying.append(container)
        else:
            sound[name] = container
    theirs = set().union(*(other.roots for other in others))
    for root in sorted({container.root for container in sound.values()}):
        group = {name: c for name, c in sound.items() if c.root == root}
        if root in theirs:
            continue  # another database's recording: that database's clear-up sees to it
        # In the order they were written (a recording's saves may share one start timestamp).
        mains = sorted((os.fstat(taken[name]).st_mtime_ns, name) for name, c in group.items() if c.trace_id == root)
        flushed = sorted(name for name, c in group.items() if c.trace_id != root)
        if root not in own.roots and others:
            # Several databases share the directory and none has a row of this recording.
            for _, name in mains:
                logger.warning("left %s as it is: no database beside it has a row of its recording %s",
                               raw / name, root)
                staying.append(group[name])
            _remove_unnamed(raw, group, flushed, staying, blocked, root)
            continue
        named: set[str] = set()
        for trace_id, row_root, path in own.rows:
            if row_root == root:
                try:
                    named |= _file_names(db_path.parent / path)
                except Exception:
                    blocked.add(root)  # what it names is not known
        stored = {trace_id for trace_id, _, _ in own.rows}
        for _, name in mains:
            _adopt(conn, db_path, name, group[name], moved)
            named |= group[name].names
        # Placeholders can be nested: a flushed trace adopted may name further ones.
        while adoptable := [n for n in flushed if group[n].trace_id in named and group[n].trace_id not in stored]:
            for name in adoptable:
                if group[name].trace_id in stored:
                    continue  # a second file of one trace: left below
                _adopt(conn, db_path, name, group[name], moved)
                stored.add(group[name].trace_id)
                named |= group[name].names
                flushed.remove(name)
        for name in [n for n in flushed if group[n].trace_id in stored]:
            logger.warning("left %s as it is: its trace %s is stored already", raw / name, group[name].trace_id)
            staying.append(group[name])
            flushed.remove(name)
        _remove_unnamed(raw, group, flushed, staying, blocked, root)


def _adopt(conn, db_path: Path, name: str, container: _Container, moved) -> None:
    path = db_path.parent / "raw" / name
    _insert(conn, db_path, container.trace_id, path, path.stat().st_mtime, container.metadata, container.meta, moved)


def _remove_unnamed(raw: Path, group: dict[str, _Container], flushed: list[str], staying, blocked, root: str) -> None:
    """Removes the flushed containers of recording `root` that nothing stored, adopted or left in
    place names: their recording ended before a placeholder naming them was stored."""
    if root in blocked or None in blocked:
        return
    named = set().union(*(container.names for container in staying if container.root == root))
    kept = set()
    while more := [n for n in flushed if n not in kept and group[n].trace_id in named]:
        kept.update(more)
        named = named.union(*(group[n].names for n in more))
    for name in flushed:
        if name in kept:
            continue
        try:
            (raw / name).unlink()
        except OSError:
            logger.warning("could not clear up %s", raw / name, exc_info=True)
        else:
            logger.warning("removed %s: no stored placeholder names its flushed trace %s (its recording %s ended"
                           " before one was)", raw / name, group[name].trace_id, root)


def _save_trace_metadata(trace_id, *, db_path, ignore_errors, created_at, timeout):
    """Stores the container published for `trace_id`. With `ignore_errors`, one that cannot be
    stored is set aside under a name of its own, with a warning, and its path answered: the
    trace's next publication would replace it, and the native core stores it (`_store_set_aside`)
    before the trace's next part."""
    try:
        _store(trace_id, raw_path(db_path, trace_id), db_path, created_at, timeout)
    except Exception:
        if not ignore_errors:
            raise
        try:
            aside = _set_aside(trace_id, db_path=db_path)
        except OSError:
            logger.warning("could not store trace %s", trace_id, exc_info=True)
            return None
        logger.warning("could not store trace %s; its container waits at %s for the trace's next store",
                       trace_id, aside, exc_info=True)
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
    replacing any, and answers its new path. Its writer's lock goes with it, so no clear-up takes
    it while it waits; should its process end first, the next clear-up adopts it as a part."""
    published = raw_path(db_path, trace_id)
    taken = [int(m.group(1)) for entry in os.scandir(published.parent)
             if (m := re.fullmatch(re.escape(trace_id) + r"-(\d+)\.tarn", entry.name))]
    part = max(taken, default=-1) + 1
    while True:
        aside = published.parent / _part_name(trace_id, part)
        try:
            os.link(published, aside)
        except FileExistsError:
            part += 1
            continue
        os.unlink(published)
        return str(aside)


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
