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


def replaced_error(value, lightweight_repr=False):
    """The error that the fallback text replaced when `value` was encoded. Without the fallback's
    first global the fallback fails, with a NameError whose context is that error."""
    blocked = serialize.DatabaseAccessBlocked
    del serialize.DatabaseAccessBlocked
    try:
        dump(value, lightweight_repr=lightweight_repr)
    except NameError as exc:
        return exc.__context__
    finally:
        serialize.DatabaseAccessBlocked = blocked
    raise AssertionError("the encode did not fail")
