"""Plugin definitions handed to the native core.

`load_plugin_data(config)` returns one dict per plugin: the code names it watches ("co_names"),
a fragment of their file path ("path_fragment"), the record types per event and optional
callables ("call" decides whether an event concerns the plugin, "process" returns the record's
fields, "build_context" makes the dict both receive). None are defined by default; set
`PLUGIN_DATA` (a list, or a callable taking the configuration) to supply some.
"""

PLUGIN_DATA = []


def load_plugin_data(config):
    data = PLUGIN_DATA(config) if callable(PLUGIN_DATA) else PLUGIN_DATA
    return list(data)


def request_response_plugin(co_names=("get_response",), path_fragment="django/core/handlers/base.py"):
    """A web request at the call and its response at the return of the handler."""

    def process(frame, event, arg, context):
        if event == "call":
            request = frame.f_locals["request"]
            return {"method": request.method, "path_info": request.path_info}
        if event == "return":
            return {"status_code": arg.status_code}
        return {}

    return {
        "co_names": list(co_names),
        "path_fragment": path_fragment,
        "call_type": "django_request",
        "return_type": "django_response",
        "events": ["call", "return"],
        "process": process,
    }


def test_boundary_plugin(co_names=("pytest_runtest_call",), path_fragment="_pytest/runner.py"):
    """The start of a test at the call and its end when the test runner's hook returns or raises (a
    failing test raises out of it: on `sys.monitoring` that is an unwind, which takes the return's
    record type; the profile hook sees a return)."""

    def process(frame, event, arg, context):
        item = frame.f_locals.get("item")
        cls = getattr(item, "cls", None)
        return {
            "test_name": getattr(item, "name", None),
            "test_class": cls.__name__ if cls is not None else None,
        }

    return {
        "co_names": list(co_names),
        "path_fragment": path_fragment,
        "call_type": "start_test",
        "return_type": "end_test",
        "events": ["call", "return", "unwind"],
        "process": process,
    }
