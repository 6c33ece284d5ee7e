"""Repr reuse on the recording road: a backend's records show the real repr of every value,
served from the cache once it is confirmed; stopping a recording releases the cache. A value is
seen once, recorded at its next repr, confirmed by the one after, then served."""

import dataclasses

import msgpack

from repr_support import events
from tarn import _tarn, monitoring
from v3reader import read_container


@dataclasses.dataclass
class Point:
    x: int
    label: str


def use(point):
    return 1


def recorded_points(data, co_name="use"):
    """The `point` local of every record of `co_name`, in order."""
    out = []
    for frames in read_container(data).thread_frames().values():
        for frame in frames:
            record = msgpack.unpackb(frame, raw=False, strict_map_key=False)
            if record.get("co_name") == co_name:
                out.append(record["locals"]["point"].data.decode())
    return out


def test_a_dataclass_local_is_recorded_then_served_and_released(db_path, repr_stats):
    point = Point(10**6, "far")
    stages = []

    def stage():
        stats = repr_stats(reset=True)
        stages.append(events(stats))

    with monitoring.recording(db_path) as monitor:
        for _ in range(6):
            use(point)
        stage()
        point.x = 2
        use(point)
        stage()
        monitor.set_active(False)  # stops recording: the cache is released
        monitor.set_active(True)
        use(point)
        stage()
        data = monitor.build_trace()
    # The wrapper's code is shared by every dataclass: an earlier test may have had it classified.
    pending = stages[0]["pending_audits"]
    assert pending in (1, 2)
    assert stages == [
        {"python_reprs": 12, "misses": pending + 2, "pending_audits": pending, "inserted": 1, "confirmations": 1,
         "hits": 9 - pending},
        {"python_reprs": 2, "deopts": 1, "inserted": 1, "confirmations": 1},
        {"python_reprs": 2, "misses": 2, "inserted": 1},
    ]
    assert recorded_points(data) == ["Point(x=1000000, label='far')"] * 12 + ["Point(x=2, label='far')"] * 4


def test_plain_values_never_enter_the_cache_path(db_path, repr_stats):
    class NoRepr:
        pass

    def take(a, b, c):
        return a

    with monitoring.recording(db_path):
        for _ in range(3):
            take(1, NoRepr(), [2**80, "s"])
    assert repr_stats()["python_reprs"] == 0


@dataclasses.dataclass
class Spot:
    """A class of its own, so its repr waits for the classifier whatever ran before."""

    x: int
    label: str


def use_spot(point):
    return 1


def test_the_same_through_the_profiler(db_path, repr_stats):
    from tarn import profiler as profiling

    point = Spot(10**6, "far")
    stages = []

    def stage():
        stats = repr_stats(reset=True)
        stages.append(events(stats))

    recorder = profiling.start(db_path)
    try:
        for _ in range(6):
            use_spot(point)
        stage()
        point.x = 2
        use_spot(point)
        stage()
        recorder.rust_profiler.release_repr_reuse()  # as after recording stopped
        use_spot(point)
        stage()
    finally:
        recorder.stop()
    data = recorder.rust_profiler.build_trace()
    pending = stages[0]["pending_audits"]
    assert pending in (1, 2)
    assert stages == [
        {"python_reprs": 12, "misses": pending + 2, "pending_audits": pending, "inserted": 1, "confirmations": 1,
         "hits": 9 - pending},
        {"python_reprs": 2, "deopts": 1, "inserted": 1, "confirmations": 1},
        {"python_reprs": 2, "misses": 2, "inserted": 1},
    ]
    assert recorded_points(data, "use_spot") == ["Spot(x=1000000, label='far')"] * 12 + ["Spot(x=2, label='far')"] * 4
