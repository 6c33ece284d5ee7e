"""Facts about the recording platform, stored with every trace."""

import os
import platform
import sys


def environment():
    return {
        "python_version": platform.python_version(),
        "python_implementation": platform.python_implementation(),
        "platform": sys.platform,
        "machine": platform.machine(),
        "system": platform.system(),
        "release": platform.release(),
        "pid": str(os.getpid()),
    }
