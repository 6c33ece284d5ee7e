"""save() and build_trace(): the cut of the running capture, the container, the calls into the
companion package's database module, and their failures."""

import logging
import pathlib
import threading

import msgpack
import pytest

import tarn._tarn as native
import tarn.db
from tarn.container import read_container


def record(value):
    return msgpack.packb({"type": "frame", "value": value})


@pytest.fixture
def calls(monkeypatch):
    """Stands in for the database module; keeps the published files and lists the calls."""
    seen = {"metadata": [], "chunks": []}

    def save_metadata(*args, **kwargs):
        seen["metadata"].append((args, kwargs))

    def save_chunks(*args, **kwargs):
        seen["chunks"].append((args, kwargs))

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", save_metadata)
    monkeypatch.setattr(tarn.db, "save_v3_trace_chunks", save_chunks)
    return seen


def make(db_path, config=None, name=None):
    return native.register_monitor(db_path, config or {}, "tests", False, name)


def published(db_path, trace_id):
    return read_container((pathlib.Path(db_path).parent / "raw" / f"{trace_id}.tarn").read_bytes())


def frames_by_thread(container):
    tokens = {}
    for r in container.of_kind("thread"):
        tokens[r.unpack()["thread_id"]] = r.a
    frames = container.thread_frames()
    return {key: frames.get(token, []) for key, token in tokens.items()}


def test_save_publishes_the_container_and_stores_its_metadata(tt, db_path, calls):
    m = make(db_path, {"sqlite_busy_timeout": 7, "keep": "me"})
    key = tt.monitor_record_frames(m, [record(i) for i in range(3)])
    assert m.save() is None
    container = published(db_path, m.trace_id)
    assert container.trace_id == m.trace_id
    assert frames_by_thread(container) == {key: [record(i) for i in range(3)]}
    meta = container.metadata()
    assert (meta["trace_id"], meta["root_trace_id"], meta["meta"]["source"]) == (m.trace_id, m.trace_id, "tests")
    assert meta["meta"]["config"] == {"sqlite_busy_timeout": 7, "keep": "me", "use_monitoring": True, "use_rust": True}
    assert meta["current_thread_id"] == key
    assert calls["metadata"] == [
        ((m.trace_id,), {"db_path": pathlib.Path(db_path), "ignore_errors": True, "created_at": None, "timeout": 7})
    ]
    assert calls["chunks"] == []


def test_build_trace_returns_the_container_and_stores_nothing(tt, db_path, calls):
    m = make(db_path)
    key = tt.monitor_record_frames(m, [record("a"), record("b")])
    data = m.build_trace()
    assert isinstance(data, bytes)
    container = read_container(data)
    assert frames_by_thread(container) == {key: [record("a"), record("b")]}
    assert calls == {"metadata": [], "chunks": []}
    assert not (pathlib.Path(db_path).parent / "raw" / f"{m.trace_id}.tarn").exists()
    # The temporary file of the capture that was built in memory instead is gone too.
    raw = pathlib.Path(db_path).parent / "raw"
    assert not raw.exists() or list(raw.iterdir()) == []


def test_recording_goes_on_in_a_fresh_capture_after_each_cut(tt, db_path, calls):
    m = make(db_path)
    trace_id = m.trace_id
    first_key = tt.monitor_record_frames(m, [record(1)])
    generation = tt.monitor_state(m)["registry_generation"]
    first = read_container(m.build_trace())
    assert tt.monitor_state(m)["registry_generation"] == generation + 1
    assert tt.monitor_state(m)["registry_size"] == 0
    tt.monitor_record_frames(m, [record(2)])
    m.save()
    assert m.trace_id == trace_id  # no fork: the next capture keeps the trace id
    second = published(db_path, trace_id)
    assert frames_by_thread(first) == {first_key: [record(1)]}
    assert frames_by_thread(second) == {first_key: [record(2)]}
    # The thread got a new store, hence a new token, in the second capture.
    assert {r.a for r in first.of_kind("thread")} != {r.a for r in second.of_kind("thread")}


def test_a_thread_seen_earlier_gets_a_fresh_token_and_a_record(tt, db_path, calls):
    m = make(db_path)
    key = tt.monitor_record_frames(m, [record(1)])
    first = read_container(m.build_trace())
    second = read_container(m.build_trace())  # nothing recorded since
    (old,), (new,) = first.of_kind("thread"), second.of_kind("thread")
    assert old.unpack()["thread_id"] == new.unpack()["thread_id"] == key
    assert new.a > old.a
    assert second.thread_frames() == {}


def test_two_threads_land_in_their_own_stores(tt, db_path, calls):
    m = make(db_path)
    keys = {}

    def work(name, n):
        keys[name] = tt.monitor_record_frames(m, [record(f"{name}{i}") for i in range(n)])

    worker = threading.Thread(target=work, args=("w", 2), name="worker")
    worker.start()
    worker.join()
    work("main", 3)
    m.save()
    container = published(db_path, m.trace_id)
    assert frames_by_thread(container) == {
        keys["w"]: [record("w0"), record("w1")],
        keys["main"]: [record(f"main{i}") for i in range(3)],
    }
    names = {r.unpack()["thread_id"]: r.unpack()["name"] for r in container.of_kind("thread")}
    assert names[keys["w"]] == "worker"


@pytest.mark.parametrize(
    "error, logged",
    [
        (PermissionError("denied"), "PermissionError: denied"),
        (FileNotFoundError(2, "gone"), "FileNotFoundError: [Errno 2] gone"),
    ],
)
def test_an_oserror_of_the_database_call_is_logged(tt, db_path, monkeypatch, caplog, error, logged):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", fail)
    m = make(db_path)
    tt.monitor_record_frames(m, [record(1)])
    with caplog.at_level(logging.WARNING, logger="tarn"):
        assert m.save() is None
    (entry,) = [r for r in caplog.records if r.name == "tarn"]
    assert entry.getMessage() == f"Failed to save trace {m.trace_id} to file: {logged}"
    assert entry.exc_info is None


def test_other_errors_of_the_database_call_are_raised(tt, db_path, monkeypatch, caplog):
    def fail(*args, **kwargs):
        raise KeyError("schema")

    monkeypatch.setattr(tarn.db, "_save_trace_metadata", fail)
    m = make(db_path)
    with caplog.at_level(logging.WARNING, logger="tarn"), pytest.raises(KeyError, match="schema"):
        m.save()
    assert [r for r in caplog.records if r.name == "tarn"] == []


def test_a_write_failure_is_logged_and_loses_only_that_capture(tt, tmp_path, calls, caplog):
    (tmp_path / "raw").write_text("a file where the directory should be")
    m = make(str(tmp_path / "tarn.sqlite"))
    tt.monitor_record_frames(m, [record(1)])
    with caplog.at_level(logging.WARNING, logger="tarn"):
        assert m.save() is None
    (entry,) = [r for r in caplog.records if r.name == "tarn"]
    assert entry.getMessage().startswith(f"Failed to save trace {m.trace_id} to file: OSError: ")
    assert calls["metadata"] == []
    # Recording went on: the next capture holds only what came after.
    key = tt.monitor_record_frames(m, [record(2)])
    assert frames_by_thread(read_container(m.build_trace())) == {key: [record(2)]}


def test_after_a_panic_save_keeps_everything_and_build_raises(tt, db_path, calls):
    m = make(db_path)
    tt.monitor_record_frames(m, [record(1)])
    tt.monitor_set_panicked(m)
    assert m.panicked is True
    assert m.save() is None
    assert calls == {"metadata": [], "chunks": []}
    assert tt.monitor_state(m)["registry_size"] == 1  # nothing was taken
    with pytest.raises(RuntimeError) as info:
        m.build_trace()
    assert str(info.value) == "Tarn stopped tracing after an internal error; no trace is available"


def test_exhausted_thread_tokens_fail_the_save(tt, db_path, calls):
    m = make(db_path)
    tt.monitor_record_frames(m, [record(1)])
    m.build_trace()
    tt.monitor_set_next_thread_token(m, 2**32)  # the seen thread needs a token it cannot have
    with pytest.raises(RuntimeError, match="Tarn exhausted its per-capture thread token space"):
        m.save()


def trace_name(tt, m):
    return read_container(m.build_trace()).metadata()["trace_name"]


@pytest.mark.parametrize(
    "frames, observations, name",
    [
        (3, [("request", ("GET", "/items"), 0), ("response", ("200",), 1), ("test", ("TestItems", "test_list"), 2)],
         "TestItems.test_list"),
        (3, [("request", ("GET", "/items"), 0), ("response", ("200",), 1)], "200 GET /items"),
        (2, [("test", (None, "test_bare"), 1)], "test_bare"),
        (10, [("request", ("GET", "/a"), 0), ("request", ("POST", "/b"), 1), ("response", ("201",), 7),
              ("response", ("404",), 9)], "404 GET /a"),
        (10, [("test", ("T", "t"), 5)], None),
    ],
)
def test_trace_name_from_the_creating_threads_observations(tt, db_path, frames, observations, name):
    m = make(db_path)
    tt.monitor_record_frames(m, [record(i) for i in range(frames)])
    for kind, texts, index in observations:
        tt.monitor_observe(m, kind, texts, index)
    assert trace_name(tt, m) == name


def test_a_name_found_once_names_later_saves(tt, db_path):
    m = make(db_path)
    tt.monitor_record_frames(m, [record(0), record(1)])
    tt.monitor_observe(m, "test", ("A", "b"), 0)
    assert trace_name(tt, m) == "A.b"
    tt.monitor_record_frames(m, [record(2)])
    assert trace_name(tt, m) == "A.b"


def test_a_given_name_wins_and_an_absent_index_scans_the_frames(tt, db_path):
    m = make(db_path, name="given")
    tt.monitor_record_frames(m, [record(0)])
    tt.monitor_observe(m, "test", ("A", "b"), 0)
    assert trace_name(tt, m) == "given"

    m = make(db_path)
    start = msgpack.packb({"type": "start_test", "test_name": "t", "test_class": "K"})
    tt.monitor_record_frames(m, [start, record(1)])
    tt.monitor_observe(m, None, (), 0)  # the index gave up: the frames are read back instead
    assert trace_name(tt, m) == "K.t"


def test_a_thread_other_than_the_creating_one_never_names_the_trace(tt, db_path):
    m = make(db_path)

    def work():
        tt.monitor_record_frames(m, [record(0)])
        tt.monitor_observe(m, "test", ("A", "b"), 0)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert trace_name(tt, m) is None


def test_concurrent_saves_take_turns(tt, db_path, calls):
    m = make(db_path)
    tt.monitor_record_frames(m, [record(0)])
    errors = []

    def save():
        try:
            m.save()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=save) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(calls["metadata"]) == 4


def test_a_save_in_a_forked_child_keeps_the_trace_in_memory(tt, db_path):
    from conftest import run_python

    out = run_python(
        f"""
        import os, pathlib
        import _tarn_testing as tt
        import tarn._tarn as native
        import tarn.db
        from tarn.container import read_container

        calls = []
        tarn.db._save_trace_metadata = lambda *a, **k: calls.append(("metadata", a, k))
        tarn.db.save_v3_trace_chunks = lambda *a, **k: calls.append(("chunks", a, k))
        m = native.register_monitor({db_path!r}, {{}}, "tests", False)
        parent_id = m.trace_id
        tt.monitor_record_frames(m, [b"\\x80"])
        pid = os.fork()
        if pid == 0:
            tt.monitor_record_frames(m, [b"\\x81"])
            m.save()
            ((kind, args, kwargs),) = calls
            assert kind == "chunks", calls
            trace_id, (data,) = args
            assert trace_id == m.trace_id == m.root_trace_id != parent_id
            assert kwargs == {{"db_path": pathlib.Path({db_path!r}), "ignore_errors": True, "timeout": 60}}
            frames = read_container(data).thread_frames()
            assert sorted(f for fs in frames.values() for f in fs) == [b"\\x80", b"\\x81"], frames
            assert not (pathlib.Path({db_path!r}).parent / "raw" / f"{{trace_id}}.tarn").exists()
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        print("ok")
        """
    )
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("recorded", [False, True])
def test_skipped_events_warn_only_when_the_trace_is_empty(tt, db_path, calls, caplog, recorded):
    m = make(db_path)
    if recorded:
        tt.monitor_record_frames(m, [record(0)])
    tt.monitor_note_stack_skip(m)
    tt.monitor_note_stack_skip(m)
    generation = tt.monitor_state(m)["registry_generation"]
    with caplog.at_level(logging.WARNING, logger="tarn"):
        m.save()
        m.save()  # the count started again with the first save
    warnings = [r.getMessage() for r in caplog.records if r.name == "tarn"]
    if recorded:
        assert warnings == []
    else:
        (text,) = warnings
        assert text.startswith(f"Tarn recorded no frames in trace {m.trace_id}: it skipped 2 events")
    # Even an empty save cuts: the next capture opened and the generation moved on.
    assert tt.monitor_state(m)["registry_generation"] == generation + 2
    assert tt.monitor_state(m)["stack_skips"] == 0
    assert len(calls["metadata"]) == 2
