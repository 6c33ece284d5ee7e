"""The module shell: import, registration order, signatures, entry points, panics, the
interpreter watchers it takes."""

import ctypes
import importlib.machinery
import inspect
import pathlib
import signal
import struct
import subprocess
import sys

import pytest

import tarn._tarn as native
from conftest import exported_symbols, run_script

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


def thread_local_block_size(path):
    """The memory size of a 64-bit little-endian ELF file's thread-local segment (PT_TLS), 0 without one."""
    data = pathlib.Path(path).read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01"
    (table,) = struct.unpack_from("<Q", data, 0x20)
    entry_size, count = struct.unpack_from("<HH", data, 0x36)
    for at in range(table, table + entry_size * count, entry_size):
        if struct.unpack_from("<I", data, at)[0] == 7:  # PT_TLS; p_memsz follows six fields
            return struct.unpack_from("<Q", data, at + 40)[0]
    return 0


# Thread-locals are read through descriptors, which the loader answers with a fixed offset only
# while the module's block fits the room it keeps for modules loaded after start-up (512 bytes by
# default, shared with other modules); past that every read is a call. Today's block is 312-364
# bytes (a release build by either compiler, a test build): the limit leaves room for a few words
# more, and anything larger belongs on the heap or in a per-thread context.
THREAD_LOCAL_LIMIT = 512


def test_the_thread_local_block_stays_small():
    size = thread_local_block_size(native.__file__)
    assert 0 < size <= THREAD_LOCAL_LIMIT, f"{size} bytes of thread-locals"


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


def test_the_suite_runs_with_the_lock_order_checked():
    # scripts/test builds the module with the check on: a lock taken under one ranked after it ends
    # the process at once, naming both.
    proc = subprocess.run([sys.executable, "-c", "import _tarn_testing; _tarn_testing.lock_out_of_order()"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == -signal.SIGABRT, proc.stderr
    assert proc.stderr.startswith("Tarn lock order broken: taking the test mutex (rank 0) while this thread holds "
                                  "the inner test mutex (rank 1)\n"), proc.stderr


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


def test_a_recording_takes_one_code_watcher_and_one_dict_watcher(tmp_path):
    # An interpreter has only a few code and dict watchers for every tool in the process. A
    # recording that uses every part that hears of code objects or dicts (code deaths, the
    # construction walk's known code, the serializer's globals, module names, the dicts repr reuse
    # watches) takes one of each.
    db = str(tmp_path / "tarn.sqlite")
    out = run_script(
        tmp_path,
        f"""
        import dataclasses, json
        import _tarn_testing as tt
        from tarn import _tarn, monitoring

        before = tt.free_watchers()

        @dataclasses.dataclass
        class Point:
            x: int
            label: str

        class Built:
            def __init__(self):
                self.during = _tarn._native_dump_msgpack(self)

        def use(point):
            return Built()

        with monitoring.recording({db!r}):
            point = Point(10**6, "far")
            for _ in range(8):
                use(point)
            repr_dicts, globals_watched = tt.dict_watches()
            walk = _tarn._native_construction_walk_state()
        after = tt.free_watchers()
        print(json.dumps({{"taken": [b - a for b, a in zip(before, after)], "repr_dicts": repr_dicts,
                          "globals_watched": globals_watched, "walk": walk}}))
        """,
    )
    assert out["repr_dicts"] > 0 and out["globals_watched"] and out["walk"] == "valid"
    assert out["taken"] == [1, 1]


def test_a_dict_two_parts_watch_is_heard_by_each_until_it_lets_go(tt):
    # The module's one dict watcher serves every part that watches dicts: a dict stays watched
    # while any part watches it, and its death ends every watch of it.
    d = {}
    assert tt.watch_dict_events(0, d) and tt.watch_dict_events(1, d)
    assert not tt.watch_dict_events(0, [])
    d["a"] = 1
    assert tt.dict_events(0) == tt.dict_events(1) == ((1, 0, 0, 0, 0, 0), 1)
    assert tt.unwatch_dict_events(0, d) == 0
    d["a"] = 2  # modified
    del d["a"]  # deleted
    d.update({"b": 1}, c=2)  # cloned into the empty dict, then added
    d.clear()  # cleared
    assert tt.dict_events(0) == ((0, 0, 0, 0, 0, 0), 0)
    assert tt.dict_events(1) == ((1, 1, 1, 1, 1, 0), 1)
    assert tt.watch_dict_events(0, d)
    del d
    assert tt.dict_events(0) == tt.dict_events(1) == ((0, 0, 0, 0, 0, 1), 0)
