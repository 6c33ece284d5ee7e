import sys
import types

import msgpack
import pytest

import _tarn_testing as t
import tarn.plugins


def frame_record(name="f"):
    return msgpack.packb({"path": "/app.py:1", "co_name": name, "type": "frame"})


@pytest.fixture
def plugins(monkeypatch):
    monkeypatch.setattr(
        tarn.plugins,
        "PLUGIN_DATA",
        [
            tarn.plugins.request_response_plugin(co_names=["get_response"], path_fragment=""),
            tarn.plugins.test_boundary_plugin(co_names=["run_test"], path_fragment=""),
        ],
    )
    return t.load_plugins({})


def plugin_record(plugins, co_name, event, frame, arg=None):
    [(kind, data)] = t.plugin_event(plugins, co_name, "/app.py", frame, event, arg, [], False)
    return kind, data


def request_records(plugins, method, path, status):
    def get_response(request):
        return sys._getframe()

    frame = get_response(types.SimpleNamespace(method=method, path_info=path))
    kind_in, request = plugin_record(plugins, "get_response", "call", frame)
    kind_out, response = plugin_record(plugins, "get_response", "return", frame,
                                       types.SimpleNamespace(status_code=status))
    assert (kind_in, kind_out) == ("django_request", "django_response")
    return request, response


def start_test_record(plugins, cls):
    class Item:
        name = "test_add"

    Item.cls = cls

    def run_test(item):
        return sys._getframe()

    _, start = plugin_record(plugins, "run_test", "call", run_test(Item()))
    return start


def test_records_name(plugins, cls_name="TestCart"):
    start = start_test_record(plugins, type(cls_name, (), {}))
    assert t.resolve_trace_name([start, frame_record()], None, False) == ("TestCart.test_add", None)

    start = start_test_record(plugins, None)
    assert t.resolve_trace_name([frame_record(), start], None, False)[0] == "test_add"


@pytest.mark.parametrize(
    "method, path, status, name",
    [
        ("GET", "/orders/", 200, "200 GET /orders/"),
        ("POST", "/missing/", 404, "404 POST /missing/"),
        ("GET", "/caf\udc80/", 200, "200 GET /caf\\udc80/"),
    ],
)
def test_request_and_response_name(plugins, method, path, status, name):
    request, response = request_records(plugins, method, path, status)
    assert t.resolve_trace_name([request, frame_record(), response], None, True) == (name, name)


def test_surrogates_are_stored_as_extension_10(plugins):
    request, _ = request_records(plugins, "GET", "/x\udc80", 200)
    stored = msgpack.unpackb(request)["path_info"]
    assert stored == msgpack.ExtType(10, b"/x\xed\xb2\x80")


def test_name_slot_and_unreadable_frames(plugins):
    request, response = request_records(plugins, "GET", "/", 200)
    assert t.resolve_trace_name([request, response], "checkout", True) == ("checkout", "checkout")
    assert t.resolve_trace_name([request, None, response], None, True) == (None, None)
    # A test start read before an unreadable frame still names the trace; one after it is never read.
    start = start_test_record(plugins, type("TestCart", (), {}))
    assert t.resolve_trace_name([start, None, request, response], None, False)[0] == "TestCart.test_add"
    assert t.resolve_trace_name([None, start], None, False)[0] is None
    assert t.resolve_trace_name([], None, True) == (None, None)
    many = [frame_record()] * 4 + [request] + [frame_record()] * 4 + [response]
    assert t.resolve_trace_name(many, None, False)[0] is None, "the request is not among the relevant frames"
