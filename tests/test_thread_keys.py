"""Thread keys made from a thread object's identity attributes."""

import threading
import types

import pytest

import _tarn_testing as t


class RaisingId:
    ident = 7

    @property
    def native_id(self):
        raise RuntimeError("native id unavailable")


class Anonymous:
    name = "worker"


@pytest.mark.parametrize("thread, key", [
    (types.SimpleNamespace(native_id=42, ident=7), "native_42"),
    (types.SimpleNamespace(native_id=None, ident=7), "ident_7"),
    (types.SimpleNamespace(ident=7), "ident_7"),
    (types.SimpleNamespace(native_id=0, ident=None), "native_0"),
    (types.SimpleNamespace(native_id=2**64 - 1), f"native_{2**64 - 1}"),
])
def test_keys(thread, key):
    assert t.get_thread_id(thread) == key


def test_current_thread():
    assert t.get_thread_id(threading.current_thread()) == f"native_{threading.get_native_id()}"


@pytest.mark.parametrize("thread, error", [
    (types.SimpleNamespace(native_id=-1, ident=7), OverflowError),
    (types.SimpleNamespace(native_id=2**64), OverflowError),
    (types.SimpleNamespace(native_id=42, ident="x"), TypeError),
    (RaisingId(), RuntimeError),
])
def test_conversion_and_read_errors(thread, error):
    with pytest.raises(error):
        t.get_thread_id(thread)


@pytest.mark.parametrize("thread, shown", [
    (Anonymous(), "worker"),
    (object(), "<unknown>"),
])
def test_thread_without_id_warns_on_stdout(capfd, thread, shown):
    assert t.get_thread_id(thread) == "no_thread_id"
    assert capfd.readouterr().out == f"Tarn warning: thread has no id: {shown}\n"
