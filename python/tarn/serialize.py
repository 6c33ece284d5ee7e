"""The Python serializer whose rules the native encoder mirrors.

Values are packed with `msgpack.packb(strict_types=True)`; what MessagePack cannot hold goes
through `_default`, whose rules (in order) the native encoder reproduces byte for byte. The native
encoder reads the globals below by name, so rebinding one changes its behaviour too.
"""

import sys
from datetime import date, datetime, time

import msgpack

from tarn._construction import method_under_construction_repr as _method_under_construction_repr, objects_under_construction as _objects_under_construction, under_construction_repr as _under_construction_repr  # noqa: E501

# True while a native encode is calling back into Python code.
IN_TARN_PROFILER = False

# Query sets: while `_QuerySet_checked` is true, `_QuerySet` is Django's QuerySet class, or None
# while the program has not loaded Django; while it is false, `_get_queryset_class()` is asked each
# time. Django is never imported here: a program that never loads it must not pay for it.
_QUERYSET_MODULE = "django.db.models.query"
_QuerySet_checked = True
_QuerySet = None


def _get_queryset_class():
    """Django's QuerySet class once its module has defined it, else None (asked again later)."""
    global _QuerySet, _QuerySet_checked
    module = sys.modules.get(_QUERYSET_MODULE)
    cls = getattr(module, "QuerySet", None)
    if not isinstance(cls, type):
        return None
    _QuerySet, _QuerySet_checked = cls, True
    return cls


# Decimals, alike: while `_Decimal_checked` is true, `Decimal` is `decimal.Decimal`, or None while
# the program has not loaded it (no value is a Decimal before); while it is false,
# `_get_decimal_class()` is asked each time. Not imported here: `decimal` costs a recording's start
# milliseconds. A program that loads only `_decimal` has the same class.
_DECIMAL_MODULES = ("decimal", "_decimal")
_Decimal_checked = True
Decimal = None


def _get_decimal_class():
    """`decimal.Decimal` once its module has defined it, else None (asked again later)."""
    global Decimal, _Decimal_checked
    for name in _DECIMAL_MODULES:
        cls = getattr(sys.modules.get(name), "Decimal", None)
        if isinstance(cls, type):
            Decimal, _Decimal_checked = cls, True
            return cls
    return None


def _queryset_module_loading():
    global _QuerySet_checked
    _QuerySet_checked = False


def _decimal_module_loading():
    global _Decimal_checked
    _Decimal_checked = False


class _ModuleWatch:
    """An import finder that finds nothing: it notices the first import of each module whose class
    a rule matches (no value of that class can exist before) and has the class looked up from then
    on, so a program without the module costs no lookup per value. It stays in place once it has
    fired: taking it out of `sys.meta_path` while the import system walks that list would skip the
    next finder."""

    def __init__(self, watched):
        self.watched = watched  # module name -> what to do at its import's start

    def find_spec(self, name, path=None, target=None):
        loading = self.watched.pop(name, None)
        if loading is not None:
            loading()
        return None


_watched = {}
if _QUERYSET_MODULE in sys.modules:
    _QuerySet_checked = False
    _get_queryset_class()
else:
    _watched[_QUERYSET_MODULE] = _queryset_module_loading
if any(name in sys.modules for name in _DECIMAL_MODULES):
    _Decimal_checked = False
    _get_decimal_class()
else:
    _watched.update(dict.fromkeys(_DECIMAL_MODULES, _decimal_module_loading))
if _watched:
    sys.meta_path.insert(0, _ModuleWatch(_watched))


class DatabaseAccessBlocked(Exception):
    """Raised by the query guard when a repr would run a database query during an encode."""


def _query_free_repr(value):
    return f"<{type(value).__qualname__} (repr blocked: would query the database)>"


_SHARED_TRACKING_START = 1024

# The type's own getters: they read the class itself, past any metaclass and past the value, so a
# value whose every attribute read raises (a dead weak proxy) still has a name.
_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__


def _fallback_text(value):
    """The last-resort text of a value: its type's module and qualified name (the module left out
    when the class has none that is a str). Runs no code of the value or its class."""
    cls = type(value)
    qualname = _type_qualname(cls)
    try:
        module = _type_module(cls)
    except AttributeError:
        module = None
    if not issubclass(type(module), str):
        return str.__str__(qualname)
    return ".".join((module, qualname))


def _ext_text(text):
    return msgpack.ExtType(0, text.encode("utf-8"))


def _make_default(lightweight):
    def pack_payload(items):
        return msgpack.packb(items, default=default, strict_types=True)

    def convert(value):
        if isinstance(value, tuple):
            return msgpack.ExtType(6, pack_payload(list(value)))
        if isinstance(value, set):
            return msgpack.ExtType(7, pack_payload(list(value)))
        if isinstance(value, frozenset):
            return msgpack.ExtType(8, pack_payload(list(value)))
        if isinstance(value, dict):
            return dict(value)
        if isinstance(value, datetime):
            return msgpack.ExtType(1, value.isoformat().encode("utf-8"))
        if isinstance(value, date):
            return msgpack.ExtType(2, value.isoformat().encode("utf-8"))
        if isinstance(value, time):
            return msgpack.ExtType(3, value.isoformat().encode("utf-8"))
        if isinstance(value, int):
            n = value.bit_length()
            return msgpack.ExtType(4, value.to_bytes((n + 7) // 8 + 1, "big", signed=True))
        decimal_class = Decimal if _Decimal_checked else _get_decimal_class()
        if decimal_class is not None and isinstance(value, decimal_class):
            return msgpack.ExtType(5, str(value).encode("utf-8"))
        if not lightweight:
            qs = _QuerySet if _QuerySet_checked else _get_queryset_class()
            if qs is not None and isinstance(value, qs) and value._result_cache is None:
                return _ext_text(f"Unevaluated queryset for: {value.model}")
        if lightweight:
            return _ext_text(f"<{value.__class__.__qualname__} object {id(value)}>")
        return msgpack.ExtType(0, repr(value).encode("utf-8"))

    def default(value):
        try:
            return convert(value)
        except DatabaseAccessBlocked:
            return msgpack.ExtType(0, _query_free_repr(value).encode("utf-8"))
        except Exception:
            return msgpack.ExtType(127, _fallback_text(value).encode("utf-8", "backslashreplace"))

    return default


def _claims_dict(value):
    """Whether the default hook would copy the value as a dict; a value whose isinstance raises is
    left to that hook, whose fallback names it."""
    try:
        return isinstance(value, dict) and not isinstance(value, (tuple, set, frozenset))
    except Exception:
        return False


class _SharedReferences:
    """Rewrites a value so that exact lists and dicts met again, once 1024 of them were entered,
    become back-references (extension 11) to the ordinal of their first completion."""

    def __init__(self):
        self.count = 0
        self.ordinals = None  # id -> ordinal, once tracking has started
        self.kept = []
        self.completed = 0

    def walk(self, value, in_copy=False):
        t = type(value)
        if t is list or t is dict:
            if not in_copy:
                if self.ordinals is None:
                    self.count += 1
                    if self.count == _SHARED_TRACKING_START:
                        self.ordinals = {}
                elif id(value) in self.ordinals:
                    distance = self.completed - 1 - self.ordinals[id(value)]
                    return msgpack.ExtType(11, distance.to_bytes(4, "big"))
            if t is list:
                out = [self.walk(item, in_copy) for item in value]
            else:
                out = {self.walk(k, in_copy): self.walk(v, in_copy) for k, v in value.items()}
            self._complete(value, len(value) >= 2 and not in_copy)
            return out
        if t not in (tuple, set, frozenset) and _claims_dict(value):
            copy = dict(value)
            out = {self.walk(k, True): self.walk(v, True) for k, v in copy.items()}
            self._complete(copy, False)
            return out
        return value

    def _complete(self, value, eligible):
        if self.ordinals is None:
            return
        ordinal = self.completed
        self.completed += 1
        if eligible:
            self.kept.append(value)
            self.ordinals[id(value)] = ordinal


def dump_msgpack(value, lightweight_repr=False):
    """Encode `value` as the native encoder does (without its careful retry or byte budget)."""
    value = _SharedReferences().walk(value)
    return msgpack.packb(value, default=_make_default(lightweight_repr), strict_types=True)
