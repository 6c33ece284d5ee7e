"""What a store does with the files a process left in `raw/` when it ended inside a recording or a
save (killed, say): a snapshot of the directory, a decision made from the snapshot alone, and the
actions that the store (`tarn.db`) carries out.

A file in raw/ is in use while a process holds its `flock`: the native writer takes it when it
creates its temporary file (".<trace_id>.tarn.<pid>.<n>.tmp") and keeps it until the published
container is stored (a flushed trace's until its flush has named it, or withdrawn it), or until
its process ends; `tarn.db.save_v3_trace_chunks` holds its own temporary file
("<trace_id>.<pid>.<n>.incoming") the same way, and a store holds the leftovers it deals with until
it has ended. A file that no process holds and no database lists is a leftover, and its fate
follows from its own checked contents and the rows that name its recording, by one rule: nothing a
recording wrote is removed unless its records are stored elsewhere.

- A whole container (every check of `tarn.container.check_file` passes) under its own trace's name,
  of one of our recordings, is stored: a main trace as the next part of its trace, in the order the
  files were written; a flushed trace as a trace of its own, whether a stored placeholder names it
  or not (`tarn.db.flushed_trace_files` lists it with its recording).
- A copy of records that are stored already is removed: another name of a stored (or adopted) file,
  a file with the same bytes as one, or a flushed trace each of whose frames one container of its
  recording holds (a save cut its run whole into the main trace before its placeholder could take
  the run's place, and its process ended before it took the flushed trace back). A flushed trace
  stored so is taken back (row and file) when a saved part the store adopts holds its every frame.
- An empty file holds no record: it is never taken (a writer makes its file, then takes its lock).
- Anything else is left as it is, with a warning that names it and says why: a file that is not a
  whole container (an unfinished one, whose writer ended before it was finished, holds records
  stored nowhere else; a damaged one), a container under another trace's name, one that cannot be
  moved to a part's name.
- A recording is ours when our database has rows of it, or when no other trace database is in the
  directory; one that another database has rows of is that database's, and one that no database
  has rows of, among several, is nobody's to list (left, with a warning). While another database
  cannot be read at once, the recordings it could own wait for a later store.

The snapshot never opens a file that SQLite may hold locks on in this process: closing any
descriptor of a file drops every POSIX lock the process holds on it, SQLite's write lock included.
Files are compared by `os.stat` with the database's own files and every file this process has open
before they are opened, and other databases are read only through SQLite connections that wait for
nothing.
"""

from __future__ import annotations

import collections
import contextlib
import fcntl
import os
import sqlite3
import stat
from pathlib import Path

from tarn import container
from tarn.container import Plain

# The interpreter's own digests: `hashlib` would load OpenSSL, milliseconds at a recording's start
# (a save must not import), for the same bytes.
try:
    from _blake2 import blake2b as _blake2b
    from _sha2 import sha256 as _sha256
except ImportError:  # an interpreter built without them
    from hashlib import blake2b as _blake2b, sha256 as _sha256

# Trace ids: "trc_" and 26 characters of Crockford's base 32.
_TRACE_ID_CHARS = frozenset("0123456789ABCDEFGHJKMNPQRSTVWXYZ")
_TRACE_ID_LEN = 4 + 26


def _trace_id_at_start(name: str) -> str | None:
    trace_id = name[:_TRACE_ID_LEN]
    if len(trace_id) == _TRACE_ID_LEN and trace_id.startswith("trc_") and _TRACE_ID_CHARS.issuperset(trace_id[4:]):
        return trace_id
    return None


def _numbers(text: str, count: int) -> bool:
    """Whether `text` is `count` decimal numbers joined by dots."""
    parts = text.split(".")
    return len(parts) == count and all(part.isdecimal() for part in parts)


def stored_part(name: str, trace_id: str) -> int | None:
    """The part a stored container of `trace_id` is named for ("<trace_id>-<part>.tarn"); None for
    any other name."""
    if not name.startswith(f"{trace_id}-") or not name.endswith(".tarn"):
        return None
    number = name[len(trace_id) + 1:-len(".tarn")]
    return int(number) if number.isdecimal() else None


def _named(name: str) -> tuple[str | None, bool]:
    """The trace a file's name says it holds, and whether the name is a writer's temporary file's:
    a published container ("<trace_id>.tarn"), a stored one ("<trace_id>-<part>.tarn"), a native
    writer's temporary file (".<trace_id>.tarn.<pid>.<n>.tmp") or a store's incoming one
    ("<trace_id>.<pid>.<n>.incoming")."""
    if name.startswith("."):
        trace_id = _trace_id_at_start(name[1:])
        rest = name[1 + _TRACE_ID_LEN:]
        if trace_id and rest.startswith(".tarn.") and rest.endswith(".tmp") and _numbers(rest[6:-4], 2):
            return trace_id, True
        return None, False
    if (trace_id := _trace_id_at_start(name)) is None:
        return None, False
    rest = name[_TRACE_ID_LEN:]
    if rest == ".tarn" or stored_part(name, trace_id) is not None:
        return trace_id, False
    if rest.startswith(".") and rest.endswith(".incoming") and _numbers(rest[1:-9], 2):
        return trace_id, True
    return None, False


def named_trace(name: str) -> str | None:
    """The trace a file in raw/ is named for; None for a name no writer gives."""
    return _named(name)[0]


def is_temporary(name: str) -> bool:
    return _named(name)[1]


# ---- The snapshot -------------------------------------------------------------------------------


class Leftover(Plain):
    """A file in raw/ that no database of the directory lists."""

    __slots__ = ("name", "identity", "size", "written", "held", "root", "whole", "fault", "digest", "frames", "holds")
    _defaults = {"held": False, "root": None, "whole": None, "fault": None, "digest": None, "frames": frozenset(),
                 "holds": frozenset()}
    name: str
    identity: tuple[int, int]  # (device, inode)
    size: int
    written: int  # its modification time (ns): the order the files were written
    held: bool  # a live process holds it: in use
    root: str | None  # the recording its metadata names (None: not known)
    whole: container.Checked | None  # what it says of itself, when it checks out
    fault: str | None  # why it is not a whole container (None: not read through)
    digest: bytes | None  # of its bytes, when another file it is compared with has its size
    frames: frozenset  # a flushed trace's frames (their digests)
    holds: frozenset  # of the frames its recording's flushed leftovers hold, those it holds too


class Stored(Plain):
    """A container a row of our database names, of a recording with leftovers."""

    __slots__ = ("trace_id", "root", "path", "identity", "size", "digest", "holds", "frames")
    _defaults = {"size": 0, "digest": None, "holds": frozenset(), "frames": frozenset()}
    trace_id: str
    root: str
    path: str  # as the row names it, relative to the database's directory
    identity: tuple[int, int] | None  # None: the file is not there
    size: int
    digest: bytes | None
    holds: frozenset
    frames: frozenset  # a flushed trace's frames, when a saved part of its recording is left


class Snapshot(Plain):
    __slots__ = ("leftovers", "stored", "own_roots", "other_roots", "other_databases", "unread")
    _defaults = {"leftovers": (), "stored": (), "own_roots": frozenset(), "other_roots": frozenset(),
                 "other_databases": 0, "unread": ()}
    leftovers: tuple[Leftover, ...]
    stored: tuple[Stored, ...]
    own_roots: frozenset  # recordings our database has rows of
    other_roots: frozenset  # recordings another database of the directory has rows of
    other_databases: int  # other trace databases the directory holds
    unread: tuple[str, ...]  # files of the directory that may be trace databases and could not be read now


# ---- The decision -------------------------------------------------------------------------------


class Adopt(Plain):
    """Store the leftover as the next part of its trace."""

    __slots__ = ("name", "checked", "written", "size")
    name: str
    checked: container.Checked
    written: int
    size: int

    @property
    def flushed(self) -> bool:
        return self.checked.trace_id != self.checked.root


class Remove(Plain):
    """The leftover holds records stored elsewhere: in the stored file `copy_of` (a row's path) or in
    the leftover `copy_of` adopted by the same store."""

    __slots__ = ("name", "root", "identity", "copy_of", "stored", "how")
    name: str
    root: str
    identity: tuple[int, int]
    copy_of: str
    stored: bool  # `copy_of` is stored already (else: once its adoption is)
    how: str  # what makes it a copy


class Withdraw(Plain):
    """A stored flushed trace whose every record the leftover `copy_of` holds, once that is stored
    (a save cut the run whole, and the process ended before it took the flushed trace back)."""

    __slots__ = ("trace_id", "path", "root", "copy_of")
    trace_id: str
    path: str
    root: str
    copy_of: str

    @property
    def name(self) -> str:
        return Path(self.path).name


class Leave(Plain):
    """Leave the file as it is, with a warning."""

    __slots__ = ("name", "reason")
    name: str
    reason: str


class Plan(Plain):
    __slots__ = ("actions", "complete")
    _defaults = {"complete": True}
    _factories = {"actions": list}
    _frozen = False
    actions: list
    complete: bool  # False: some leftovers wait for a later store


class _Kept(Plain):
    __slots__ = ("label", "stored", "identity", "size", "digest", "holds")
    _frozen = False
    label: str
    stored: bool
    identity: tuple[int, int] | None
    size: int
    digest: bytes | None
    holds: frozenset


def decide(snapshot: Snapshot) -> Plan:
    """What becomes of each leftover, from the snapshot alone (see the module's docstring)."""
    plan = Plan()
    by_root: dict[str, list[Leftover]] = collections.defaultdict(list)
    for left in sorted(snapshot.leftovers, key=lambda f: (f.written, f.name)):
        if left.held:
            continue
        if left.root not in snapshot.own_roots:
            if snapshot.unread:
                plan.complete = False  # a database that could not be read may have its rows
                continue
            if left.root in snapshot.other_roots:
                continue  # another database's recording: its own stores see to it
            if snapshot.other_databases and left.root is not None:
                plan.actions.append(Leave(left.name, f"no database beside it has a row of its recording {left.root}"))
                continue
        if left.whole is None:
            what = ("an unfinished trace container, kept for the records it holds" if is_temporary(left.name)
                    else "not a whole trace container")
            plan.actions.append(Leave(left.name, f"it is {what} ({left.fault})"))
        elif left.whole.trace_id != named_trace(left.name):
            plan.actions.append(Leave(left.name, f"it holds trace {left.whole.trace_id}, not the trace its name says"))
        else:
            by_root[left.whole.root].append(left)
    for root in sorted(by_root):
        files = by_root[root]
        stored = [s for s in snapshot.stored if s.root == root and s.identity is not None]
        kept = [_Kept(s.path, True, s.identity, s.size, s.digest, s.holds) for s in stored]
        mains = [f for f in files if f.whole.trace_id == root]
        for left in mains + [f for f in files if f.whole.trace_id != root]:
            copy, how = _copy_of(left, kept)
            if copy is not None:
                plan.actions.append(Remove(left.name, root, left.identity, copy.label, copy.stored, how))
                continue
            plan.actions.append(Adopt(left.name, left.whole, left.written, left.size))
            kept.append(_Kept(left.name, False, left.identity, left.size, left.digest, left.holds))
        adopted_mains = [k for k in kept if not k.stored and k.label in {f.name for f in mains}]
        for flushed in stored:
            holder = next((k for k in adopted_mains if flushed.frames and flushed.frames <= k.holds), None)
            if holder is not None:
                plan.actions.append(Withdraw(flushed.trace_id, flushed.path, root, holder.label))
    return plan


def _copy_of(left: Leftover, kept: list[_Kept]) -> tuple[_Kept | None, str]:
    for other in kept:
        if other.identity == left.identity:
            return other, "another name of"
    for other in kept:
        if other.size == left.size and left.digest is not None and other.digest == left.digest:
            return other, "a copy of"
    if left.frames:
        for other in kept:
            if left.frames <= other.holds:
                return other, "a flushed trace whose every record is in"
    return None, ""


# ---- Taking the snapshot ------------------------------------------------------------------------


def open_here(db_path: Path) -> set[tuple[int, int]]:
    """Files that SQLite may hold locks on in this process, which no descriptor opened here may
    close: the database's own files and every file this process has open (a connection of any
    thread's, the program's own included)."""
    out = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                st = os.stat(f"/proc/self/fd/{fd}")
                out.add((st.st_dev, st.st_ino))
    for suffix in ("", "-journal", "-wal", "-shm"):
        with contextlib.suppress(OSError):
            st = os.stat(f"{db_path}{suffix}")
            out.add((st.st_dev, st.st_ino))
    return out


def _identity(st: os.stat_result) -> tuple[int, int]:
    return st.st_dev, st.st_ino


def take(path: Path, st: os.stat_result, in_use: set) -> int | None:
    """A descriptor of the regular file at `path`, holding its lock, when no process holds it: opened
    once (only when it is none of the files `in_use` here), without following a link or waiting for a
    writer (a FIFO's open would wait). None when the file is held, gone, changed since `st`, or on a
    file system without locks (in use as far as anyone can tell)."""
    if (fd := _open(path, st, in_use)) is None:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.path.samestat(st, os.stat(path, follow_symlinks=False)):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _open(path: Path, st: os.stat_result, in_use: set) -> int | None:
    """A read descriptor of the regular file `st` says is at `path`, when it is none of the files
    `in_use` here (only then is it opened), opened without following a link or waiting for a
    writer; None otherwise."""
    if _identity(st) in in_use or not stat.S_ISREG(st.st_mode):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if os.path.samestat(os.fstat(fd), st):
            return fd
    except OSError:
        pass
    os.close(fd)
    return None


def _frame_digest(frame: bytes) -> bytes:
    return _blake2b(frame, digest_size=16).digest()


def _file_digest(fd: int) -> bytes:
    digest = _sha256()
    offset = 0
    while data := os.pread(fd, 1 << 20, offset):
        digest.update(data)
        offset += len(data)
    return digest.digest()


class _Read(Plain):
    """A leftover while the snapshot is taken."""

    __slots__ = ("name", "st", "fd", "root", "flushed", "whole", "fault", "digest", "frames", "holds")
    _defaults = {"fd": None, "root": None, "flushed": False, "whole": None, "fault": None, "digest": None,
                 "frames": frozenset(), "holds": frozenset()}
    _frozen = False
    name: str
    st: os.stat_result
    fd: int | None
    root: str | None
    flushed: bool
    whole: container.Checked | None
    fault: str | None
    digest: bytes | None
    frames: frozenset
    holds: frozenset

    def leftover(self) -> Leftover:
        return Leftover(self.name, _identity(self.st), self.st.st_size, self.st.st_mtime_ns, self.fd is None,
                        self.root, self.whole, self.fault, self.digest, self.frames, self.holds)


class Taken:
    """A snapshot and the leftovers it holds (locked) until `release`."""

    def __init__(self, snapshot: Snapshot, fds: dict[str, int]):
        self.snapshot = snapshot
        self.fds = fds

    def still_there(self, raw: Path, name: str) -> bool:
        """Whether `name` is still the file the snapshot held."""
        try:
            return os.path.samestat(os.fstat(self.fds[name]), os.stat(raw / name, follow_symlinks=False))
        except (KeyError, OSError):
            return False

    def keep_only(self, names: set[str]) -> None:
        """Lets go of every file but those named: what a store neither stores nor removes is not
        held up (a writer creating its file waits for its lock)."""
        for name in [name for name in self.fds if name not in names]:
            self.let_go(name)

    def let_go(self, name: str) -> None:
        fd = self.fds.pop(name)
        if fd not in self.fds.values():
            os.close(fd)

    def release(self) -> None:
        fds, self.fds = self.fds, {}
        for fd in set(fds.values()):
            os.close(fd)


def snapshot(db_path: Path, rows, storing: Path | None = None) -> Taken | None:
    """The leftovers of raw/ beside `db_path` and what the decision needs to know of them, with
    every leftover no process holds taken (locked) until the answer is released; None when raw/
    holds no file our database does not list. `rows()` answers our database's rows as (trace_id,
    root_trace_id, path). `storing` is the container being stored, held by this process."""
    raw = db_path.parent / "raw"
    try:
        entries = [entry for entry in os.scandir(raw) if named_trace(entry.name) is not None
                   and entry.is_file(follow_symlinks=False) and raw / entry.name != storing]
    except OSError:
        return None
    listed = {Path(path).name for _, _, path in rows()} if entries else set()
    if not (entries := [entry for entry in entries if entry.name not in listed]):
        return None
    in_use = open_here(db_path)
    taken = Taken(Snapshot(), {})
    try:
        found = []
        for entry in entries:
            with contextlib.suppress(OSError):
                # An empty file holds no record, and may be a writer's own, made an instant ago and
                # not locked yet: its writer waits for the lock, so it is never taken.
                if (st := entry.stat(follow_symlinks=False)).st_size:
                    found.append(_Read(entry.name, st))
        _take_all(raw, found, taken, in_use)
        # Read once the files are held: a store commits its row before it lets go of its file.
        own = [(trace_id, root or trace_id, path) for trace_id, root, path in rows()]
        listings, unread = other_listings(db_path, in_use)
        listed = {Path(path).name for _, _, path in own}.union(*(names for names, _ in listings))
        for read in found:
            if read.name in listed and read.fd is not None:
                taken.let_go(read.name)
        found = [read for read in found if read.name not in listed]
        own_roots = frozenset(root for _, root, _ in own) | frozenset(trace_id for trace_id, _, _ in own)
        # Read through only what this store may decide about: while a database of the directory
        # cannot be read, only leftovers of our own recordings.
        for read in found:
            if read.fd is not None:
                _read_root(read)
        ours = {read.root for read in found if read.root in own_roots or not (listings or unread)}
        for read in found:
            if read.fd is not None and read.fault is None and read.root in ours:
                _check(read)
        stored = _stored_files(db_path, [row for row in own if row[1] in ours], found, ours, in_use)
        taken.snapshot = Snapshot(tuple(read.leftover() for read in found), stored, own_roots,
                                  frozenset().union(*(roots for _, roots in listings)), len(listings), tuple(unread))
        return taken
    except BaseException:
        taken.release()
        raise


def _take_all(raw: Path, found: list[_Read], taken: Taken, in_use: set) -> None:
    """Takes every file no process holds. A process that ends meanwhile lets go of its files
    part way through a pass: the files still held are tried again until a pass takes none, so
    what is taken never leaves out a file its ended process held (a main trace holding the
    records of a flushed one taken, say)."""
    by_identity: dict[tuple[int, int], int] = {}  # one file under two names is taken once
    held = found
    while held:
        for read in held:
            read.fd = by_identity.get(_identity(read.st))
            if read.fd is None:
                read.fd = take(raw / read.name, read.st, in_use)
                if read.fd is not None:
                    by_identity[_identity(read.st)] = read.fd
            if read.fd is not None:
                taken.fds[read.name] = read.fd
        if len(still := [read for read in held if read.fd is None]) == len(held):
            return
        held = still


def _read_root(read: _Read) -> None:
    """The recording a held leftover's metadata names, or why it cannot be read."""
    try:
        _, meta = container.read_metadata(read.fd)
    except (container.CorruptContainer, OSError) as exc:
        read.fault = str(exc)
        return
    trace_id, root = meta.get("trace_id"), meta.get("root_trace_id")
    read.root = root if isinstance(root, str) else trace_id if isinstance(trace_id, str) else None
    read.flushed = read.root is not None and read.root != trace_id


def _check(read: _Read) -> None:
    """Reads a held leftover through: whole, or why not; a flushed trace's frames noted."""
    frames = set()
    try:
        read.whole = container.check_file(read.fd, (lambda f: frames.add(_frame_digest(f))) if read.flushed else None)
    except (container.CorruptContainer, OSError) as exc:
        read.fault = str(exc)
    read.frames = frozenset(frames) if read.whole is not None else frozenset()


def _stored_files(db_path: Path, rows, found: list[_Read], ours: set, in_use: set) -> tuple[Stored, ...]:
    """Our stored containers of the recordings with whole leftovers, each with what the decision
    compares with a leftover: its identity and size, its digest when a leftover of its recording has
    its size, its frames when it is a flushed trace of a recording whose saved part is left, and
    which frames of its recording's flushed traces (left or stored) it holds. Leftovers get their
    digest and frames held the same way."""
    whole = [read for read in found if read.whole is not None and read.whole.root in ours]
    part_left = {read.whole.root for read in whole if read.whole.trace_id == read.whole.root}
    asked: dict[str, frozenset] = collections.defaultdict(frozenset)
    sizes: dict[str, collections.Counter] = collections.defaultdict(collections.Counter)
    for read in whole:
        asked[read.whole.root] |= read.frames
        sizes[read.whole.root][read.st.st_size] += 1
    present = []
    for trace_id, root, path in rows:
        try:
            st = os.stat(db_path.parent / path, follow_symlinks=False)
        except OSError:
            present.append((Stored(trace_id, root, path, None), None))
            continue
        frames = frozenset()
        if root in part_left and trace_id != root:
            frames = _with_file(db_path.parent / path, st, in_use, _frames) or frozenset()
            asked[root] |= frames
        present.append((Stored(trace_id, root, path, _identity(st), st.st_size, frames=frames), st))
    out = []
    for stored, st in present:
        if st is None:
            out.append(stored)
            continue
        root = stored.root
        same_size = sizes[root][st.st_size] > 0
        digest, holds = None, frozenset()
        if same_size or asked[root]:
            digest, holds = _with_file(db_path.parent / stored.path, st, in_use, lambda fd: (
                _file_digest(fd) if same_size else None, _holds(fd, asked[root]))) or (None, frozenset())
        if same_size:
            sizes[root][st.st_size] += 1
        out.append(stored.replace(digest=digest, holds=holds))
    for read in whole:
        if sizes[read.whole.root][read.st.st_size] > 1:
            read.digest = _file_digest(read.fd)
        read.holds = _holds(read.fd, asked[read.whole.root])
    return tuple(out)


def _with_file(path: Path, st: os.stat_result, in_use: set, use):
    """`use(fd)` on the stored container at `path` (one none of the files `in_use` here, regular,
    still the file `st` says); None when it cannot be read."""
    if (fd := _open(path, st, in_use)) is None:
        return None
    try:
        return use(fd)
    finally:
        os.close(fd)


def _frames(fd: int) -> frozenset:
    """The digests of the frames of a container file; none when it cannot be read."""
    try:
        return frozenset(_frame_digest(frame) for frame in container.file_frames(fd))
    except (container.CorruptContainer, OSError):
        return frozenset()


def _holds(fd: int, asked: frozenset) -> frozenset:
    """Of the frames `asked` about (their digests), those the container file holds."""
    if not asked:
        return frozenset()
    try:
        return frozenset(digest for frame in container.file_frames(fd) if (digest := _frame_digest(frame)) in asked)
    except (container.CorruptContainer, OSError):
        return frozenset()


_URI_SAFE = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")


def sqlite_uri(path, mode: str) -> str:
    """SQLite's URI of the database at `path` opened in `mode`, the path's bytes quoted as
    `urllib.parse.quote` quotes them (not imported: milliseconds at a recording's start)."""
    quoted = "".join(chr(b) if b in _URI_SAFE else f"%{b:02X}" for b in os.fsencode(path))
    return f"file:{quoted}?mode={mode}"


_SMALLEST_DATABASE = 512


def other_listings(db_path: Path, in_use: set) -> tuple[list[tuple[set, frozenset]], list[str]]:
    """What each other trace database of the directory lists: the names of its containers and the
    recordings it has rows of, read through SQLite connections that wait for no lock; and the names
    of the files that may be trace databases and could not be read now (locked, or open in this
    process: a descriptor of ours would drop the locks held through it)."""
    try:
        own = os.stat(db_path)
    except FileNotFoundError:
        own = None
    listings, unread = [], []
    own_names = {db_path.name + suffix for suffix in ("", "-journal", "-wal", "-shm")}
    for entry in os.scandir(db_path.parent):
        try:
            # Our database may be made by another process while this one looks.
            if not entry.is_file() or entry.name in own_names:
                continue
            st = entry.stat()
        except OSError:
            continue
        if own is not None and os.path.samestat(st, own):
            continue
        # A database's first page, its header and schema, is in the file itself even in WAL mode,
        # and a page is at least 512 bytes: a smaller file (empty, or a few words another
        # program writes now) lists nothing.
        if st.st_size < _SMALLEST_DATABASE:
            continue
        if _identity(st) in in_use:
            unread.append(entry.name)
            continue
        uri = sqlite_uri(entry.path, "ro")
        try:
            with contextlib.closing(sqlite3.connect(uri, uri=True, timeout=0, isolation_level=None)) as conn:
                if conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'trace_files'").fetchone():
                    rows = conn.execute("SELECT trace_id, root_trace_id, path FROM trace_files").fetchall()
                    listings.append(({Path(path).name for _, _, path in rows},
                                     frozenset(root or trace_id for trace_id, root, _ in rows)))
        except sqlite3.DatabaseError as exc:
            # A file removed since it was listed (another database's journal at its commit, say)
            # lists nothing either.
            if (isinstance(exc, sqlite3.OperationalError) or "not a database" not in str(exc)) \
                    and os.path.lexists(entry.path):
                unread.append(entry.name)
    return listings, unread
