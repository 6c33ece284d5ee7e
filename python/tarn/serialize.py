"""The Python serializer whose rules the native encoder mirrors.

Values are packed with `msgpack.packb`; what MessagePack cannot hold goes through `_default`.
"""

import msgpack

from tarn._construction import method_under_construction_repr as _method_under_construction_repr, objects_under_construction as _objects_under_construction, under_construction_repr as _under_construction_repr  # noqa: E501

# True while a native encode is calling back into Python code.
IN_TARN_PROFILER = False


def _default(value):
    return msgpack.ExtType(0, repr(value).encode("utf-8", "backslashreplace"))


def dump_msgpack(value):
    return msgpack.packb(value, default=_default)
