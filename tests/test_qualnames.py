"""Qualified names of frames: module name from the globals, then the code's qualified name."""

import sys
import types

import pytest

import _tarn_testing as t


class Index:
    def get(self):
        return t.get_qualname(sys._getframe())


def outer():
    def inner():
        return t.get_qualname(sys._getframe())

    return inner()


def test_real_frames():
    assert Index().get() == f"{__name__}.Index.get"
    assert outer() == f"{__name__}.outer.<locals>.inner"
    ns = {"__name__": "app.views"}
    exec("import sys, _tarn_testing as t\nq = t.get_qualname(sys._getframe())", ns)
    assert ns["q"] == "app.views.<module>"


class LoudDict(dict):
    def __getitem__(self, key):
        return "from_getitem"


class RaisingMapping(dict):
    def __getitem__(self, key):
        raise RuntimeError("lookup fails")


class BadStr:
    def __str__(self):
        raise ValueError("no text")


CODE = compile("def f(): pass", "q.py", "exec").co_consts[0]


@pytest.mark.parametrize("globals_, expected", [
    ({}, "<unknown>.f"),
    ({"__name__": "m"}, "m.f"),
    ({"__name__": 5}, "5.f"),
    (LoudDict(__name__="plain"), "from_getitem.f"),
    (RaisingMapping(__name__="plain"), "<unknown>.f"),
    (types.MappingProxyType({"__name__": "proxy"}), "proxy.f"),
    ({"__name__": BadStr()}, "<unprintable BadStr object>.f"),
])
def test_odd_globals(globals_, expected):
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        frame = types.SimpleNamespace(f_code=CODE, f_globals=globals_)
        assert t.get_qualname(frame) == expected
    finally:
        sys.unraisablehook = old
    assert bool(seen) == expected.startswith("<unprintable")
    if seen:
        assert isinstance(seen[0].exc_value, ValueError)


def test_module_object_is_returned_unchanged():
    name = object()
    assert t.get_qualname_module(types.SimpleNamespace(f_globals={"__name__": name})) is name
    assert t.get_qualname_module(types.SimpleNamespace(f_globals={})) == "<unknown>"


@pytest.mark.parametrize("missing", ["f_code", "f_globals"])
def test_attribute_failures_are_errors(missing):
    attrs = {"f_code": CODE, "f_globals": {}}
    del attrs[missing]
    with pytest.raises(AttributeError):
        t.get_qualname(types.SimpleNamespace(**attrs))
