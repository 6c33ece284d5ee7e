"""Objects under construction: the native walk, placeholders, switches and module functions."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import msgpack
import pytest

import tarn._construction as construction
import tarn._tarn as native
import tarn.serialize as serialize


def ext0(data):
    return msgpack.packb(msgpack.ExtType(0, data))


def placeholder(obj):
    return ext0(construction.under_construction_repr(obj).encode())


class Fragile:
    """Its repr fails until `__init__` has set `x`."""

    def __init__(self, record=None):
        self.during = native._native_dump_msgpack(self)
        self.method_during = native._native_dump_msgpack(self.method)
        self.x = 1

    def method(self):
        pass

    def __repr__(self):
        return f"Fragile({self.x})"


class PlainClass:
    def __init__(self):
        self.during = native._native_dump_msgpack(self)


def test_placeholder_inside_init_only():
    obj = Fragile()
    assert obj.during == placeholder(obj)
    method_text = construction.method_under_construction_repr(obj.method)
    assert obj.method_during == ext0(method_text.encode())
    assert native._native_dump_msgpack(obj) == ext0(b"Fragile(1)")
    assert native._native_construction_walk_state() == "valid"


def test_validated_answer_once_the_walk_agreed():
    Fragile()  # validates the walk in this process if nothing did yet
    seen = []

    class Probe:
        def __init__(self):
            seen.append((native._validated_objects_under_construction(), [1, id(self)]))

    Probe()
    assert seen[0][0] == seen[0][1]
    assert native._validated_objects_under_construction() == [0]


def test_a_dead_threads_cached_placeholder_texts_are_released(monkeypatch):
    # A thread's cache may only let go of its texts with the interpreter lock held, which its
    # exit does not promise: they are released when the next thread starts using the caches.
    text = "".join(["<a half-built", " value>"])  # not immortal, so its count moves
    other = "".join(["<another", " value>"])

    class InFirstThread(Fragile):
        pass

    class InSecondThread(Fragile):
        pass

    texts = {InFirstThread: text, InSecondThread: other}
    monkeypatch.setattr(serialize, "_under_construction_repr", lambda obj, is_method, lightweight: texts[type(obj)])

    def in_thread(cls):
        results = []
        worker = threading.Thread(target=lambda: results.append(cls().during))
        worker.start()
        worker.join()
        return results

    before = sys.getrefcount(text)
    assert in_thread(InFirstThread) == [ext0(text.encode())]
    assert sys.getrefcount(text) == before + 1  # kept by the dead thread's cache
    assert in_thread(InSecondThread) == [ext0(other.encode())]
    assert sys.getrefcount(text) == before


def test_default_repr_is_safe_while_half_built():
    obj = PlainClass()
    assert b"PlainClass object at 0x" in obj.during


def test_placeholder_text_is_cached_per_type(monkeypatch):
    calls = []
    real = serialize._under_construction_repr

    def counting(obj, is_method, lightweight):
        calls.append(type(obj).__qualname__)
        return real(obj, is_method, lightweight)

    monkeypatch.setattr(serialize, "_under_construction_repr", counting)

    class Cached(Fragile):
        pass

    first, second = Cached(), Cached()
    assert first.during == second.during == placeholder(first)
    assert calls == ["test_placeholder_text_is_cached_per_type.<locals>.Cached"]
    Cached.__qualname__ = "Renamed"
    assert Cached().during == placeholder(first).replace(
        b"test_placeholder_text_is_cached_per_type.<locals>.Cached", b"Renamed"
    )
    assert len(calls) == 2


def answers():
    """Native and companion answers from the caller's frame, in several shapes of constructor."""
    out = {}

    class Direct:
        def __init__(self):
            out["direct"] = (native._native_objects_under_construction(), [1, id(self)])

    class Cell:
        def __init__(self):
            keep = lambda: self  # noqa: E731
            out["cell"] = (native._native_objects_under_construction(), [1, id(self)])
            del keep

    class Varargs:
        def __init__(*args):
            out["varargs"] = (native._native_objects_under_construction(), [1, id(args[0])])

    class Outer:
        def __init__(self):
            inner = Inner(self)
            out["nested"] = (inner.answer, [2, id(inner), id(self)])

    class Inner:
        def __init__(self, outer):
            self.answer = native._native_objects_under_construction()

    class New:
        def __new__(cls):
            out["new"] = (native._native_objects_under_construction(), None)
            return super().__new__(cls)

    Direct(), Cell(), Varargs(), Outer(), New()
    out["none"] = (native._native_objects_under_construction(), [0])
    return out


@pytest.mark.parametrize("case", ["direct", "cell", "varargs", "nested", "new", "none"])
def test_native_objects_under_construction(case):
    got, expected = answers()[case]
    assert got == expected


def test_returning_init_no_longer_counts():
    seen = []

    def profile(frame, event, arg):
        if event == "return" and frame.f_code.co_name == "__init__":
            seen.append((native._native_objects_under_construction(), construction.objects_under_construction()))

    class Done:
        def __init__(self):
            self.x = 1

    sys.setprofile(profile)
    try:
        Done()
    finally:
        sys.setprofile(None)
    assert seen == [([0], [0])]


def test_frame_local():
    def body():
        bound = 3
        frame = sys._getframe()
        result = (native._frame_local(frame, "bound"), native._frame_local(frame=frame, name="later"))
        later = 4  # noqa: F841
        return result

    assert body() == ((3,), None)
    with pytest.raises(TypeError, match="^expected a frame$"):
        native._frame_local(object(), "x")
    with pytest.raises(TypeError, match="must be str"):
        native._frame_local(sys._getframe(), 1)
    with pytest.raises(TypeError):
        native._frame_local(sys._getframe())


def test_functions_take_no_arguments_and_keep_registration_order():
    for fn in (
        native._native_objects_under_construction,
        native._validated_objects_under_construction,
        native._native_construction_walk_state,
    ):
        with pytest.raises(TypeError):
            fn(1)
    order = [
        "_count_plain_containers",
        "_current_thread_hook_state",
        "_frame_local",
        "_native_dump_msgpack",
        "_native_construction_walk_state",
        "_native_encode_in_progress",
        "_native_objects_under_construction",
        "_repr_reuse_configure",
        "_repr_reuse_stats",
        "_reset_thread_hooks_after_fork",
        "_validated_objects_under_construction",
    ]
    present = [name for name in order if name in native.__all__]
    assert [name for name in native.__all__ if name in order] == present
    assert "_frame_local" in present and "_validated_objects_under_construction" in present
    assert str(__import__("inspect").signature(native._frame_local)) == "(frame, name)"


def run_script(script, **env):
    """Runs `script` in a fresh interpreter with extra environment; returns its JSON output."""
    full_env = dict(os.environ, **env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(script)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


PRELUDE = """
    import json
    import msgpack
    import tarn._construction as construction
    import tarn._tarn as native
    import tarn.serialize as serialize

    class Fragile:
        def __init__(self):
            self.during = native._native_dump_msgpack(self)
            self.x = 1

        def __repr__(self):
            return f"Fragile({self.x})"

    def ext_text(data):
        # `code:text` of one encoded extension value.
        return msgpack.unpackb(data, ext_hook=lambda code, payload: f"{code}:{payload.decode()}")

    def encode_during_init():
        return ext_text(Fragile().during)

    class Listish(list):
        pass  # not exempt even with lightweight reprs: its C base is not object
"""


@pytest.mark.parametrize(
    "check, native_switch, placeholder_written, state_after",
    [
        (None, None, True, "valid"),
        ("0", None, False, "unknown"),
        ("false", None, True, "valid"),
        ("00", None, True, "valid"),
        ("", None, True, "valid"),
        (None, "0", True, "unknown"),
        (None, "false", True, "valid"),
    ],
)
def test_environment_switches(check, native_switch, placeholder_written, state_after):
    env = {}
    for name, value in (("TARN_CONSTRUCTION_CHECK", check), ("TARN_CONSTRUCTION_NATIVE", native_switch)):
        if value is not None:
            env[name] = value
    remove = [n for n in ("TARN_CONSTRUCTION_CHECK", "TARN_CONSTRUCTION_NATIVE") if n not in env]
    script = """
        text = encode_during_init()
        state = native._native_construction_walk_state()
        validated = native._validated_objects_under_construction()
        print(json.dumps([text, state, validated, native._native_objects_under_construction()]))
    """
    saved = {n: os.environ.pop(n) for n in remove if n in os.environ}
    try:
        text, state, validated, direct = run_script(script, **env)
    finally:
        os.environ.update(saved)
    if placeholder_written:
        assert text == "0:<__main__.Fragile object (under construction)>"
    else:
        # The half-built object's repr ran and failed: the leaf fallback names its type.
        assert text == "127:__main__.Fragile"
    assert state == state_after
    if native_switch == "0":
        assert validated is None
    assert direct == [0]


def test_undecided_probe_is_asked_at_most_65_times():
    script = """
        calls = []
        def undecided(walk):
            calls.append(1)
            return None
        construction.probe_native_walk = undecided
        states = set()
        for _ in range(100):
            encode_during_init()
            states.add(native._native_construction_walk_state())
        print(json.dumps([len(calls), sorted(states)]))
    """
    assert run_script(script) == [65, ["invalid", "unknown"]]


@pytest.mark.parametrize(
    "probe, outcome, state",
    [
        ("raise KeyboardInterrupt", "KeyboardInterrupt", "unknown"),
        ("raise RuntimeError('probe broke')", "placeholder", "invalid"),
        ("return False", "placeholder", "invalid"),
    ],
)
def test_probe_failures(probe, outcome, state):
    script = f"""
        def probe(walk):
            {probe}
        construction.probe_native_walk = probe
        try:
            text = encode_during_init()
            result = "placeholder" if "under construction" in text else text
        except BaseException as exc:
            result = type(exc).__name__
        print(json.dumps([result, native._native_construction_walk_state()]))
    """
    assert run_script(script) == [outcome, state]


@pytest.mark.parametrize(
    "companion, error",
    [
        ("lambda: 'abc'", "TypeError: Can't extract `str` to `Vec`"),
        ("lambda: 5", "TypeError: 'int' object cannot be converted to 'Sequence'"),
        ("lambda: [1, -1]", "OverflowError"),
        ("lambda: [1, 2.5]", "TypeError"),
        (None, "NameError: name '_objects_under_construction' is not defined"),
    ],
)
def test_companion_answer_errors_fail_the_encode(companion, error):
    replace = (
        f"serialize._objects_under_construction = {companion}"
        if companion
        else "del serialize._objects_under_construction"
    )
    script = f"""
        {replace}
        out = []
        # The leaf fallback stands in for the failed value, in both modes.
        out.append(ext_text(native._native_dump_msgpack(Listish())))
        out.append(ext_text(native._native_dump_msgpack(Listish(), lightweight_repr=True)))
        # Without its first global the fallback fails too, chained to the error it would replace.
        del serialize.DatabaseAccessBlocked
        try:
            native._native_dump_msgpack(Listish(), lightweight_repr=True)
        except NameError as exc:
            out.append(f"{{type(exc.__context__).__name__}}: {{exc.__context__}}")
        print(json.dumps(out))
    """
    fallback, lightweight_fallback, raised = run_script(script, TARN_CONSTRUCTION_NATIVE="0")
    assert raised.startswith(error)
    assert fallback == lightweight_fallback == "127:__main__.Listish"


def test_companion_groups_mark_instances_of_a_class():
    script = """
        class Fragile2(Fragile):
            pass
        class Bare:
            def __repr__(self):
                return self.missing
        probe = Fragile2.__new__(Fragile2)
        keep = Fragile2.__new__(Fragile2)
        # The first group names no type at all: addresses from the answer are never followed.
        # The last one asks for a custom __init__, which Bare lacks.
        serialize._objects_under_construction = lambda: [
            0, 8, 0, 0, id(Fragile2), 0, 1, id(keep), id(Bare), 1, 0
        ]
        values = (probe, keep, Fragile.__new__(Fragile), Bare())
        print(json.dumps([ext_text(native._native_dump_msgpack(x)) for x in values]))
    """
    assert run_script(script, TARN_CONSTRUCTION_NATIVE="0") == [
        "0:<__main__.Fragile2 object (under construction)>",
        "127:__main__.Fragile2",
        "127:__main__.Fragile",
        "127:__main__.Bare",
    ]
