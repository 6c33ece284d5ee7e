"""Per-thread hook state, its module functions, assignment registrations and fast locals.

`_tarn_testing` links its own copy of the core, so state it sets is read back through it.
"""

import inspect
import sys
import threading

import pytest

import _tarn_testing as t
import tarn._tarn as native


def in_fresh_thread(fn):
    out = []
    th = threading.Thread(target=lambda: out.append(fn()))
    th.start()
    th.join()
    return out[0]


def test_module_registers_in_table_order():
    order = ["_count_plain_containers", "_current_thread_hook_state", "_native_dump_msgpack",
             "_native_encode_in_progress", "_reset_thread_hooks_after_fork", "set_current_thread_tarn_worker"]
    mine = [n for n in native.__all__ if n in order]
    assert mine == order
    assert str(inspect.signature(native.set_current_thread_tarn_worker)) == "(value)"
    assert str(inspect.signature(native._current_thread_hook_state)) == "()"
    assert native.set_current_thread_tarn_worker.__doc__.startswith("Mark (or unmark) the calling thread")


def test_worker_mark():
    def run():
        steps = [native._current_thread_hook_state(), native.set_current_thread_tarn_worker(True),
                 native._current_thread_hook_state(), native.set_current_thread_tarn_worker(value=True),
                 native.set_current_thread_tarn_worker(False), native._current_thread_hook_state()]
        return steps

    assert in_fresh_thread(run) == [0, False, 1, True, True, 0]


@pytest.mark.parametrize("bad", [1, 0, None, "yes"])
def test_worker_mark_takes_only_bool(bad):
    with pytest.raises(TypeError, match="value"):
        native.set_current_thread_tarn_worker(bad)
    with pytest.raises(TypeError):
        native._current_thread_hook_state(1)


@pytest.mark.parametrize("start, left, was_worker", [(7, 4, True), (2, 0, False), (0, 0, False), (5, 4, True)])
def test_reset_after_fork(start, left, was_worker):
    def run():
        t.set_hook_bits(start, True)
        return t.reset_hooks_after_fork(), t.hook_state()

    assert in_fresh_thread(run) == (was_worker, left)


def test_assignment_registrations():
    def run():
        seen = []
        seen.append((t.assignment(5, 0x01, True), t.hook_state()))
        seen.append((t.assignment(5, 0x01, False), t.hook_state()))
        seen.append((t.assignment(9, 0x02, False), t.hook_state()))  # no entry made
        t.end_session(5)
        seen.append((t.drop_dead_assignments(), t.hook_state()))
        # Setting for a new session first drops dead ones.
        t.assignment(6, 0x01, True)
        t.assignment(7, 0x01, True)
        t.end_session(6)
        seen.append((t.assignment(8, 0x01, True), t.hook_state()))
        t.end_session(7)
        t.end_session(8)
        seen.append((t.drop_dead_assignments(), t.hook_state()))
        return seen

    assert in_fresh_thread(run) == [(1, 4), (1, 0), (1, 0), (0, 0), (2, 4), (0, 0)]


def test_reset_keeps_the_assignment_bit():
    def run():
        t.assignment(11, 0x01, True)
        t.set_hook_bits(1, True)
        t.reset_hooks_after_fork()
        state = t.hook_state()
        t.end_session(11)
        t.drop_dead_assignments()
        return state

    assert in_fresh_thread(run) == 4


def test_fast_locals_of_a_running_function():
    def closure_owner(a, *rest, **kw):
        bound = "b"
        unbound_later = None
        del unbound_later

        def uses():
            return bound

        return t.fast_locals(sys._getframe())

    got = closure_owner(1, 2, k=3)
    assert got["a"] == 1 and got["rest"] == (2,) and got["kw"] == {"k": 3}
    assert got["bound"] == "b"  # the cell's content, not the cell
    assert "unbound_later" not in got and "uses" in got


def test_unbound_closure_variable_is_absent():
    def owner():
        def uses():
            return later

        result = t.fast_locals(sys._getframe())
        later = 1
        return result

    assert "later" not in owner()


def test_frames_that_do_not_qualify():
    def extra():
        frame = sys._getframe()
        frame.f_locals["not_a_local"] = 1
        return t.fast_locals(frame)

    def finished():
        return sys._getframe()

    assert extra() is None
    assert t.fast_locals(finished()) is None
    ns = {}
    exec("import sys, _tarn_testing as t\nresult = t.fast_locals(sys._getframe())", ns)
    assert ns["result"] is None
    assert t.fast_locals(object()) is None


def test_suspended_generator_frame():
    def gen(a):
        b = a + 1
        yield b

    g = gen(1)
    assert t.fast_locals(g.gi_frame) == {"a": 1}  # not started: only the argument is bound
    next(g)
    assert t.fast_locals(g.gi_frame) == {"a": 1, "b": 2}
