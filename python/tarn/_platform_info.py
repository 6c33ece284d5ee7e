"""Facts about the recording platform, stored with every trace.

They are what `platform` answers. On CPython under a system whose `os.uname()` `platform` takes as
it is (not Windows, Android or iOS, where it asks further), they are read where `platform` reads
them, `os.uname()` and `sys.version`: importing `platform` would cost a recording's start
milliseconds. Elsewhere `platform` is imported here, so that a save never imports it.
"""

import os
import sys

_DIRECT = sys.implementation.name == "cpython" and hasattr(os, "uname") and sys.platform not in ("win32", "android", "ios")
if not _DIRECT:
    import platform


def _python_version():
    # CPython's sys.version begins with its version and a space; `platform` adds a missing patch level.
    version = sys.version.split(" ", 1)[0]
    parts = version.split(".")
    return version + ".0" if len(parts) == 2 else version


def _unknown_as_blank(value):
    return "" if value == "unknown" else value


def _uname():
    """(system, release, machine), as `platform.uname()` has them."""
    system, _node, release, version, machine = os.uname()
    if system == "OpenVMS" and (not release or release == "0"):
        release = version  # mixed up there
    return _unknown_as_blank(system), _unknown_as_blank(release), _unknown_as_blank(machine)


def environment():
    if _DIRECT:
        system, release, machine = _uname()
        python_version, implementation = _python_version(), "CPython"
    else:
        system, release, machine = platform.system(), platform.release(), platform.machine()
        python_version, implementation = platform.python_version(), platform.python_implementation()
    return {
        "python_version": python_version,
        "python_implementation": implementation,
        "platform": sys.platform,
        "machine": machine,
        "system": system,
        "release": release,
        "pid": str(os.getpid()),
    }
