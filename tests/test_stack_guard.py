import sys
import threading

import _tarn_testing as t


def test_near_end_frame_id_names_the_running_frame():
    def probe():
        return t.near_end_frame_id(probe.__code__)

    key, runs = probe()
    assert runs is True and key != 0
    key, runs = t.near_end_frame_id(probe.__code__)
    assert runs is False
    assert key == id(sys._getframe())


def test_before_first_resume():
    def gen(x):
        def inner():
            return x

        yield inner

    code = gen.__code__
    raw = code.co_code
    import opcode

    resume = next(i for i in range(0, len(raw), 2) if raw[i] == opcode.opmap["RESUME"])
    assert resume > 0, "a generator with a cell starts with a prefix"
    assert t.before_first_resume(code, 0) is True
    assert t.before_first_resume(code, resume - 2) is True
    assert t.before_first_resume(code, resume) is False
    assert t.before_first_resume(code, len(raw) - 2) is False
    assert t.before_first_resume(object(), 0) is False


def test_remaining_stack_follows_the_threads_size(subpython):
    # In a fresh process: the C library may hand a new thread the larger cached stack of an
    # earlier one, so only a process without earlier threads gets exactly the size asked for.
    out = subpython(
        "import threading, _tarn_testing as t\n"
        "seen = []\n"
        "threading.stack_size(2 * 1024 * 1024)\n"
        "th = threading.Thread(target=lambda: seen.append(t.stack_remaining()))\n"
        "th.start(); th.join()\n"
        "print(seen[0])\n"
    ).stdout
    assert 1024 * 1024 < int(out) < 2 * 1024 * 1024
