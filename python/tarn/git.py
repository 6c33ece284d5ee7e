"""The commit the companion package was built from; None when unknown."""

COMMIT_SHA = None
