"""Recording through the interpreter's profile hook.

`Profiler` is the object the native core builds its `TarnProfiler` from: it is callable, and it
carries `config`, `trace_id`, `db_path`, `one_trace_per_test`, `trace_name` and `source`, which
`tarn._tarn.register_profiler` reads, and `rust_profiler`, which it sets. `start()` registers it on
the calling thread (and, with `threading` true in the configuration, on every thread started
afterwards), `stop()` takes the profile function away again, `save()` saves what was recorded.

`start(db_path, config)`, `stop(profiler)` and `recording(...)` do the same as their namesakes in
`tarn.monitoring`.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
import time

from tarn import _tarn

_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_trace_id() -> str:
    """A fresh trace id: "trc_" and a ULID (48-bit millisecond time, 80 random bits)."""
    value = (int(time.time() * 1000) & (2**48 - 1)) << 80 | int.from_bytes(os.urandom(10), "big")
    return "trc_" + "".join(_CROCKFORD[(value >> shift) & 31] for shift in range(125, -1, -5))


class Profiler:
    def __init__(self, db_path, config=None, *, source="tarn", one_trace_per_test=False, trace_name=None,
                 trace_id=None):
        self.config = dict(config or {})
        self.trace_id = trace_id or new_trace_id()
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_name = trace_name
        self.source = source
        self.rust_profiler = None

    def __call__(self, frame, event, arg):
        """The native profile function takes this object's place; calling it does nothing."""

    def start(self):
        """Builds the native profiler and records the calling thread (and later threads when the
        configuration's `threading` is True)."""
        _tarn.register_profiler(self)
        return self

    def stop(self):
        """Stops recording: the calling thread, and every thread the profiler was put on."""
        if self.config.get("threading") is True:
            threading.setprofile_all_threads(None)
        else:
            sys.setprofile(None)
        if self.rust_profiler is not None:
            self.rust_profiler.release_repr_reuse()

    def save(self):
        """Saves what was recorded since the last save; recording may go on."""
        self.rust_profiler.save()


def start(db_path, config=None, **kwargs) -> Profiler:
    return Profiler(str(db_path), config, **kwargs).start()


def stop(profiler: Profiler, *, save=True) -> None:
    profiler.stop()
    if save:
        profiler.save()


@contextlib.contextmanager
def recording(db_path, config=None, **kwargs):
    """Records the block through the profile hook; the trace is saved when it ends, also when it
    raises."""
    profiler = start(db_path, config, **kwargs)
    try:
        yield profiler
    finally:
        stop(profiler)
