"""Helpers shared by the encoder tests."""

import msgpack

from tarn import _tarn, serialize

dump = _tarn._native_dump_msgpack
oracle = serialize.dump_msgpack


def ext(code, data):
    return msgpack.packb(msgpack.ExtType(code, data))


def text(s, code=0):
    return ext(code, s.encode("utf-8"))


def decode(data):
    return msgpack.unpackb(data, strict_map_key=False, raw=False)
