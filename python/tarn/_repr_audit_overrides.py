"""Test table of the repr classifier: code object -> the answer `classify` gives for it.

Tests import this module and add entries to certify lookalike classes for recipes that the
classifier does not recognise by itself. The classifier consults it only when it was imported
before the classifier was loaded (the tests' configuration imports it first); it never imports it.
"""

OVERRIDES = {}
