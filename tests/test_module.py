"""The module shell: import, registration order, signatures, entry points, panics."""

import ctypes
import importlib.machinery
import inspect

import pytest

import tarn._tarn as native
from conftest import exported_symbols

# The full registration order.
FULL_ORDER = [
    "tarn_tool_is_idle", "take_idle_monitor", "IdleMonitor", "TarnMonitor", "_count_plain_containers",
    "_current_thread_hook_state", "_frame_local", "_native_dump_msgpack", "_native_construction_walk_state",
    "_native_encode_in_progress", "_native_objects_under_construction", "_repr_reuse_configure",
    "_repr_reuse_stats", "_reset_thread_hooks_after_fork", "_validated_objects_under_construction",
    "register_monitor", "register_noop_profiler", "register_profiler", "set_current_thread_tarn_worker",
    "writer_circuit_open",
]


def test_all_lists_the_registered_entries_in_order():
    assert native.__all__ == FULL_ORDER
    assert [name for name in vars(native) if name in native.__all__] == native.__all__  # added in that order
    for name in native.__all__:
        assert getattr(native, name).__module__ == "tarn._tarn"
    assert not hasattr(native, "TarnProfiler")
    assert not hasattr(native, "PanicException")


@pytest.mark.parametrize(
    "name, signature",
    [
        ("_native_dump_msgpack", "(value, lightweight_repr=False)"),
        ("_count_plain_containers", "(value, limit)"),
        ("_native_encode_in_progress", "()"),
        ("tarn_tool_is_idle", "()"),
        ("take_idle_monitor", "()"),
    ],
)
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(native, name))) == signature


def test_functions_without_parameters_reject_arguments():
    with pytest.raises(TypeError):
        native._native_encode_in_progress(1)


def test_only_the_entry_points_are_exported():
    # A test build carries the test extension in the same library, so it adds that module's entry
    # point; the installed module exports its own two alone (see test_readme).
    assert exported_symbols(native.__file__) == ["PyInit__tarn", "PyInit__tarn_testing", "PyModExport__tarn"]


def test_classic_init_reaches_the_same_definition():
    # Build a second module object through PyInit__tarn's definition and run its execution step.
    lib = ctypes.PyDLL(native.__file__)
    lib.PyInit__tarn.restype = ctypes.py_object
    definition = lib.PyInit__tarn()
    api = ctypes.pythonapi
    api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    api.PyModule_FromDefAndSpec2.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.py_object]
    spec = importlib.machinery.ModuleSpec("tarn._tarn", None)
    module = api.PyModule_FromDefAndSpec2(definition, spec, 1013)
    assert api.PyModule_ExecDef(module, definition) == 0
    assert module.__all__ == native.__all__
    assert module._native_dump_msgpack([1]) == native._native_dump_msgpack([1])
    lib.PyModExport__tarn.restype = ctypes.c_void_p
    assert lib.PyModExport__tarn()


def test_panic_becomes_panic_exception_not_exception():
    import _tarn_testing

    with pytest.raises(BaseException) as info:
        _tarn_testing.raise_panic("broken expectation")
    exc_type = info.type
    assert not issubclass(exc_type, Exception)
    assert exc_type.__qualname__ == "PanicException"
    assert exc_type.__module__ == "tarn._tarn"
    assert str(info.value) == "broken expectation"


def test_poisoned_mutex_panics_with_its_name():
    import _tarn_testing

    with pytest.raises(BaseException, match="^test mutex poisoned$"):
        _tarn_testing.poison_and_relock()


def test_a_python_error_does_not_poison_a_held_mutex():
    import _tarn_testing

    with pytest.raises(KeyError):
        _tarn_testing.error_while_holding(False)
    assert _tarn_testing.error_while_holding(True) is None


def test_locking_a_mutex_again_on_its_holding_thread_raises_instead_of_hanging():
    import _tarn_testing

    for _ in range(2):  # the refusal neither poisons the mutex nor leaves it held
        with pytest.raises(RuntimeError, match="^Tarn cannot take its test re-entry mutex on a thread that already "
                           r"holds it \(re-entered from a signal handler or finaliser\)$"):
            _tarn_testing.lock_while_holding()


SUBINTERPRETER = """
import json, sys, _interpreters
import tarn._tarn as native
ATTEMPTS = {
    "import": "import tarn._tarn",
    "testing import": "import _tarn_testing",
    "definition": '''
import ctypes, importlib.machinery
lib = ctypes.PyDLL(%r)
lib.PyInit__tarn.restype = ctypes.py_object
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.py_object]
definition = lib.PyInit__tarn()
module = api.PyModule_FromDefAndSpec2(definition, importlib.machinery.ModuleSpec("tarn._tarn", None), 1013)
if api.PyModule_ExecDef(module, definition) < 0:
    raise ImportError("the execution step failed without an exception")
''' % native.__file__,
}
# A shared interpreter lock, so that only the module's own declaration can refuse it. A legacy
# subinterpreter does not check that declaration: the module refuses it itself.
config = _interpreters.new_config(CONFIG, gil="shared")
results = {}
for name, code in ATTEMPTS.items():
    iid = _interpreters.create(config)
    try:
        error = _interpreters.exec(iid, f"import sys; sys.path[:] = {sys.path!r}\\n" + code)
    finally:
        _interpreters.destroy(iid)
    results[name] = None if error is None else [error.type.__name__, error.msg]
print(json.dumps(results))
"""


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_a_subinterpreter_cannot_load_the_module(subpython, config):
    import json

    results = json.loads(subpython(f"CONFIG = {config!r}\n" + SUBINTERPRETER).stdout)
    assert results == {
        "import": ["ImportError", "module tarn._tarn does not support loading in subinterpreters"],
        "testing import": ["ImportError", "module _tarn_testing does not support loading in subinterpreters"],
        "definition": ["ImportError", "module tarn._tarn does not support loading in subinterpreters"],
    }


# Underscored names that the interpreter's public headers define as public interface.
PUBLIC_UNDERSCORED = {
    # descrobject.h's member type T_OBJECT (structmember.h, deprecated, spells it T_OBJECT): members
    # of that type read as None when empty, unlike Py_T_OBJECT_EX's.
    "_Py_T_OBJECT",
}


def test_one_unit_reads_the_interpreters_private_layout():
    # Private interpreter structures (internal headers, stack references) are read in one unit,
    # where each layout fact the module relies on is pinned when it is built; and no file outside
    # interp/ names a private field, function or offset of the interpreter: only interp/'s readers.
    import pathlib
    import re

    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    sources = sorted(p for p in src.rglob("*.[ch]pp"))
    private = re.compile(r"Py_BUILD_CORE|[<\"]internal/pycore_|PyStackRef|_PyInterpreterFrame|opcode_ids\.h")
    readers = [str(p.relative_to(src)) for p in sources if private.search(p.read_text())]
    assert readers == ["interp/frame_layout.cpp"]

    interp = src / "interp"
    # The facts interp/ pins (offsets, tags, kinds), by the names its headers give them.
    pinned = {name for header in interp.glob("*.hpp")
              for name in re.findall(r"inline constexpr [\w:]+ (k\w+) =", header.read_text())}
    assert {"kFrameObjectFrameOffset", "kThreadEvalBreakerOffset", "kCodeFileNameOffset", "kFastCell",
            "kValuesValidOffset", "kInterpGilOffset", "kTstateRecursionRemainingOffset"} <= pinned
    names = re.compile(r"\b_Py\w*|\blv_tag\b|->vectorcall\b|\bob_tid\b|Py_BUILD_CORE|internal/pycore|\b("
                       + "|".join(sorted(pinned)) + r")\b")
    found = {(str(p.relative_to(src)), m.group(0)) for p in sources if interp not in p.parents
             for m in names.finditer(p.read_text()) if m.group(0) not in PUBLIC_UNDERSCORED}
    assert found == set()
