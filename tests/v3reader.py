"""An independent reader of version 3 trace containers, for the tests.

Written from the container's byte layout alone: it checks magic values, lengths, every CRC, the
LEB128 frame-length prefixes, the index rows against the records, the thread spans and the footer,
and reports the first problem as `CorruptContainer` with the offset of the record it concerns.
"""

from __future__ import annotations

import struct
import zlib
from dataclasses import dataclass, field

import msgpack

HEADER_LEN = 24
RECORD_HEADER_LEN = 40
FOOTER_LEN = 32
KINDS = {1: "chunk", 2: "thread", 3: "metadata", 4: "index", 5: "value"}


class CorruptContainer(Exception):
    def __init__(self, offset: int, reason: str):
        super().__init__(f"corrupt container at offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason


@dataclass
class Record:
    kind: int
    offset: int
    a: int
    b: int
    c: int
    payload: bytes
    frames: list[bytes] | None = None  # chunk records only
    frame_data_offset: int | None = None

    @property
    def kind_name(self) -> str:
        return KINDS[self.kind]

    def unpack(self):
        return msgpack.unpackb(self.payload, strict_map_key=False, raw=False)


@dataclass
class Container:
    trace_id: str
    timestamp: float
    records: list[Record]
    index: dict | None = None
    index_offset: int | None = None
    torn_tail: bool = False  # prefix reads only
    length: int = 0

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


def _u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def _u64(data, off):
    return struct.unpack_from("<Q", data, off)[0]


def _crc(data) -> int:
    return zlib.crc32(data) & 0xFFFFFFFF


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


def _read_header(data: bytes) -> tuple[str, float, int]:
    if len(data) < HEADER_LEN:
        raise CorruptContainer(0, "shorter than the container header")
    if data[:8] != b"TARNTRC3":
        raise CorruptContainer(0, "bad container magic")
    if struct.unpack_from("<H", data, 8)[0] != 3 or data[10] != 2 or data[11] != 0 or _u32(data, 12) != 0:
        raise CorruptContainer(0, "bad container version fields")
    plen, pcrc = _u32(data, 16), _u32(data, 20)
    if HEADER_LEN + plen > len(data):
        raise CorruptContainer(0, "header payload runs past the end")
    payload = data[HEADER_LEN : HEADER_LEN + plen]
    if _crc(payload) != pcrc:
        raise CorruptContainer(0, "header payload CRC mismatch")
    try:
        header = msgpack.unpackb(payload, raw=False)
    except Exception as e:  # noqa: BLE001 - any decode failure is corruption
        raise CorruptContainer(0, f"header payload is not MessagePack: {e}") from None
    if list(header) != ["trace_id", "timestamp"] or not isinstance(header["timestamp"], float):
        raise CorruptContainer(0, "header payload has the wrong entries")
    return header["trace_id"], header["timestamp"], HEADER_LEN + plen


def _read_record(data: bytes, off: int, end: int, *, allow_torn: bool) -> Record | None:
    """The record at `off`; None for a torn tail when allowed."""
    if off + RECORD_HEADER_LEN > end:
        if allow_torn:
            return None
        raise CorruptContainer(off, "record header runs past the end")
    head = data[off : off + RECORD_HEADER_LEN]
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
    start = off + RECORD_HEADER_LEN
    if start + plen > end:
        if allow_torn:
            return None
        raise CorruptContainer(off, "record payload runs past the end")
    payload = data[start : start + plen]
    record = Record(kind, off, a, b, c, payload)
    if kind == 1:
        if pcrc != 0:
            raise CorruptContainer(off, "frame chunk payload CRC is not 0")
        lengths = []
        pos = start
        for _ in range(c):
            n, pos = _leb128(data, pos, start + plen, off)
            lengths.append(n)
        if (pos - start) + sum(lengths) != plen:
            raise CorruptContainer(off, "frame lengths do not add up to the payload")
        record.frame_data_offset = pos
        frames = []
        for n in lengths:
            frames.append(data[pos : pos + n])
            pos += n
        record.frames = frames
    else:
        if _crc(payload) != pcrc:
            raise CorruptContainer(off, "record payload CRC mismatch")
        if kind != 4 and c != 1:
            raise CorruptContainer(off, "field C is not 1")
    return record


def read_container(data: bytes) -> Container:
    """A whole container: header, records, index and footer, all checked."""
    data = bytes(data)
    trace_id, timestamp, off = _read_header(data)
    if len(data) < off + FOOTER_LEN:
        raise CorruptContainer(len(data), "no room for the footer")
    foot_at = len(data) - FOOTER_LEN
    foot = data[foot_at:]
    if foot[:8] != b"TARNEND3":
        raise CorruptContainer(foot_at, "bad footer magic")
    if _crc(foot[:24]) != _u32(foot, 24) or _u32(foot, 28) != 0:
        raise CorruptContainer(foot_at, "footer CRC mismatch")
    index_offset, total = _u64(foot, 8), _u64(foot, 16)
    if total != len(data):
        raise CorruptContainer(foot_at, f"footer length {total} but the container has {len(data)} bytes")
    records = []
    while off < foot_at:
        record = _read_record(data, off, foot_at, allow_torn=False)
        records.append(record)
        off += RECORD_HEADER_LEN + len(record.payload)
    if not records or records[-1].kind != 4:
        raise CorruptContainer(foot_at, "the index is not the last record")
    index_record = records[-1]
    if index_record.offset != index_offset:
        raise CorruptContainer(foot_at, "footer does not point at the index record")
    try:
        index = index_record.unpack()
    except Exception as e:  # noqa: BLE001
        raise CorruptContainer(index_offset, f"index is not MessagePack: {e}") from None
    rows = index.get("records")
    if list(index) != ["records", "threads"] or len(rows) != index_record.c:
        raise CorruptContainer(index_offset, "index shape or row count is wrong")
    for row, record in zip(rows, records[:-1], strict=False):
        want = [record.kind, record.offset, len(record.payload), record.a, record.b, record.c]
        if list(row) != want:
            raise CorruptContainer(record.offset, f"index row {row} does not match the record {want}")
    if len(rows) != len(records) - 1:
        raise CorruptContainer(index_offset, "index does not list every record")
    chunks = {(r.a, r.b): r for r in records if r.kind == 1}
    if len(chunks) != len([r for r in records if r.kind == 1]):
        raise CorruptContainer(index_offset, "two chunks share a thread token and sequence")
    for token, spans in index["threads"].items():
        for seq, start, length in spans:
            chunk = chunks.get((token, seq))
            if chunk is None or start + length > chunk.c:
                raise CorruptContainer(index_offset, f"thread {token} span {(seq, start, length)} names no frames")
    return Container(trace_id, timestamp, records, index, index_offset, length=len(data))


def read_prefix(data: bytes) -> Container:
    """The header and complete records of an unfinished container; a torn last record is allowed,
    any complete record must pass its checks."""
    data = bytes(data)
    trace_id, timestamp, off = _read_header(data)
    records = []
    torn = False
    while off < len(data):
        record = _read_record(data, off, len(data), allow_torn=True)
        if record is None:
            torn = True
            break
        records.append(record)
        off += RECORD_HEADER_LEN + len(record.payload)
    return Container(trace_id, timestamp, records, torn_tail=torn, length=len(data))
