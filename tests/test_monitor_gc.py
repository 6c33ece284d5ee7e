"""The garbage collector sees what a monitor owns: a reference cycle through a monitor (its
configuration, a plugin, a recorded thread or frame) is collected like any other."""

import dis
import gc
import threading
import weakref

import pytest

import tarn._tarn as native
import tarn.plugins as plugins
from tarn import monitoring

DB = "/tmp/tarn-gc/db.sqlite"


class Holder:
    """Refers to the monitor; the monitor refers back to it one way or another."""


def through_config(holder):
    holder.monitor = native.register_monitor(DB, {"holder": holder}, "test", False)


def through_a_plugin(holder, monkeypatch):
    definition = plugins.request_response_plugin(co_names=("handler",))
    handed = [holder]  # emptied by the call: then only the plugin's context holds the holder
    definition["build_context"] = lambda config: {"holder": handed.pop()}
    monkeypatch.setattr(plugins, "PLUGIN_DATA", [definition])
    holder.monitor = native.register_monitor(DB, {}, "test", False)


def work():
    return 1


class HoldingThread(threading.Thread):
    pass


def through_a_recorded_thread(holder):
    monitor = holder.monitor = monitoring.start(DB, {})
    try:
        t = HoldingThread(target=work)
        t.holder = holder  # the monitor's threads map keeps the thread object
        t.start()
        t.join()
    finally:
        monitoring.stop(monitor, save=False)


def opens(holder):
    # The start of this frame is reported by hand (from this very frame) and its return never is:
    # the monitor keeps the frame as an open call, and the frame's locals hold the holder.
    holder.monitor.monitor_pystart(opens.__code__, 0)


def through_an_open_frame(holder):
    holder.monitor = native.register_monitor(DB, {}, "test", False)
    holder.monitor.set_active(True)
    opens(holder)


def stores(n):
    kept = n
    return kept


def leaves_a_store_pending(holder):
    # An instruction event at a store is reported by hand from this frame and never followed by
    # another: the monitor keeps the frame as a pending assignment, and its locals hold the holder.
    (offset,) = [i.offset for i in dis.get_instructions(stores) if i.opname == "STORE_FAST"]
    holder.monitor.monitor_instruction(stores.__code__, offset)


def through_a_pending_assignment(holder):
    holder.monitor = native.register_monitor(DB, {}, "test", False)
    holder.monitor.set_active(True)
    leaves_a_store_pending(holder)


@pytest.mark.parametrize("make_cycle", [through_config, through_a_plugin, through_a_recorded_thread,
                                        through_an_open_frame, through_a_pending_assignment])
def test_a_cycle_through_a_monitor_is_collected(make_cycle, monkeypatch):
    holder = Holder()
    if make_cycle is through_a_plugin:
        make_cycle(holder, monkeypatch)
    else:
        make_cycle(holder)
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is None
