"""A small shop app for the overhead benchmark: models on in-memory SQLite, JSON views, and a
session that drives it through Django's test client."""
