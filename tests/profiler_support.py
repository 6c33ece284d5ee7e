"""Helpers for the profiler tests: a companion profiler object, recording a body through the
profile hook, and reading records back."""

from __future__ import annotations

import sys

import msgpack

from conftest import new_trace_id
from tarn import _tarn
from tarn.container import read_container

KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type",
        "user_code_call_site"]


class Companion:
    """What register_profiler reads: callable, with the attributes the companion's profiler has."""

    def __init__(self, db_path, config=None, **attributes):
        self.config = {} if config is None else config
        self.trace_id = new_trace_id()
        self.db_path = db_path
        self.one_trace_per_test = False
        self.trace_name = None
        self.source = "tests"
        self.__dict__.update(attributes)

    def __call__(self, frame, event, arg):
        pass


def decode(raw):
    return msgpack.unpackb(raw, raw=False, strict_map_key=False, ext_hook=lambda code, data: (code, data))


def frames_by_thread(container):
    """{thread_id: [raw records]} of a container, through its thread records."""
    tokens = {r.unpack()["thread_id"]: r.a for r in container.of_kind("thread")}
    frames = container.thread_frames()
    return {key: frames.get(token, []) for key, token in tokens.items()}


def record(db_path, body, *args, config=None, **attributes):
    """Runs `body(*args)` under a fresh profiler on this thread; answers (the companion object,
    the decoded records of this thread)."""
    companion = Companion(db_path, config, **attributes)
    _tarn.register_profiler(companion)
    try:
        body(*args)
    finally:
        sys.setprofile(None)
    container = read_container(companion.rust_profiler.build_trace())
    threads = frames_by_thread(container)
    assert len(threads) <= 1, threads.keys()
    raws = next(iter(threads.values()), [])
    return companion, raws


def named(raws, *names):
    """The decoded records of the given code names, in order."""
    out = []
    for raw in raws:
        rec = decode(raw)
        if rec.get("co_name") in names:
            out.append(rec)
    return out
