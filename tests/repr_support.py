"""Helpers of the repr-reuse tests."""

import subprocess

import msgpack
import pytest

from tarn.container import read_container

COUNTERS = [
    "verify_repr_ns", "python_reprs", "hits", "deopts", "misses", "uncertifiable", "pending_audits",
    "negative_skips", "cheap_skips", "confirmations", "changed_during_repr", "oversized", "inserted", "evicted",
    "context_refusals", "verify_checks", "verify_mismatches", "hit_validate_ns", "deopt_validate_ns", "record_ns",
    "miss_repr_ns", "avoided_ns", "uncert_repr_ns", "snapshot_dicts",
]
# Counters of events (the others are nanoseconds), but for verify mode's own.
EVENTS = [k for k in COUNTERS if not k.endswith("_ns") and not k.startswith("verify_")]

# Guard kinds by number.
WORD, VERSION_TAG, EXACT_TYPE, STR_EQUALS, EQUALS, FLOAT_BITS, COMPLEX_BITS, BYTES_EQUAL, TUPLE_ITEMS, \
    WEAK_TARGET, LIST_ITEMS, SET_MEMBERS, DICT_ITEMS, DICT_ENTRY, ATTR, BOUND_METHOD = range(16)


def events(stats):
    """The non-zero event counters of a statistics dictionary."""
    return {k: stats[k] for k in EVENTS if stats[k]}


def settle(handle, obj, limit=12):
    """Reprs `obj` until no code its repr depends on waits for the classifier."""
    for _ in range(limit):
        if handle.record(obj)["outcome"] != "audit_pending":
            return
        try:
            handle.repr(obj)
        except Exception:
            pass  # the code is classified all the same
    raise AssertionError(f"{type(obj).__name__}: still waiting for the classifier")


def record_entry(handle, obj):
    """Brings `obj` to an entry not yet confirmed (its next repr confirms it); returns the entry."""
    settle(handle, obj)
    for _ in range(72):
        entry = handle.entry(obj)
        if entry is not None:
            return entry
        handle.repr(obj)
    raise AssertionError(f"{type(obj).__name__}: never recorded: {handle.record(obj)}")


def confirm(handle, obj):
    """Brings `obj` to a confirmed entry (its next repr is a hit); returns the cached text."""
    settle(handle, obj)
    for _ in range(72):  # after failures an object waits for up to 64 reprs of one text
        entry = handle.entry(obj)
        if entry is not None and entry["confirmed"]:
            return entry["text"]
        handle.repr(obj)
    raise AssertionError(f"{type(obj).__name__}: never confirmed: {handle.record(obj)}")


def served_fresh(handle, obj):
    """After a change: the repr is the real one, and no confirmed entry is left from before."""
    text = handle.repr(obj)
    entry = handle.entry(obj)
    return text == repr(obj) and (entry is None or not entry["confirmed"])


def grouping_locale(directory):
    """The environment of a process that finds the numeric locale "tarn_grouped.UTF-8" (thousands
    grouped with "."), compiled into `directory`; the test is skipped where that cannot be done."""
    source = directory / "grouped"
    source.write_text('LC_NUMERIC\ndecimal_point "<U002C>"\nthousands_sep "<U002E>"\ngrouping 3;3\nEND LC_NUMERIC\n')
    try:
        # Only this category is defined: the others missing is warned about, and the locale is made.
        subprocess.run(["localedef", "-c", "-i", str(source), "-f", "UTF-8", str(directory / "tarn_grouped.UTF-8")],
                       capture_output=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("no localedef here to make a locale whose numbers differ from the C locale's")
    if not (directory / "tarn_grouped.UTF-8" / "LC_NUMERIC").exists():
        pytest.skip("localedef could not make a locale whose numbers differ from the C locale's")
    return {"LOCPATH": str(directory)}


def record_through(front_end, db, body):
    """Runs `body` recorded by `front_end` ("monitor" or "profiler") into the database `db`; the
    recording's trace."""
    from tarn import monitoring, profiler

    if front_end == "monitor":
        with monitoring.recording(db) as monitor:
            body()
            return monitor.build_trace()
    recorder = profiler.start(db)
    try:
        body()
    finally:
        recorder.stop()
    return recorder.rust_profiler.build_trace()


def local_texts(data, co_name, local, event=None):
    """The text of the local `local` in every record of `co_name` (of `event` only, when given) in
    the trace `data`, in order."""
    out = []
    for frames in read_container(data).thread_frames().values():
        for frame in frames:
            record = msgpack.unpackb(frame, raw=False, strict_map_key=False)
            if record.get("co_name") == co_name and (event is None or record["event"] == event):
                out.append(record["locals"][local].data.decode())
    return out
