"""Frame ids per frame key, and the call sites taken from the stack of open recorded calls."""

import re
import sys

import pytest

import _tarn_testing as t

ID = re.compile(r"^(frm|trc)_[0-7][0-9A-HJKMNP-TV-Z]{25}$")


@pytest.fixture(autouse=True)
def empty_stack():
    t.calls_clear()
    yield
    t.calls_clear()


def test_ids_match_their_alphabet():
    ids = [t.new_frame_id() for _ in range(200)] + [t.new_trace_id() for _ in range(200)]
    assert all(ID.match(i) for i in ids)
    assert len(set(ids)) == 400


def test_ids_are_reseeded_in_a_forked_child():
    import os

    read, write = os.pipe()
    t.new_frame_id()  # the parent's generator is seeded
    pid = os.fork()
    if pid == 0:
        os.write(write, t.new_frame_id()[-16:].encode())
        os._exit(0)
    os.waitpid(pid, 0)
    child = os.read(read, 16).decode()
    # Had the child kept the parent's state, its next random part would equal the parent's next.
    assert child != t.new_frame_id()[-16:]


def test_entering_events_mint_and_leaving_events_reuse():
    key = 1001
    assert t.ids_get_option(key) is None
    first = t.ids_get_or_set("call", key)
    assert t.ids_get_or_set("return", key) == first
    assert t.ids_get_or_set("yield", key) == first
    resumed = t.ids_get_or_set("resume", key)
    assert resumed != first and t.ids_get_or_set("yield", key) == resumed
    thrown = t.ids_get_or_set("throw", key)
    assert t.ids_get_option(key) == thrown


def test_leaving_event_without_stored_id_gets_fresh_unstored_ids():
    key = 1002
    a = t.ids_get_or_set("unwind", key)
    b = t.ids_get_or_set("unwind", key)
    assert a != b and t.ids_get_option(key) is None


def test_abandon_removes_the_id_until_the_next_entering_event():
    key = 1003
    t.ids_get_or_set("call", key)
    t.ids_abandon(key)
    assert t.ids_get_option(key) is None
    assert t.ids_take_abandoned(key) is True
    assert t.ids_take_abandoned(key) is False
    t.ids_abandon(key)
    t.ids_get_or_set("call", key)  # an entering event forgets the abandonment
    assert t.ids_take_abandoned(key) is False


def running_frame(depth_marker):
    return sys._getframe()


def test_call_site_is_the_caller_with_its_current_line():
    outer = sys._getframe()
    outer_id = t.new_frame_id()
    assert t.call_site(outer, "call", outer_id, True) is None  # empty stack

    inner_id = t.new_frame_id()
    inner = running_frame(1)
    line = sys._getframe().f_lineno; site = t.call_site(inner, "call", inner_id, True)
    assert site == (outer_id, line)
    # The returning frame's site is the entry below it; the return pops it.
    line = sys._getframe().f_lineno; site = t.call_site(inner, "return", inner_id, True)
    assert site == (outer_id, line)
    assert [fid for _, fid in t.calls_snapshot()] == [outer_id]
    # Only the current frame on the stack: no call site.
    assert t.call_site(outer, "return", outer_id, True) is None
    assert t.calls_snapshot() == []


@pytest.mark.parametrize("native", [True, False])
def test_native_and_interpreter_lines_agree(native):
    outer_id = t.new_frame_id()
    t.call_site(sys._getframe(), "call", outer_id, native)
    line = sys._getframe().f_lineno; site = t.call_site(running_frame(0), "call", t.new_frame_id(), native)
    assert site[1] == line


def test_two_entries_with_the_current_id_give_no_site():
    fid = t.new_frame_id()
    frame = sys._getframe()
    t.call_site(frame, "call", fid, False)
    t.call_site(frame, "resume", fid, False)
    assert t.call_site(frame, "yield", fid, False) is None


def test_leaving_event_truncates_at_its_entry_or_leaves_the_stack():
    frame = sys._getframe()
    ids = [t.new_frame_id() for _ in range(4)]
    for fid in ids:
        t.call_site(frame, "call", fid, False)
    t.call_site(frame, "return", t.new_frame_id(), False)  # not on the stack
    assert len(t.calls_snapshot()) == 2 and t.calls_abandon(t.new_frame_id()) == 4
    t.call_site(frame, "unwind", ids[1], False)  # removes ids[1..3]
    assert [fid for _, fid in t.calls_snapshot()] == [ids[0]]
    t.call_site(frame, "call", ids[1], False)
    t.call_site(frame, "call", ids[2], False)
    assert [fid for _, fid in t.calls_snapshot()] == [ids[1], ids[2]]
    assert t.calls_abandon(ids[1]) == 1


def test_caller_must_be_a_real_frame():
    fid = t.new_frame_id()
    t.call_site(object(), "call", fid, False)  # pushing is fine
    with pytest.raises(TypeError, match="frame"):
        t.call_site(sys._getframe(), "call", t.new_frame_id(), False)
    # A failed line reading leaves the stack unchanged.
    assert [f for f, _ in t.calls_snapshot()] and t.calls_abandon(t.new_frame_id()) == 1


def not_started():
    yield 1


def test_caller_that_has_not_started_reports_its_first_line():
    gen = not_started()
    t.call_site(gen.gi_frame, "call", t.new_frame_id(), True)
    site = t.call_site(sys._getframe(), "call", t.new_frame_id(), True)
    assert site[1] == not_started.__code__.co_firstlineno
