"""Stand-in for the companion package `tarn`: the part of it that the native core calls.

The native extension `tarn._tarn` may live in another directory of the same name on the path
(a build tree): every `tarn` directory on `sys.path` joins the package's path, as
`pkgutil.extend_path` would add it (importing `pkgutil` would cost every import of the package
milliseconds).
"""

import os as _os
import sys as _sys


def _extend_path(path):
    for entry in _sys.path:
        if not isinstance(entry, str) or not _os.path.isdir(entry):
            continue
        if not _os.path.isabs(entry):
            entry = _os.path.join(_os.getcwd(), entry)  # as the import system's path finder has it
        portion = _os.path.join(entry, __name__)
        if portion not in path and _os.path.isdir(portion):
            path.append(portion)
    return path


__path__ = _extend_path(__path__)
del _extend_path
