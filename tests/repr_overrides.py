"""The tests' table of answers of the repr classifier: code object -> the answer the cache's
classifier gives for it, ahead of the shipped classifier.

Tests add entries to give their own classes answers the classifier would not give (a recipe chosen
to drive the cache, or one that is wrong on purpose), and may put a table of their own in place of
`OVERRIDES`. `install` puts a classifier that reads the table first in place of the shipped one,
through the test extension: only a test build has that way, and the package ships no table.
"""

OVERRIDES = {}


def classify_with_table(shipped):
    """A classifier that answers from `OVERRIDES` (as it is at each call) before the one that
    `shipped()` gives (the companion's, loaded by the drain that calls this one)."""

    def classify(code):
        table = OVERRIDES
        if isinstance(table, dict) and code in table:
            return table[code]
        return shipped()(code)

    return classify


def install(tt):
    """Makes the repr cache's audit drain ask the table first (nothing when repr reuse is off)."""
    if tt.repr_canon() is not None:
        tt.repr_test_classifier(classify_with_table(lambda: tt.repr_classifier(False)[0]))
