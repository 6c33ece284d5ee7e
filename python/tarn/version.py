"""The companion package's version."""

__version__ = "0.1.0"
