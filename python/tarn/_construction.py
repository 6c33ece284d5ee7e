"""Objects under construction.

An object whose ``__init__``, ``__post_init__`` or ``__setstate__`` is still running (or that a
running ``__new__`` is creating) is half built: its repr may fail or mislead. The serializers write
a placeholder for it instead. The native core finds such objects with its own frame walk once
``probe_native_walk`` has seen that walk agree with ``objects_under_construction`` here.
"""

import sys

# The opcode at which a frame is returning: its constructor has finished. Read from code the
# interpreter compiles here (its last instruction returns), so nothing is imported to learn it and
# no module the program may change is asked.
_RETURN_OPCODES = ((lambda: None).__code__.co_code[-2],)

_CONSTRUCTORS = frozenset(("__init__", "__post_init__", "__setstate__"))
_CO_VARARGS = 0x04

try:
    from tarn._tarn import _frame_local
except ImportError:  # the pure-Python serializer works without the native core

    def _frame_local(frame, name):
        locals_ = frame.f_locals
        return (locals_[name],) if name in locals_ else None


def _returning(frame):
    code = frame.f_code.co_code
    lasti = frame.f_lasti
    return 0 <= lasti < len(code) and code[lasti] in _RETURN_OPCODES


def _first_local(frame):
    """The object in the frame's first local (a variadic tuple's first item), or None."""
    varnames = frame.f_code.co_varnames
    if not varnames:
        return None
    found = _frame_local(frame, varnames[0])
    if found is None:
        return None
    value = found[0]
    if type(value) is tuple:
        if not value:
            return None
        value = value[0]
    return (value,)


def objects_under_construction():
    """Ids of the objects whose constructors run on the caller's stack, innermost first.

    The answer is flat: n, then n ids, then for each running ``__new__`` a group (id of the
    class, 0, 0): any instance of that class counts as under construction.
    """
    direct = []
    groups = []
    frame = sys._getframe(1)
    while frame is not None:
        name = frame.f_code.co_name
        if name in _CONSTRUCTORS:
            if not _returning(frame):
                first = _first_local(frame)
                if first is not None:
                    direct.append(id(first[0]))
        elif name == "__new__" and not _returning(frame):
            first = _first_local(frame)
            if first is not None and isinstance(first[0], type):
                groups.extend((id(first[0]), 0, 0))
        frame = frame.f_back
    return [len(direct), *direct, *groups]


def under_construction_repr(obj, is_method=False, lightweight=False):
    """The placeholder text of a half-built object; depends only on its class."""
    cls = type(obj)
    return f"<{cls.__module__}.{cls.__qualname__} object (under construction)>"


def method_under_construction_repr(method):
    """The placeholder text of a bound method whose object is half built."""
    func = getattr(method, "__func__", None)
    name = getattr(func, "__qualname__", None) or getattr(method, "__name__", "?")
    return f"<bound method {name} of {under_construction_repr(method.__self__, True)}>"


class _Probe:
    """Compares the native walk with ``objects_under_construction`` from inside constructors."""

    __slots__ = ("verdict",)

    def __init__(self, native, closure):
        if closure:
            keep = lambda: self  # noqa: E731  (makes `self` a cell of this frame)
            del keep
        expected = objects_under_construction()
        answer = native()
        if answer is None:
            self.verdict = None
        else:
            self.verdict = list(answer) == expected and expected[1:2] == [id(self)]


def probe_native_walk(native):
    """True when `native` agrees with ``objects_under_construction``; None when it cannot tell."""
    verdicts = [_Probe(native, closure).verdict for closure in (False, True)]
    if None in verdicts:
        return None
    return all(verdicts)
