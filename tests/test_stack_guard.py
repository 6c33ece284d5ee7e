import dis
import opcode
import sys
import threading

import _tarn_testing as t
import msgpack

from tarn import monitoring
from tarn.container import read_container


def test_near_end_frame_id_names_the_running_frame():
    def probe():
        return t.near_end_frame_id(probe.__code__)

    key, runs = probe()
    assert runs is True and key != 0
    key, runs = t.near_end_frame_id(probe.__code__)
    assert runs is False
    assert key == id(sys._getframe())


def offsets(code, opname, arg=None):
    return [i.offset for i in dis.get_instructions(code) if i.opname == opname and (arg is None or i.arg == arg)]


def genexpr_code():
    return (x for x in ()).gi_code


def plain_generator():
    yield 1


def generator_with_cell(x):
    def inner():
        return x

    yield inner


def function_with_cell(x):
    def inner():
        return x

    return inner


def prefix_cases():
    g = genexpr_code()
    (get_iter,) = offsets(g, "GET_ITER")
    (make_gen,) = offsets(g, "RETURN_GENERATOR")
    (body,) = offsets(g, "RESUME", 0)
    yield "genexpr: its own start marker", g, 0, True
    yield "genexpr: odd offset names the same unit", g, 1, True
    yield "genexpr: before the generator is made", g, get_iter, True
    yield "genexpr: odd offset inside the prefix", g, get_iter + 1, True
    yield "genexpr: at RETURN_GENERATOR", g, make_gen, False
    yield "genexpr: at the body's RESUME", g, body, False
    yield "genexpr: past the end", g, len(g.co_code), False
    p = plain_generator.__code__
    assert p.co_code[0] == opcode.opmap["RETURN_GENERATOR"]
    for offset in range(0, 8):
        yield f"generator starting with RETURN_GENERATOR, offset {offset}", p, offset, False
    c = generator_with_cell.__code__
    (make_gen,) = offsets(c, "RETURN_GENERATOR")
    yield "generator with a cell: cell set-up", c, 0, True
    yield "generator with a cell: at RETURN_GENERATOR", c, make_gen, False
    yield "generator with a cell: after RETURN_GENERATOR", c, make_gen + 2, False
    f = function_with_cell.__code__
    (resume,) = offsets(f, "RESUME", 0)
    yield "function with a cell: cell set-up", f, resume - 2, True
    yield "function with a cell: RESUME 0 at the target", f, resume, False
    yield "function with a cell: after its RESUME", f, resume + 2, False
    yield "not a code object", object(), 0, False


def test_before_first_resume():
    for name, code, offset, expected in prefix_cases():
        assert t.before_first_resume(code, offset) is expected, name


def test_prefix_opcodes_are_the_interpreters_own_whatever_the_program_changes(subpython):
    out = subpython(
        "import opcode, _tarn_testing as t\n"
        "code = (x for x in ()).gi_code\n"
        "opcode.opmap = {k: v for k, v in opcode.opmap.items() if k != 'RESUME'}\n"
        "opcode.opmap['RETURN_GENERATOR'] = opcode.opmap['NOP']\n"
        "print(t.before_first_resume(code, 0), t.before_first_resume(code, len(code.co_code) - 2))\n"
    ).stdout.split()
    assert out == ["True", "False"]


# Near the end of the native stack: a thread with a small stack, driven to about 400 KiB from its
# end (where calls are remembered by the stack guard and exits are matched to them by frame).


def record_near_stack_end(db_path, body, left=400 * 1024, config=None):
    """Runs `body` while recording, on a thread with a 1 MiB stack about `left` bytes from its end;
    returns that thread's frame records."""
    errors = []

    def run():
        try:
            t.call_with_stack_left(left, body)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threading.stack_size(1024 * 1024)
    try:
        monitor = monitoring.start(db_path, config)
        try:
            worker = threading.Thread(target=run, name="short-stack")
            worker.start()
            worker.join()
        finally:
            monitoring.stop(monitor, save=False)
    finally:
        threading.stack_size(0)
    assert not errors
    c = read_container(monitor.build_trace())
    names = {r.a: r.unpack()["name"] for r in c.of_kind("thread")}
    frames = {names[token]: fs for token, fs in c.thread_frames().items()}
    return [msgpack.unpackb(f, raw=False, strict_map_key=False) for f in frames["short-stack"]]


def events(records, co_name):
    return [r["event"] for r in records if r["co_name"] == co_name]


def test_throw_into_an_unstarted_generator_near_the_stack_end_records_its_unwind(db_path):
    def gen():
        yield 1

    def thrower():
        it = gen()
        try:
            it.throw(ValueError("never started"))
        except ValueError:
            pass
        return "thrown"

    records = record_near_stack_end(db_path, thrower)
    assert events(records, "gen") == ["throw", "unwind"]
    ids = {r["frame_id"] for r in records if r["co_name"] == "gen"}
    assert len(ids) == 1
    assert events(records, "thrower") == ["call", "return"]


def test_a_generator_expression_raising_before_it_starts_near_the_stack_end_is_skipped(db_path):
    def early_raise():
        try:
            list(x for x in None)
        except TypeError:
            pass
        return "done"

    records = record_near_stack_end(db_path, early_raise)
    assert events(records, "<genexpr>") == []
    mine = [r for r in records if r["co_name"] == "early_raise"]
    assert [r["event"] for r in mine] == ["call", "return"]
    assert mine[1]["arg"] == "done" and mine[0]["frame_id"] == mine[1]["frame_id"]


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
