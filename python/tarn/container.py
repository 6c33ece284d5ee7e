"""A summary of a saved trace container: its trace id and the frame records of each thread."""

from __future__ import annotations

import struct

import msgpack

_RECORD_HEADER = 40
_FOOTER = 32
_THREAD_RECORD = 2


def _payload(data: bytes, offset: int) -> tuple[int, int, bytes]:
    if data[offset : offset + 4] != b"TR3\0":
        raise ValueError(f"no record at offset {offset}")
    kind = data[offset + 4]
    token = struct.unpack_from("<I", data, offset + 8)[0]
    length = struct.unpack_from("<I", data, offset + 24)[0]
    start = offset + _RECORD_HEADER
    return kind, token, data[start : start + length]


def summarize(data: bytes) -> dict:
    """{"trace_id", "threads": [{"token", "thread_id", "name", "frames"}]} of a finished container."""
    if data[:8] != b"TARNTRC3" or data[-_FOOTER:-_FOOTER + 8] != b"TARNEND3":
        raise ValueError("not a finished trace container")
    header_len = struct.unpack_from("<I", data, 16)[0]
    header = msgpack.unpackb(data[24 : 24 + header_len], raw=False)
    index_offset = struct.unpack_from("<Q", data, len(data) - _FOOTER + 8)[0]
    _, _, index_bytes = _payload(data, index_offset)
    index = msgpack.unpackb(index_bytes, raw=False, strict_map_key=False)
    threads = {}
    for kind, offset, *_ in index["records"]:
        if kind == _THREAD_RECORD:
            _, token, payload = _payload(data, offset)
            threads[token] = msgpack.unpackb(payload, raw=False)
    out = []
    for token in sorted(set(threads) | set(index["threads"])):
        info = threads.get(token, {})
        frames = sum(length for _seq, _start, length in index["threads"].get(token, []))
        out.append({"token": token, "thread_id": info.get("thread_id"), "name": info.get("name"), "frames": frames})
    return {"trace_id": header["trace_id"], "threads": out}
