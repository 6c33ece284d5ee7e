"""Test table of the repr classifier: code object -> the answer `classify` gives for it.

Tests import this module and add entries to give their own classes answers the classifier would
not give (a recipe chosen to drive the cache, or one that is wrong on purpose). The classifier
consults it only when it was imported before the classifier was loaded (the tests' configuration
imports it first); it never imports it.
"""

OVERRIDES = {}
