"""The start-up probe of repr reuse: what it keeps, and how each failure leaves repr reuse off
(or, for an error that is not an Exception, fails the import), each in a fresh process; and the
companion's classifier, found at start-up and loaded when a repr first needs a classification."""

import _thread
import builtins
import collections
import functools
import json
import os
import pathlib
import subprocess
import sys
import types

import pytest

import tarn

PACKAGE_INIT = pathlib.Path(tarn.__file__).read_text()
CLASSIFIER = (pathlib.Path(tarn.__file__).parent / "_repr_audit.py").read_text()

# Imports the native module, then reprs a Point four times through a repr-reuse handle (the second
# repr asks for its code's classification).
REPORT = """
import json, sys
limit = sys.getrecursionlimit()
try:
    import tarn._tarn as t
except BaseException as e:
    print(json.dumps({"raised": type(e).__name__}))
    sys.exit()
import _tarn_testing as tt

class Point:
    def __init__(self, x):
        self.x = x

    def __repr__(self):
        return f"Point({self.x!r})"

report = {"at_import": t._repr_reuse_stats()["enabled"], "loaded_at_import": "opcode" in sys.modules}
handle, point, texts = tt.ReprReuseHandle(), Point(1), []
for _ in range(4):
    try:
        texts.append(handle.repr(point))
    except BaseException as e:
        texts.append(type(e).__name__)
report.update(texts=texts, enabled=t._repr_reuse_stats()["enabled"], limit_kept=sys.getrecursionlimit() == limit,
              audit_in_modules="tarn._repr_audit" in sys.modules)
print(json.dumps(report))
"""


def run_with_classifier(tmp_path, classifier, prelude="", env=None, program=REPORT):
    """Runs `program` in a fresh process whose companion package has `classifier` as its
    classifier source (str or bytes; None: no classifier file)."""
    package = tmp_path / "pkg" / "tarn"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text(PACKAGE_INIT)
    if isinstance(classifier, bytes):
        (package / "_repr_audit.py").write_bytes(classifier)
    elif classifier is not None:
        (package / "_repr_audit.py").write_text(classifier)
    full_env = dict(os.environ)
    full_env.pop("TARN_REPR_REUSE", None)
    full_env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "pkg")] + sys.path)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", prelude + program], env=full_env, capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


GOOD = "SUPPORTED = True\ndef _references():\n    return None\ndef classify(code):\n    return None\n"
REAL = ["Point(1)"] * 4


def test_a_missing_classifier_leaves_repr_reuse_off_from_the_start(tmp_path):
    assert run_with_classifier(tmp_path, None) == {
        "at_import": False, "loaded_at_import": False, "texts": REAL, "enabled": False, "limit_kept": True,
        "audit_in_modules": False}


@pytest.mark.parametrize(
    "label, classifier",
    [
        ("not supported, references never called", "SUPPORTED = False\ndef _references():\n    raise KeyboardInterrupt\n"
                                                    "def classify(code):\n    return None\n"),
        ("truth test raises", "class S:\n    def __bool__(self):\n        raise ValueError\nSUPPORTED = S()\n"
                              "def _references(): pass\ndef classify(code): pass\n"),
        ("raises while loading", "raise RuntimeError('no classifier here')\n"),
        ("references raise", GOOD.replace("return None\ndef classify", "raise ValueError\ndef classify")),
        ("no classify", "SUPPORTED = True\ndef _references():\n    return None\n"),
        ("syntax error", "def classify(:\n"),
        ("nul byte", GOOD + "# \0\n"),
        ("not utf-8", GOOD.encode() + b"# \xff\n"),
    ],
)
def test_a_classifier_that_cannot_be_used_turns_repr_reuse_off_when_first_needed(tmp_path, label, classifier):
    # The import neither loads it nor fails; the repr that first needs it gets its real text, and
    # repr reuse is off from then on.
    assert run_with_classifier(tmp_path, classifier) == {
        "at_import": True, "loaded_at_import": False, "texts": REAL, "enabled": False, "limit_kept": True,
        "audit_in_modules": False}


def test_a_usable_classifier_keeps_repr_reuse_on(tmp_path):
    expected = {"at_import": True, "loaded_at_import": False, "texts": REAL, "enabled": True, "limit_kept": True,
                "audit_in_modules": False}
    assert run_with_classifier(tmp_path, GOOD) == expected
    (tmp_path / "pkg").rename(tmp_path / "first")
    assert run_with_classifier(tmp_path, CLASSIFIER) == expected


@pytest.mark.parametrize(
    "where, classifier",
    [
        ("while loading", "raise KeyboardInterrupt\n"),
        ("in _references", GOOD.replace("return None\ndef classify", "raise KeyboardInterrupt\ndef classify")),
        ("SystemExit in the truth test", "class S:\n    def __bool__(self):\n        raise SystemExit(3)\n"
                                         "SUPPORTED = S()\n"),
    ],
)
def test_an_error_that_is_not_an_exception_reaches_the_repr_that_loads_the_classifier(tmp_path, where, classifier):
    expected = "SystemExit" if "SystemExit" in where else "KeyboardInterrupt"
    out = run_with_classifier(tmp_path, classifier)
    # It replaces that repr's text, once; repr reuse is off from then on.
    assert out["texts"] == ["Point(1)", expected, "Point(1)", "Point(1)"]
    assert out["at_import"] is True and out["enabled"] is False and out["limit_kept"] is True


def test_environment_off_never_loads_the_classifier(tmp_path):
    out = run_with_classifier(tmp_path, "raise KeyboardInterrupt\n", env={"TARN_REPR_REUSE": "0"})
    assert out["enabled"] is False and out["at_import"] is False and out["texts"] == REAL


def test_the_classifier_loads_from_the_byte_code_cache(tmp_path):
    prefix = tmp_path / "pycache"
    env = {"PYTHONPYCACHEPREFIX": str(prefix), "PYTHONDONTWRITEBYTECODE": ""}
    assert run_with_classifier(tmp_path, GOOD, env=env)["enabled"] is True
    cached = list(prefix.rglob("_repr_audit*.pyc"))
    assert len(cached) == 1
    # A source of the same size and time that would leave repr reuse off: the cached byte code is
    # what runs, so the source is not compiled again.
    source = tmp_path / "pkg" / "tarn" / "_repr_audit.py"
    stat = source.stat()
    unusable = GOOD.replace("SUPPORTED = True", "SUPPORTED = 0   ")
    assert len(unusable) == len(GOOD)
    source.write_text(unusable)
    os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert run_with_classifier(tmp_path, None, env=env)["enabled"] is True


def test_the_import_leaves_the_classifier_unloaded(tmp_path):
    # (The classifier imports `opcode`; nothing else the import needs does.)
    out = run_with_classifier(tmp_path, CLASSIFIER, program="""
import json, sys
import tarn._tarn as t, _tarn_testing as tt
loaded = "opcode" in sys.modules
print(json.dumps([t._repr_reuse_stats()["enabled"], loaded, tt.repr_classifier(False)[0] is None]))
""")
    assert out == [True, False, True]


@pytest.mark.skipif(not hasattr(sys, "activate_stack_trampoline"), reason="no perf trampoline on this build")
def test_perf_trampoline_at_import_leaves_repr_reuse_off(tmp_path):
    # The trampoline keeps a symbol map in /tmp under the process id; the child removes its own.
    prelude = (
        "import atexit, os, sys\n"
        "atexit.register(lambda path=f'/tmp/perf-{os.getpid()}.map': os.path.exists(path) and os.unlink(path))\n"
        "sys.activate_stack_trampoline('perf')\n"
    )
    out = run_with_classifier(tmp_path, CLASSIFIER, prelude=prelude)
    assert out == {"at_import": False, "loaded_at_import": False, "texts": REAL, "enabled": False,
                   "limit_kept": True, "audit_in_modules": False}


def test_replaced_builtin_is_left_out_of_the_snapshot(tmp_path):
    prelude = "import builtins\nbuiltins.len = lambda x, len=len: len(x)\n"
    out = subprocess.run(
        [sys.executable, "-c", prelude + """
import json, tarn._tarn as t, _tarn_testing as tt
canon = tt.repr_canon()
print(json.dumps([t._repr_reuse_stats()["enabled"], canon["builtin_len"] is None, canon["builtin_repr"] is repr]))
"""],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [True, True, True]


def test_snapshot_contents(tt):
    canon = tt.repr_canon()
    assert canon is not None
    callback = canon["code_released_callback"]
    assert canon["keep_alive"] == [
        id, sys.is_stack_trampoline_active, len, repr, isinstance, getattr, _thread.get_ident, _thread, callback,
        functools.partial]
    assert (canon["builtin_id"], canon["builtin_len"], canon["builtin_repr"]) == (id, len, repr)
    assert (canon["builtin_isinstance"], canon["builtin_getattr"]) == (isinstance, getattr)
    assert canon["builtin_is_stack_trampoline_active"] is sys.is_stack_trampoline_active
    assert canon["builtin_get_ident"] is _thread.get_ident and canon["thread_module"] is _thread
    assert canon["method_type"] is types.MethodType and canon["cell_type"] is types.CellType
    assert canon["tuplegetter_type"] is type(collections.namedtuple("Pair", "a b").a)
    assert canon["class_descriptor"] is object.__dict__["__class__"]
    assert canon["property_fget_offset"] > 0
    assert canon["default_eval_frame"] and canon["function_vectorcall"] and canon["generic_getattr"]
    assert not canon["slot_repr_is_object_repr"]


def test_the_classifier_is_kept_once_loaded(tt):
    classify, unusable = tt.repr_classifier(True)
    assert not unusable and tt.repr_classifier(True) == (classify, False) == tt.repr_classifier(False)
    assert classify.__name__ == "classify" and classify.__globals__["__name__"] == "tarn._repr_audit"
    # The classifier module is its own, never the one an import would give.
    imported = sys.modules.get("tarn._repr_audit")
    assert imported is None or classify.__globals__ is not vars(imported)


def test_released_code_callback_does_nothing(tt):
    callback = tt.repr_canon()["code_released_callback"]
    assert callback.__name__ == "tarn_code_released"
    assert callback.__self__ is None and callback.__module__ is None and callback.__doc__ is None
    assert callback(object()) is None
    with pytest.raises(TypeError):
        callback()


def test_repr_slot_is_the_one_of_python_level_reprs(tt):
    class WithRepr:
        def __repr__(self):
            return "x"

    class Subclass(WithRepr):
        pass

    assert tt.repr_slot_repr_of(WithRepr) is True and tt.repr_slot_repr_of(Subclass) is True
    assert tt.repr_slot_repr_of(type("Plain", (), {})) is False and tt.repr_slot_repr_of(int) is False


@pytest.mark.parametrize("limit", [None, 200, 5000])
def test_thread_state_check_keeps_the_recursion_limit(tt, limit):
    before = sys.getrecursionlimit()
    try:
        if limit:
            sys.setrecursionlimit(limit)
        expected = sys.getrecursionlimit()
        assert tt.repr_tstate_layout_ok() is True
        assert sys.getrecursionlimit() == expected
    finally:
        sys.setrecursionlimit(before)


def test_thread_state_check_close_to_the_recursion_limit(tt):
    # Little budget left (the remaining-budget field is small but positive): the check still
    # holds and the limit is put back.
    before = sys.getrecursionlimit()
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back

    def dive(n):
        return tt.repr_tstate_layout_ok() if n == 0 else dive(n - 1)

    assert dive(before - depth - 10) is True
    assert sys.getrecursionlimit() == before


def test_classifier_module_loads_privately(tt):
    first = tt.repr_load_audit_module()
    second = tt.repr_load_audit_module()
    assert first is not second and first.__name__ == "tarn._repr_audit"
    assert first.__file__ == str(pathlib.Path(tarn.__file__).parent / "_repr_audit.py")
    assert first.__package__ == "tarn" and first.SUPPORTED is True and callable(first.classify)
    assert sys.modules.get("tarn._repr_audit") not in (first, second)
    # Its builtins are a copy of the interpreter's, taken at start-up, shared by every load.
    assert type(first.__builtins__) is dict and first.__builtins__ is second.__builtins__
    assert first.__builtins__ is not vars(builtins) and first.__builtins__["len"] is len


def test_builtins_replaced_after_start_up_never_reach_the_classifier(tmp_path):
    out = run_with_classifier(tmp_path, CLASSIFIER, program="""
import builtins, json
import tarn._tarn as t, _tarn_testing as tt
genuine = builtins.len, builtins.hasattr
builtins.len = lambda x, len=len: len(x)
builtins.hasattr = lambda x, name, hasattr=hasattr: hasattr(x, name)
classify = tt.repr_classifier(True)[0]

class P:
    def __repr__(self):
        return f"P({self.x!r})"

print(json.dumps([classify.__globals__["len"] is genuine[0],
                  classify.__globals__["_inner_code"].__builtins__["hasattr"] is genuine[1],
                  classify(P.__repr__.__code__)]))
""")
    assert out == [True, True, [1, [[], [[0, [0], 2]]]]]


# A descriptor whose `__get__` reads a global besides its getter: it must never be taken for the
# standard enum property's, whatever the program has done to `enum` or to the import system when
# the classifier loads.
MEDDLED_SCRIPT = r"""
import enum, importlib.machinery, json, os, sys, tempfile, types

from repr_support import local_texts, record_through

FRONT_END, HOW = "FRONT_END", "HOW"
SUFFIX = "a"


def skewed_get(self, instance, ownerclass=None):
    if instance is None:
        return self
    return self.fget(instance) + SUFFIX


class Skewed(enum.property):
    __get__ = skewed_get


class Item:
    def __init__(self, n):
        self._n = n

    @Skewed
    def n(self):
        return self._n

    def __repr__(self):
        return f"Item({self.n!r})"


def use(item):
    return 1


loads = []


class Loader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        loads.append(fullname)
        return super().get_code(fullname)


expected = []


def show(item):
    expected.append(repr(item))
    use(item)


def body():
    global SUFFIX
    standard, machinery_loader = enum.property.__get__, importlib.machinery.SourceFileLoader
    if HOW == "patched enum":
        enum.property.__get__ = skewed_get
    elif HOW == "replaced enum":
        sys.modules["enum"] = types.SimpleNamespace(property=Skewed)
    else:
        importlib.machinery.SourceFileLoader = Loader
    first = Item("first")
    show(first)
    show(first)  # its code is classified: the classifier loads now
    enum.property.__get__, importlib.machinery.SourceFileLoader = standard, machinery_loader
    sys.modules["enum"] = enum
    items = [Item(str(i)) for i in range(4)]
    for item in items * 6:
        show(item)
    SUFFIX = "b"
    for item in items * 2:
        show(item)


data = record_through(FRONT_END, os.path.join(tempfile.mkdtemp(), "tarn.sqlite"), body)
shown = local_texts(data, "use", "item", "call")
print(json.dumps({"wrong": sum(a != b for a, b in zip(shown, expected)), "records": len(shown), "loads": loads}))
"""


@pytest.mark.parametrize("front_end", ["monitor", "profiler"])
@pytest.mark.parametrize("how", ["patched enum", "replaced enum", "replaced loader"])
def test_what_the_program_has_changed_when_the_classifier_loads_never_reaches_it(tmp_path, front_end, how):
    from conftest import run_script

    script = MEDDLED_SCRIPT.replace('"FRONT_END"', repr(front_end)).replace('"HOW"', repr(how))
    assert run_script(tmp_path, script) == {"wrong": 0, "records": 34, "loads": []}
