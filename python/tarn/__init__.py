"""Stand-in for the companion package `tarn`: the part of it that the native core calls.

The native extension `tarn._tarn` may live in another directory of the same name on the path
(a build tree); extend_path lets both halves form one package.
"""

__path__ = __import__("pkgutil").extend_path(__path__, __name__)
