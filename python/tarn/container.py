"""Reading trace containers (format version 3): the one reader of the store, its clean-up of `raw/`,
the run command's summary and the tests.

A container is a 24-byte header with its payload, records (each a 40-byte header and a payload),
and a 32-byte footer that leads to the index, the last record. Everything is checked as it is read:
magic values and fixed fields, lengths, every CRC (a frame chunk's payload has none: its frame-length
prefix must add up instead), the index rows against the records, the threads' spans against the
chunks, the footer; the first fault is raised as `CorruptContainer` with the offset of the record it
concerns.

- `read_container(data)`: a whole container held in memory (bytes, or any buffer), its records kept.
- `read_prefix(data)`: the header and complete records of an unfinished container.
- `check_file(fd)`: a container file read through its descriptor a record at a time, nothing kept
  but what the store needs, and every record it would hand a reader decoded strictly (each frame a
  span reads one MessagePack map, strings valid UTF-8): what a row may name.
- `file_frames(fd)`: the frames a container file's spans read, the file checked as it is read.
- `read_metadata(fd)`: the trace metadata of a finished container, found through footer and index.
- `summarize(data)`: the trace id and each thread's frame count, for a summary line.
"""

from __future__ import annotations

import os
import struct
import zlib

import msgpack

HEADER_LEN = 24
RECORD_HEADER_LEN = 40
FOOTER_LEN = 32
KINDS = {1: "chunk", 2: "thread", 3: "metadata", 4: "index", 5: "value"}
CHUNK, THREAD, METADATA, INDEX, VALUE = 1, 2, 3, 4, 5
PLACEHOLDER_TYPE = "subtree_flushed"


class Plain:
    """Plain record classes for the store and its readers: the fields a class names in `__slots__`,
    set in that order by position or by keyword, the last ones with defaults; compared, hashed (when
    frozen) and shown field by field. (`dataclasses` would cost every recording's start milliseconds:
    the start imports what a save needs.)"""

    __slots__ = ()
    _defaults: dict = {}  # field -> its default value
    _factories: dict = {}  # field -> what makes its default (a mutable one, new for each record)
    _frozen = True

    def __init__(self, *args, **kwargs):
        fields = self.__slots__
        if len(args) > len(fields):
            raise TypeError(f"{type(self).__name__}() takes {len(fields)} arguments but {len(args)} were given")
        for name, value in zip(fields, args):
            object.__setattr__(self, name, value)
        for name in fields[len(args):]:
            if name in kwargs:
                value = kwargs.pop(name)
            elif name in self._defaults:
                value = self._defaults[name]
            elif name in self._factories:
                value = self._factories[name]()
            else:
                raise TypeError(f"{type(self).__name__}() is missing its argument {name!r}")
            object.__setattr__(self, name, value)
        if kwargs:
            raise TypeError(f"{type(self).__name__}() got unexpected or repeated arguments {sorted(kwargs)}")

    def _fields(self) -> tuple:
        return tuple(getattr(self, name) for name in self.__slots__)

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self._fields() == other._fields()

    def __hash__(self):
        if not self._frozen:
            raise TypeError(f"unhashable type: {type(self).__name__!r}")
        return hash(self._fields())

    def __setattr__(self, name, value):
        if self._frozen:
            raise AttributeError(f"cannot assign to field {name!r} of a frozen {type(self).__name__}")
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if self._frozen:
            raise AttributeError(f"cannot delete field {name!r} of a frozen {type(self).__name__}")
        object.__delattr__(self, name)

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{type(self).__qualname__}({fields})"

    def replace(self, **changes):
        """A copy with the fields named changed."""
        return type(self)(**{name: changes.pop(name, getattr(self, name)) for name in self.__slots__}, **changes)


class CorruptContainer(ValueError):
    """The first fault found in a container, at the offset of the record it concerns."""

    def __init__(self, offset: int, reason: str):
        super().__init__(f"corrupt container at offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason


class Record(Plain):
    __slots__ = ("kind", "offset", "a", "b", "c", "payload", "frames", "frame_data_offset")
    _defaults = {"frames": None, "frame_data_offset": None}
    _frozen = False
    kind: int
    offset: int
    a: int
    b: int
    c: int
    payload: bytes
    frames: list[bytes] | None  # chunk records only
    frame_data_offset: int | None

    @property
    def kind_name(self) -> str:
        return KINDS[self.kind]

    def unpack(self):
        return msgpack.unpackb(self.payload, strict_map_key=False, raw=False)


class Container(Plain):
    __slots__ = ("trace_id", "timestamp", "records", "index", "index_offset", "torn_tail", "length")
    _defaults = {"index": None, "index_offset": None, "torn_tail": False, "length": 0}
    _frozen = False
    trace_id: str
    timestamp: float
    records: list[Record]
    index: dict | None
    index_offset: int | None
    torn_tail: bool  # prefix reads only
    length: int

    def of_kind(self, name: str) -> list[Record]:
        return [r for r in self.records if r.kind_name == name]

    def metadata(self) -> dict:
        (record,) = self.of_kind("metadata")
        return record.unpack()

    def values(self) -> dict[int, bytes]:
        return {r.b: r.payload for r in self.of_kind("value")}

    def thread_frames(self) -> dict[int, list[bytes]]:
        """Frames per thread token, in frame order, through the index's spans."""
        chunks = {(r.a, r.b): r for r in self.of_kind("chunk")}
        out = {}
        for token, spans in self.index["threads"].items():
            frames = []
            for seq, start, length in spans:
                chunk = chunks[(token, seq)]
                frames.extend(chunk.frames[start : start + length])
            out[token] = frames
        return out


class Checked(Plain):
    """What a container file that checks out says of itself."""

    __slots__ = ("trace_id", "timestamp", "metadata", "meta", "names", "frames")
    _defaults = {"frames": 0}
    _factories = {"names": set}
    _frozen = False
    trace_id: str
    timestamp: float
    metadata: bytes  # the metadata record's payload
    meta: dict
    names: set[str]  # the flushed traces its placeholders name
    frames: int  # frame records its spans read

    @property
    def root(self) -> str:
        """The recording it belongs to: its root trace, or itself."""
        root = self.meta.get("root_trace_id")
        return root if isinstance(root, str) else self.trace_id


# ---- Where the bytes come from ----------------------------------------------------------------


class _Memory:
    def __init__(self, data):
        self.data = data
        self.size = len(data)

    def read(self, offset: int, size: int) -> bytes:
        if offset < 0 or offset + size > self.size:
            raise CorruptContainer(offset, f"{size} bytes wanted past the end")
        return bytes(self.data[offset : offset + size])


class _File:
    """A file read through its descriptor, with positioned reads (its offset is left alone)."""

    def __init__(self, fd: int):
        self.fd = fd
        self.size = os.fstat(fd).st_size

    def read(self, offset: int, size: int) -> bytes:
        parts, at, left = [], offset, size
        while left > 0:
            data = os.pread(self.fd, min(left, 1 << 30), at)
            if not data:
                raise CorruptContainer(offset, f"the file ends before offset {offset + size}")
            parts.append(data)
            at += len(data)
            left -= len(data)
        return b"".join(parts)


def _u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def _u64(data, off):
    return struct.unpack_from("<Q", data, off)[0]


def _crc(data) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


def _decode(payload, where: int, what: str):
    try:
        return msgpack.unpackb(payload, raw=False, strict_map_key=False)
    except Exception as exc:  # noqa: BLE001 - any decode failure is corruption
        raise CorruptContainer(where, f"{what} is not MessagePack: {exc}") from None


def _leb128(data: bytes, pos: int, end: int, where: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        if pos >= end:
            raise CorruptContainer(where, "frame length prefix runs past the payload")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos
        if shift > 63:
            raise CorruptContainer(where, "frame length does not fit 64 bits")


# ---- The parts of a container -----------------------------------------------------------------


def _read_header(src) -> tuple[str, float, int]:
    if src.size < HEADER_LEN:
        raise CorruptContainer(0, "shorter than the container header")
    head = src.read(0, HEADER_LEN)
    if head[:8] != b"TARNTRC3":
        raise CorruptContainer(0, "bad container magic")
    if struct.unpack_from("<H", head, 8)[0] != 3 or head[10] != 2 or head[11] != 0 or _u32(head, 12) != 0:
        raise CorruptContainer(0, "bad container version fields")
    plen, pcrc = _u32(head, 16), _u32(head, 20)
    if HEADER_LEN + plen > src.size:
        raise CorruptContainer(0, "header payload runs past the end")
    payload = src.read(HEADER_LEN, plen)
    if _crc(payload) != pcrc:
        raise CorruptContainer(0, "header payload CRC mismatch")
    header = _decode(payload, 0, "header payload")
    if (not isinstance(header, dict) or list(header) != ["trace_id", "timestamp"]
            or not isinstance(header["trace_id"], str) or not isinstance(header["timestamp"], float)):
        raise CorruptContainer(0, "header payload has the wrong entries")
    return header["trace_id"], header["timestamp"], HEADER_LEN + plen


def _read_footer(src, first: int) -> int:
    """The index record's offset, from a footer that checks out."""
    if src.size < first + FOOTER_LEN:
        raise CorruptContainer(src.size, "no room for the footer")
    foot_at = src.size - FOOTER_LEN
    foot = src.read(foot_at, FOOTER_LEN)
    if foot[:8] != b"TARNEND3":
        raise CorruptContainer(foot_at, "bad footer magic")
    if _crc(foot[:24]) != _u32(foot, 24) or _u32(foot, 28) != 0:
        raise CorruptContainer(foot_at, "footer CRC mismatch")
    index_offset, total = _u64(foot, 8), _u64(foot, 16)
    if total != src.size:
        raise CorruptContainer(foot_at, f"footer length {total} but the container has {src.size} bytes")
    if not first <= index_offset < foot_at:
        raise CorruptContainer(foot_at, "footer does not point at the index record")
    return index_offset


def _record_header(src, off: int, end: int, *, allow_torn: bool):
    """(kind, a, b, c, payload length, payload CRC) of the record header at `off`, checked; None
    for a torn tail when allowed."""
    if off + RECORD_HEADER_LEN > end:
        if allow_torn:
            return None
        raise CorruptContainer(off, "record header runs past the end")
    head = src.read(off, RECORD_HEADER_LEN)
    if head[:4] != b"TR3\0":
        raise CorruptContainer(off, "bad record magic")
    if _crc(head[:36]) != _u32(head, 36):
        raise CorruptContainer(off, "record header CRC mismatch")
    kind = head[4]
    if kind not in KINDS or head[5:8] != b"\0\0\0":
        raise CorruptContainer(off, f"unknown record kind {kind}")
    a, b, c = _u32(head, 8), _u64(head, 12), _u32(head, 20)
    plen, plen2, pcrc = _u32(head, 24), _u32(head, 28), _u32(head, 32)
    if plen != plen2:
        raise CorruptContainer(off, "payload length fields differ")
    if off + RECORD_HEADER_LEN + plen > end:
        if allow_torn:
            return None
        raise CorruptContainer(off, "record payload runs past the end")
    return kind, a, b, c, plen, pcrc


def _read_record(src, off: int, end: int, *, allow_torn: bool = False) -> Record | None:
    """The record at `off`, checked, its frames split out when it is a chunk."""
    head = _record_header(src, off, end, allow_torn=allow_torn)
    if head is None:
        return None
    kind, a, b, c, plen, pcrc = head
    payload = src.read(off + RECORD_HEADER_LEN, plen)
    record = Record(kind, off, a, b, c, payload)
    if kind == CHUNK:
        if pcrc != 0:
            raise CorruptContainer(off, "frame chunk payload CRC is not 0")
        lengths, pos = [], 0
        for _ in range(c):
            n, pos = _leb128(payload, pos, plen, off)
            lengths.append(n)
        if pos + sum(lengths) != plen:
            raise CorruptContainer(off, "frame lengths do not add up to the payload")
        record.frame_data_offset = off + RECORD_HEADER_LEN + pos
        frames = []
        for n in lengths:
            frames.append(payload[pos : pos + n])
            pos += n
        record.frames = frames
    else:
        if _crc(payload) != pcrc:
            raise CorruptContainer(off, "record payload CRC mismatch")
        if kind != INDEX and c != 1:
            raise CorruptContainer(off, "field C is not 1")
    return record


def _read_index(src, index_offset: int) -> tuple[Record, dict, dict]:
    """The index record, its decoded map, and the spans of each chunk it names: {(token, chunk
    sequence): [(start, count), ...]}."""
    foot_at = src.size - FOOTER_LEN
    index_record = _read_record(src, index_offset, foot_at)
    if index_record.kind != INDEX or index_offset + RECORD_HEADER_LEN + len(index_record.payload) != foot_at:
        raise CorruptContainer(foot_at, "the index is not the last record")
    index = _decode(index_record.payload, index_offset, "index")
    if (not isinstance(index, dict) or list(index) != ["records", "threads"] or not isinstance(index["records"], list)
            or not isinstance(index["threads"], dict) or len(index["records"]) != index_record.c):
        raise CorruptContainer(index_offset, "index shape or row count is wrong")
    spans: dict[tuple, list] = {}
    for token, thread_spans in index["threads"].items():
        for span in thread_spans if isinstance(thread_spans, list) else [None]:
            if not (isinstance(span, list) and len(span) == 3 and all(isinstance(n, int) and n >= 0 for n in span)):
                raise CorruptContainer(index_offset, f"thread {token!r} has a span {span!r} of the wrong shape")
            spans.setdefault((token, span[0]), []).append((span[1], span[2]))
    return index_record, index, spans


def _walk(src, first: int, index_offset: int, index: dict, spans: dict):
    """Each record before the index, checked against its index row; then the spans against the
    chunks."""
    rows = index["records"]
    off, n = first, 0
    chunks = {}
    while off < index_offset:
        record = _read_record(src, off, index_offset)
        want = [record.kind, record.offset, len(record.payload), record.a, record.b, record.c]
        if n >= len(rows):
            raise CorruptContainer(index_offset, "index does not list every record")
        if rows[n] != want:
            raise CorruptContainer(off, f"index row {rows[n]} does not match the record {want}")
        if record.kind == INDEX:
            raise CorruptContainer(off, "an index before the last record")
        if record.kind == CHUNK:
            if (record.a, record.b) in chunks:
                raise CorruptContainer(index_offset, "two chunks share a thread token and sequence")
            chunks[(record.a, record.b)] = record.c
        yield record
        off += RECORD_HEADER_LEN + len(record.payload)
        n += 1
    if off != index_offset:
        raise CorruptContainer(index_offset, "footer does not point at the index record")
    if n != len(rows):
        raise CorruptContainer(index_offset, "index does not list every record")
    for (token, seq), wanted in spans.items():
        count = chunks.get((token, seq))
        for start, length in wanted:
            if count is None or start + length > count:
                raise CorruptContainer(index_offset, f"thread {token} span {(seq, start, length)} names no frames")


# ---- Readers ----------------------------------------------------------------------------------


def read_container(data) -> Container:
    """A whole container: header, records, index and footer, all checked."""
    src = _Memory(data)
    trace_id, timestamp, first = _read_header(src)
    index_offset = _read_footer(src, first)
    index_record, index, spans = _read_index(src, index_offset)
    records = list(_walk(src, first, index_offset, index, spans))
    records.append(index_record)
    return Container(trace_id, timestamp, records, index, index_offset, length=src.size)


def read_prefix(data) -> Container:
    """The header and complete records of an unfinished container; a torn last record is allowed,
    any complete record must pass its checks."""
    src = _Memory(data)
    trace_id, timestamp, off = _read_header(src)
    records = []
    torn = False
    while off < src.size:
        record = _read_record(src, off, src.size, allow_torn=True)
        if record is None:
            torn = True
            break
        records.append(record)
        off += RECORD_HEADER_LEN + len(record.payload)
    return Container(trace_id, timestamp, records, torn_tail=torn, length=src.size)


def check_file(fd: int, on_frame=None) -> Checked:
    """Reads a container file through `fd` a record at a time and checks it as `read_container`
    does; besides, decodes strictly every record a reader is handed: the metadata (a map of this
    trace), thread records and published values, and each frame a span reads (one map). Answers
    what it says of itself; `on_frame` is called with each frame a span reads."""
    src = _File(fd)
    trace_id, timestamp, first = _read_header(src)
    index_offset = _read_footer(src, first)
    _, index, spans = _read_index(src, index_offset)
    metadata = None
    names: set[str] = set()
    frames = 0
    for record in _walk(src, first, index_offset, index, spans):
        if record.kind == CHUNK:
            for start, length in spans.get((record.a, record.b), ()):
                for i in range(start, start + length):
                    frame = record.frames[i]
                    decoded = _decode(frame, record.offset, f"frame {i}")
                    if not isinstance(decoded, dict):
                        raise CorruptContainer(record.offset, f"frame {i} is not a map")
                    if decoded.get("type") == PLACEHOLDER_TYPE and isinstance(decoded.get("flushed_trace_id"), str):
                        names.add(decoded["flushed_trace_id"])
                    if on_frame is not None:
                        on_frame(frame)
                    frames += 1
            continue
        decoded = _decode(record.payload, record.offset, f"the {record.kind_name} record")
        if record.kind == METADATA:
            if metadata is not None:
                raise CorruptContainer(record.offset, "a second metadata record")
            if not isinstance(decoded, dict) or decoded.get("trace_id") != trace_id:
                raise CorruptContainer(record.offset, "metadata of another trace than the header's")
            metadata = (record.payload, decoded)
        elif record.kind == THREAD and not isinstance(decoded, dict):
            raise CorruptContainer(record.offset, "a thread record that is not a map")
    if metadata is None:
        raise CorruptContainer(index_offset, "no trace metadata")
    return Checked(trace_id, timestamp, metadata[0], metadata[1], names, frames)


def file_frames(fd: int):
    """Each frame a span reads of a container file, in file order, the file checked as it is read
    (frames are not decoded)."""
    src = _File(fd)
    _, _, first = _read_header(src)
    index_offset = _read_footer(src, first)
    _, index, spans = _read_index(src, index_offset)
    for record in _walk(src, first, index_offset, index, spans):
        if record.kind == CHUNK:
            for start, length in spans.get((record.a, record.b), ()):
                yield from record.frames[start : start + length]


def read_metadata(fd: int) -> tuple[bytes, dict]:
    """The trace metadata record of a finished container file and its decoded map, found through
    its footer and index alone. The index is read a row at a time, the threads' spans skipped: a
    long recording's index decoded whole is thousands of objects made at once."""
    src = _File(fd)
    _, _, first = _read_header(src)
    index_offset = _read_footer(src, first)
    foot_at = src.size - FOOTER_LEN
    head = _record_header(src, index_offset, foot_at, allow_torn=False)
    kind, _, _, count, plen, pcrc = head
    if kind != INDEX or index_offset + RECORD_HEADER_LEN + plen != foot_at:
        raise CorruptContainer(foot_at, "the index is not the last record")
    payload = src.read(index_offset + RECORD_HEADER_LEN, plen)
    if _crc(payload) != pcrc:
        raise CorruptContainer(index_offset, "record payload CRC mismatch")
    for offset in _metadata_offsets(payload, count, index_offset):
        record = _read_record(src, offset, index_offset)
        if record.kind == METADATA:
            meta = _decode(record.payload, offset, "metadata")
            return record.payload, meta if isinstance(meta, dict) else {}
    raise CorruptContainer(index_offset, "no trace metadata")


def _metadata_offsets(payload: bytes, count: int, where: int) -> list[int]:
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
                    if isinstance(row, list) and len(row) == 6 and row[0] == METADATA and isinstance(row[1], int):
                        offsets.append(row[1])
            elif key == "threads":
                for _ in range(unpacker.read_map_header()):
                    unpacker.skip()
                    unpacker.skip()
                threads = True
            else:
                unpacker.skip()
    except (msgpack.UnpackException, ValueError) as exc:
        raise CorruptContainer(where, f"index is not MessagePack: {exc}") from None
    if unpacker.tell() != len(payload) or rows != count or not threads:
        raise CorruptContainer(where, "index shape or row count is wrong")
    return offsets


def summarize(data) -> dict:
    """{"trace_id", "threads": [{"token", "thread_id", "name", "frames"}]} of a finished container,
    read through its header, footer, index and thread records."""
    src = _Memory(data)
    trace_id, _, first = _read_header(src)
    index_offset = _read_footer(src, first)
    _, index, _ = _read_index(src, index_offset)
    threads = {}
    for kind, offset, *_ in index["records"]:
        if kind == THREAD:
            record = _read_record(src, offset, index_offset)
            threads[record.a] = record.unpack()
    out = []
    for token in sorted(set(threads) | set(index["threads"])):
        info = threads.get(token, {})
        frames = sum(length for _seq, _start, length in index["threads"].get(token, []))
        out.append({"token": token, "thread_id": info.get("thread_id"), "name": info.get("name"), "frames": frames})
    return {"trace_id": trace_id, "threads": out}
