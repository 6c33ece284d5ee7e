"""Streaming captures: temporary and final files, writer workers, write and sync failures."""

import errno
import json
import os
import re
import tempfile
import time

import msgpack
import pytest

from conftest import new_trace_id, run_python
from tarn.container import read_container, read_prefix

META = msgpack.packb({"frames": {}})


def raw_files(db_path):
    raw = os.path.join(os.path.dirname(db_path), "raw")
    return sorted(os.listdir(raw)) if os.path.isdir(raw) else []


def test_temporary_and_final_names(tt, db_path):
    trace_id = new_trace_id()
    first = tt.capture_for_trace(db_path, trace_id, 1.0).info()
    second = tt.capture_for_trace(db_path, trace_id, 1.0).info()
    raw = os.path.join(os.path.dirname(db_path), "raw")
    assert first["final_path"] == second["final_path"] == os.path.join(raw, f"{trace_id}.tarn")
    pattern = re.compile(rf"\.{trace_id}\.tarn\.{os.getpid()}\.(\d+)\.tmp")
    counters = [int(pattern.fullmatch(os.path.basename(i["temp_path"])).group(1)) for i in (first, second)]
    assert counters[1] == counters[0] + 1
    assert os.path.dirname(first["temp_path"]) == raw
    assert raw_files(db_path) == []  # nothing is created before the writer starts


@pytest.mark.parametrize(
    "db, raw_dir",
    [("tarn.sqlite", "raw"), ("/var/lib/db.sqlite", "/var/lib/raw"), ("/", "raw"), ("", "raw"), ("a/b/", "a/raw")],
)
def test_final_file_goes_beside_the_database(tt, db, raw_dir):
    trace_id = new_trace_id()
    final = tt.capture_for_trace(db, trace_id, 1.0).info()["final_path"]
    assert os.path.normpath(os.path.dirname(final)) == os.path.normpath(raw_dir)


@pytest.mark.parametrize(
    "bad", ["../../etc/passwd", "trc_" + "0" * 25, "trc_" + "0" * 27, "trc_01arz3ndektsv4rrffq69g5fav", "trc_" + "I" * 26,
            "trc_" + "0" * 24 + "/x", "TRC_" + "0" * 26],
)
def test_trace_ids_that_could_escape_the_directory_are_refused(tt, db_path, bad):
    with pytest.raises(ValueError, match="invalid trace id"):
        tt.capture_for_trace(db_path, bad, 1.0)


def test_chunks_are_readable_while_writing_and_published_at_finish(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    info = capture.info()
    store = tt.frame_store(capture, 1)
    records = [bytes([i % 256]) * 2000 for i in range(800)]
    for r in records:
        store.append(r)
    store.seal()
    capture.publish_value(6, b"\xa1v")
    # Wait for the last chunk to be flushed; meanwhile the file is a valid prefix.
    for _ in range(500):
        if all(s[3] for s in store.info()["spans"]):
            break
        time.sleep(0.01)
    prefix = read_prefix(open(info["temp_path"], "rb").read())
    frames = [f for r in prefix.of_kind("chunk") for f in r.frames]
    assert frames == records
    assert not os.path.exists(info["final_path"])
    capture.finish([], META, [store])
    assert not os.path.exists(info["temp_path"])
    container = read_container(open(info["final_path"], "rb").read())
    assert container.thread_frames() == {1: records}
    assert container.values() == {6: b"\xa1v"}


def test_finish_first_still_writes_a_whole_container(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    capture.finish([(4, b"\x80")], META, [])
    container = read_container(open(capture.info()["final_path"], "rb").read())
    assert [r.kind_name for r in container.records] == ["thread", "metadata", "index"]
    with pytest.raises(BrokenPipeError, match="^.*trace writer closed$"):
        capture.finish([], META, [])


def test_dropped_capture_leaves_no_temporary_file(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    store = tt.frame_store(capture, 1)
    store.append(b"x" * 600_000)
    temp = capture.info()["temp_path"]
    assert os.path.exists(temp)
    del capture, store
    assert raw_files(db_path) == []


def started_writer(tt, capture, store):
    """Writes one chunk and waits until it is in the file, so the writer is past its header."""
    store.append(b"w" * 600_000)
    for _ in range(1000):
        if all(s[3] for s in store.info()["spans"]):
            return
        time.sleep(0.01)
    raise AssertionError("the writer did not write its first chunk")


def test_finish_reports_the_writers_own_error(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    store = tt.frame_store(capture, 1)
    started_writer(tt, capture, store)
    capture.publish_value(1, b"\x01")
    tt.fail_next_write(errno.ENOSPC)
    used = tt.resident_used()
    store.append(b"y" * 600_000)  # this chunk's write fails
    with pytest.raises(OSError) as err:
        capture.finish([], META, [])
    assert err.value.errno == errno.ENOSPC and type(err.value) is OSError
    assert raw_files(db_path) == []  # the temporary file is removed
    assert store.frame(0) == b"w" * 600_000  # written before the failure
    with pytest.raises(OSError, match="No space left on device"):
        store.frame(1)  # the chunk failed with the write
    assert tt.resident_used() <= used


def test_publish_after_the_writer_failed(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    capture.publish_value(1, b"\x01")
    store = tt.frame_store(capture, 1)
    started_writer(tt, capture, store)
    tt.fail_next_write(errno.EIO)
    store.append(b"z" * 600_000)
    used = None
    for _ in range(500):  # until the job has ended and returned the chunk's bytes
        used = tt.resident_used()
        if used == 0:
            break
        time.sleep(0.01)
    with pytest.raises(BrokenPipeError, match="trace writer failed"):
        capture.publish_value(2, b"\x02" * 100)
    assert tt.resident_used() == used
    assert capture.published_value_ids() == [1]


def test_failed_sync_publishes_nothing(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 3.0)
    tt.fail_next_sync(errno.EIO)
    with pytest.raises(OSError) as err:
        capture.finish([], META, [])
    assert err.value.errno == errno.EIO
    assert raw_files(db_path) == []


def test_writer_start_gets_one_attempt(tt, tmp_path):
    (tmp_path / "raw").write_text("a file where the directory should be")
    capture = tt.capture_for_trace(str(tmp_path / "db.sqlite"), new_trace_id(), 1.0)
    with pytest.raises(OSError) as err:
        capture.finish([], META, [])
    assert err.value.errno in (errno.EEXIST, errno.ENOTDIR)
    assert err.value.filename == str(tmp_path / "raw")  # the error names what it met
    with pytest.raises(BrokenPipeError, match="trace writer closed"):
        capture.finish([], META, [])
    assert sorted(os.listdir(tmp_path)) == ["raw"]


def test_failed_thread_start_leaves_no_temporary_file(tmp_path):
    out = run_python(
        f"TMP = {str(tmp_path)!r}\n"
        + """
import errno, os, _tarn_testing as tt
from conftest import new_trace_id
cap = tt.capture_for_trace(os.path.join(TMP, "db.sqlite"), new_trace_id(), 1.0)
tt.fail_next_thread_start(errno.EAGAIN)
try:
    cap.finish([], b"\\x80", [])
except OSError as e:
    print(e.errno == errno.EAGAIN, sorted(os.listdir(os.path.join(TMP, "raw"))))
""",
        env={"TARN_REUSE_SAVE_WORKERS": "0"},  # no idle worker could take the job instead
    )
    assert out.stdout.split() == ["True", "[]"]


def test_publishing_marks_each_id_once(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    for vid in (5, 2, 5):
        capture.publish_value(vid, b"\xc0")
    assert capture.published_value_ids() == [2, 5]
    capture.finish([], META, [])
    assert sorted(read_container(open(capture.info()["final_path"], "rb").read()).values()) == [2, 5]


def test_memory_capture_accepts_publishes_and_creates_no_file(tt, db_path):
    capture = tt.capture_for_trace(db_path, new_trace_id(), 1.0)
    capture.keep_in_memory()
    capture.publish_value(3, b"\xc0")
    assert capture.published_value_ids() == [3]
    assert capture.info()["in_memory"] and raw_files(db_path) == []
    # Its chunks were never sent, so it cannot be finished as a file.
    store = tt.frame_store(capture, 1)
    store.append(b"m" * 600_000)
    with pytest.raises(BrokenPipeError, match="trace writer closed"):
        capture.finish([], META, [store])
    assert raw_files(db_path) == []


WORKER_SCRIPT = """
import os, time, _tarn_testing as tt
from conftest import new_trace_id

def comm(tid):
    try:
        return open(f"/proc/self/task/{tid}/comm").read().strip()
    except (FileNotFoundError, ProcessLookupError):  # gone, or going
        return None

def save(paused=False):
    before = tt.last_writer_tid()
    cap = tt.capture_for_trace(os.path.join(TMP, "db.sqlite"), new_trace_id(), 1.0)
    if paused:
        # A new worker is held at its very first moment, and must already carry its name.
        tt.set_writers_paused(True)
        cap.publish_value(1, b"\\xc0")  # starts the job, which then waits
        while tt.last_writer_tid() == before:
            time.sleep(0.01)
        print("name", comm(tt.last_writer_tid()))
        tt.set_writers_paused(False)
    cap.finish([], b"\\x80", [])
    return tt.last_writer_tid()

first = save(paused=True)
time.sleep(0.3)
second = save()
print("same", first == second)
deadline = time.time() + 5
while comm(second) is not None and time.time() < deadline:
    time.sleep(0.05)
print("ended", comm(second) is None, round(time.time() - deadline + 5, 1))
"""


@pytest.mark.parametrize("value, reused", [(None, True), ("1", True), ("", True), ("00", True), ("0", False)])
def test_writer_workers_are_named_and_reused(tmp_path, value, reused):
    # A reused worker's case waits out its idle wait (about 2 s) to see it end.
    env = {} if value is None else {"TARN_REUSE_SAVE_WORKERS": value}
    if value is None:
        os.environ.pop("TARN_REUSE_SAVE_WORKERS", None)
    out = run_python(f"TMP = {str(tmp_path)!r}\n" + WORKER_SCRIPT, env=env).stdout.split("\n")
    assert out[0] == "name tarn-v3-writer"
    assert out[1] == f"same {reused}"
    ended, after = out[2].split()[1:]
    assert ended == "True"
    # A reused worker waits about 2 seconds for more work; a one-shot worker ends at once.
    assert (float(after) >= 1.5) == reused


def test_writer_circuit_is_closed_in_a_fresh_process():
    out = run_python("import tarn._tarn as m; print(m.writer_circuit_open(), m.__all__[-1])").stdout
    assert out.split() == ["False", "writer_circuit_open"]


# ---- Direct writes --------------------------------------------------------------------------

DIRECT_SCRIPT = """
import hashlib, json, os, time, _tarn_testing as tt
from tarn.container import read_container
DB = os.path.join(TMP, "db.sqlite")

def wait_written(store):
    while not all(s[3] for s in store.info()["spans"]):
        time.sleep(0.01)

if CASE == "open refused":
    tt.refuse_direct_io(True)
cap = tt.capture_for_trace(DB, "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1.0)
store = tt.frame_store(cap, 1)
# Sizes that end chunks anywhere within a block, and one record larger than a staging buffer.
records = [bytes([i % 251]) * (100 + (i * 7919) % 9000) for i in range(600)]
records.insert(150, b"L" * 1_500_000)
before = tt.direct_bytes()
read_back = True
for i, record in enumerate(records):
    store.append(record)
    if i == 10:
        cap.publish_value(3, b"\\xa1v")
    if i == 300:
        wait_written(store)
        # Records of written chunks come back from the file while the writer goes on.
        read_back = all(store.frame(k) == records[k] for k in range(0, 300, 7))
        if CASE == "write refused":
            tt.refuse_next_direct_write()
        if CASE == "chunks freed":
            other = tt.frame_store(cap, 2)
            other.append(b"f" * 600_000)
            wait_written(other)
            cap.free_chunks(other.drain(0, 1))
        wait_written(store)
        halfway = tt.direct_bytes() - before
cap.finish([(1, b"\\x80")], b"\\x80", [store])
data = open(cap.info()["final_path"], "rb").read()
print(json.dumps({"sha": hashlib.sha256(data).hexdigest(), "halfway": halfway, "direct": tt.direct_bytes() - before,
                  "read_back": read_back, "frames": read_container(data).thread_frames()[1] == records}))
"""


def direct_block(directory):
    """The block of the writers' direct writes in `directory`; 0 where its file system does not say
    how it aligns direct I/O (writers do not use it then)."""
    probe = os.path.join(directory, "probe")
    open(probe, "wb").close()
    try:
        st = os.statx(probe, os.STATX_DIOALIGN)
    finally:
        os.unlink(probe)
    if not (st.stx_mask & os.STATX_DIOALIGN) or st.stx_dio_offset_align == 0:
        return 0
    return max(os.sysconf("SC_PAGESIZE"), st.stx_dio_offset_align, st.stx_dio_mem_align)


def takes_direct_io(directory):
    return direct_block(directory) != 0


def run_direct_case(tmp_path, case, env=None):
    directory = tmp_path / case.replace(" ", "_")
    directory.mkdir()
    code = f"TMP = {str(directory)!r}\nCASE = {case!r}\n" + DIRECT_SCRIPT
    return json.loads(run_python(code, env=env).stdout.splitlines()[-1])


def test_direct_and_cached_writes_make_the_same_container(tmp_path):
    """Whole blocks go straight to the device where the file system takes direct I/O, and the
    container is the same bytes whichever way each write went: a writer that may not open a direct
    descriptor, or whose direct write is refused halfway, goes on through the page cache; one whose
    chunks are freed for a flush sends its later chunks through the page cache, whose dirty pages a
    punch drops before they reach the disk."""
    direct = takes_direct_io(tmp_path)
    runs = {
        "direct": run_direct_case(tmp_path, "direct"),
        "switched off": run_direct_case(tmp_path, "switched off", env={"TARN_DIRECT_IO": "0"}),
        "open refused": run_direct_case(tmp_path, "open refused"),
        "write refused": run_direct_case(tmp_path, "write refused"),
        "chunks freed": run_direct_case(tmp_path, "chunks freed"),
    }
    for case, out in runs.items():
        assert out["frames"] is True and out["read_back"] is True, case
    assert len({runs[case]["sha"] for case in ("direct", "switched off", "open refused", "write refused")}) == 1
    assert runs["switched off"]["direct"] == runs["open refused"]["direct"] == 0
    if not direct:
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    # Nearly every byte of the chunks went direct; the partial blocks at the ends of each write did not.
    total = sum(len(r) for r in read_container(open(next((tmp_path / "direct" / "raw").glob("*.tarn")), "rb").read())
                .thread_frames()[1])
    assert 0.9 * total < runs["direct"]["direct"] < total
    for case in ("write refused", "chunks freed"):
        assert 0 < runs[case]["halfway"] == runs[case]["direct"], case


def test_a_file_system_without_direct_io_takes_every_write_through_the_page_cache(tmp_path):
    shm = "/dev/shm"
    if not os.path.isdir(shm) or takes_direct_io(shm):
        pytest.skip("no memory file system without direct I/O here")
    with tempfile.TemporaryDirectory(dir=shm) as directory:
        out = json.loads(run_python(f"TMP = {directory!r}\nCASE = 'memory'\n" + DIRECT_SCRIPT).stdout.splitlines()[-1])
    assert out["frames"] is True and out["read_back"] is True and out["direct"] == 0


COPY_SCRIPT = """
import json, os, time, _tarn_testing as tt, tarn.db
from tarn.container import read_container
DB = os.path.join(TMP, "db.sqlite")
cap = tt.capture_for_trace(DB, "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1.0)
store = tt.frame_store(cap, 1)
records = [bytes([i % 251]) * (100 + (i * 7919) % 9000) for i in range(COUNT)]
for record in records:
    store.append(record)
store.seal()
while not all(s[3] for s in store.info()["spans"]):
    time.sleep(0.01)
before = tt.direct_bytes()
writes_before = tt.direct_writes()
# The written chunks of a flushed run are copied from the recording's file into the new trace's.
tt.save_from_parts([("t", store.drain(0, len(records)))], [], "trc_" + "2" * 26, None, "t", 1.0, "t", {}, True,
                   None, [], DB, 5)
data = tarn.db.load_trace(DB, "trc_" + "2" * 26)
frames = list(read_container(data).thread_frames().values())
print(json.dumps({"frames": frames == [records], "direct": tt.direct_bytes() - before,
                  "writes": tt.direct_writes() - writes_before, "total": sum(map(len, records)), "size": len(data)}))
"""


def run_copy(tmp_path, count, env=None):
    code = f"TMP = {str(tmp_path)!r}\nCOUNT = {count}\n" + COPY_SCRIPT
    return json.loads(run_python(code, env=env).stdout.splitlines()[-1])


@pytest.mark.parametrize("env, direct", [({}, True), ({"TARN_DIRECT_IO": "0"}, False)])
def test_a_flushed_runs_chunks_are_copied_whole_either_way(tmp_path, env, direct):
    out = run_copy(tmp_path, 400, env)
    assert out["frames"] is True
    if direct and not takes_direct_io(tmp_path):
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    # Read into the staging buffer and written directly, or copied by the kernel through the page cache.
    assert (out["direct"] > 0.9 * out["total"]) if direct else out["direct"] == 0


def test_a_run_of_copied_chunks_goes_out_in_whole_blocks(tmp_path):
    """The copies of a flushed run's chunks are written back to back, not each on its own: only the
    blocks at the run's ends (and the container's own records) go through the page cache, not two
    partial blocks at every chunk record's edges."""
    block = direct_block(tmp_path)
    if not block:
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    out = run_copy(tmp_path, 3000)  # some 14 MB: 26 whole chunks
    assert out["frames"] is True
    assert out["size"] - out["direct"] < 4 * block


QUEUED_SCRIPT = """
import json, os, time, _tarn_testing as tt
DB = os.path.join(TMP, "db.sqlite")
cap = tt.capture_for_trace(DB, "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1.0)
store = tt.frame_store(cap, 1)
records = [bytes([i % 251]) * (100 + (i * 7919) % 9000) for i in range(1000)]
# Every chunk waits in the queue: the writer takes them one after another once resumed.
tt.set_writers_paused(True)
before = tt.direct_bytes(), tt.cached_writes()
for record in records:
    store.append(record)
info = store.info()
tt.set_writers_paused(False)
while not all(s[3] for s in store.info()["spans"]):
    time.sleep(0.01)
direct, cached = tt.direct_bytes() - before[0], tt.cached_writes() - before[1]
read_back = all(store.frame(k) == records[k] for k in range(0, info["committed"], 3))
cap.finish([(1, b"\\x80")], b"\\x80", [store])
print(json.dumps({"chunks": len(info["spans"]), "sealed": sum(map(len, records[:info["committed"]])),
                  "direct": direct, "cached": cached, "read_back": read_back}))
"""


def test_chunks_queued_together_go_out_in_whole_blocks(tmp_path):
    """Chunk records the writer finds waiting one after another are written back to back, in
    direct writes of whole blocks, the block where one ends with the next: the page cache takes the
    container's header and what is left at the run's ends (at most one write each), not two partial
    blocks at every chunk record's edges; each chunk reads back from the file once written."""
    block = direct_block(tmp_path)
    if not block:
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    out = json.loads(run_python(f"TMP = {str(tmp_path)!r}\n" + QUEUED_SCRIPT).stdout.splitlines()[-1])
    assert out["chunks"] >= 6 and out["read_back"] is True
    assert out["cached"] <= 3
    assert out["sealed"] - out["direct"] < 128 * 1024 + 2 * block


SHARED_CORE_SCRIPT = """
import json, os, time, _tarn_testing as tt
# Before the writer thread starts: it shares the recording thread's one core.
os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
# Longer than any pause a loaded machine gives the process between two chunks (a few
# milliseconds in use): how many chunks go to a write then follows from the writer alone.
tt.set_settle_delay_ms(1000)
DB = os.path.join(TMP, "db.sqlite")
cap = tt.capture_for_trace(DB, "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1.0)
store = tt.frame_store(cap, 1)
records = [bytes([i % 251]) * (100 + (i * 7919) % 9000) for i in range(4000)]
writes_before = tt.direct_writes()
for record in records:
    store.append(record)
info = store.info()
while not all(s[3] for s in store.info()["spans"]):
    time.sleep(0.01)
writes = tt.direct_writes() - writes_before
read_back = all(store.frame(k) == records[k] for k in range(0, info["committed"], 5))
cap.finish([(1, b"\\x80")], b"\\x80", [store])
print(json.dumps({"chunks": len(info["spans"]), "writes": writes, "read_back": read_back}))
"""


def test_chunks_sealed_one_by_one_on_a_shared_core_go_out_several_to_a_direct_write(tmp_path):
    """A writer on the recording thread's core is woken for each sealed chunk and finds nothing else
    queued: the chunk waits in the staging buffer for the next ones rather than taking a direct
    write of its own, and a window of several chunks goes out at once; the last ones are written
    once no more come."""
    if not takes_direct_io(tmp_path):
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    out = json.loads(run_python(f"TMP = {str(tmp_path)!r}\n" + SHARED_CORE_SCRIPT).stdout.splitlines()[-1])
    assert out["chunks"] >= 30 and out["read_back"] is True
    # About four chunks a write (the window's worth); a write for every chunk or two before.
    assert 0 < out["writes"] and out["chunks"] >= 2.5 * out["writes"]


def test_a_run_of_copied_chunks_goes_out_in_few_large_direct_writes(tmp_path):
    """A direct write pays the same fixed part (pinning, a request, the device's notification)
    whatever its length: the copies fill a window of several chunks before they are written, rather
    than taking a write each."""
    if not takes_direct_io(tmp_path):
        pytest.skip(f"{tmp_path}'s file system does not take direct I/O")
    out = run_copy(tmp_path, 3000)  # some 14 MB: 26 whole chunks
    assert out["frames"] is True
    assert 0 < out["writes"] <= out["total"] // (2 << 20) + 1
