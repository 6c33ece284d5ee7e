"""The module shell: import, registration order, signatures, entry points, panics."""

import ctypes
import importlib.machinery
import inspect
import subprocess

import pytest

import tarn._tarn as native

REGISTERED_SO_FAR = [
    "_count_plain_containers",
    "_native_dump_msgpack",
    "_native_encode_in_progress",
]

# The full registration order; entries present must keep it.
FULL_ORDER = [
    "tarn_tool_is_idle", "take_idle_monitor", "IdleMonitor", "TarnMonitor", "_count_plain_containers",
    "_current_thread_hook_state", "_frame_local", "_native_dump_msgpack", "_native_construction_walk_state",
    "_native_encode_in_progress", "_native_objects_under_construction", "_repr_reuse_configure",
    "_repr_reuse_stats", "_reset_thread_hooks_after_fork", "_validated_objects_under_construction",
    "register_monitor", "register_noop_profiler", "register_profiler", "set_current_thread_tarn_worker",
    "writer_circuit_open",
]


def test_all_lists_the_registered_entries_in_order():
    assert set(REGISTERED_SO_FAR) <= set(native.__all__)
    assert native.__all__ == [name for name in FULL_ORDER if name in native.__all__]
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
    ],
)
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(native, name))) == signature


def test_functions_without_parameters_reject_arguments():
    with pytest.raises(TypeError):
        native._native_encode_in_progress(1)


def test_only_the_two_entry_points_are_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", native.__file__], capture_output=True, text=True, check=True)
    symbols = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.split()[-2] in "TtDdBbRr")
    assert symbols == ["PyInit__tarn", "PyModExport__tarn"]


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
