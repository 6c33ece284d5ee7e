"""Test table of the repr classifier: code object -> the answer `classify` gives for it.

Tests import this module and add entries to certify lookalike classes for recipes that the
classifier does not recognise by itself. The classifier only consults it once something else has
imported it; it never imports it.
"""

OVERRIDES = {}
