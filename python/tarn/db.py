"""Trace storage of the companion package, on SQLite.

The native core publishes each finished trace container as `raw/<trace_id>.tarn` beside the
database and then calls `_save_trace_metadata`, which records the trace and takes the container
into the database (the file is removed, so a later trace may reuse the name). A container built in
memory arrives through `save_v3_trace_chunks` instead.

A recorder that saves more than once goes on under the same trace id, so each save is kept as the
next part of its trace rather than replacing the one before.
"""

from __future__ import annotations

import logging
import sqlite3
import time
from pathlib import Path

logger = logging.getLogger("tarn")

_SCHEMA = """
CREATE TABLE IF NOT EXISTS trace_parts (
    trace_id TEXT NOT NULL,
    part INTEGER NOT NULL,
    created_at REAL NOT NULL,
    container BLOB NOT NULL,
    PRIMARY KEY (trace_id, part)
)
"""


def _connect(db_path: Path, timeout) -> sqlite3.Connection:
    db_path.parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(str(db_path), timeout=float(timeout))
    conn.execute(_SCHEMA)
    return conn


def raw_path(db_path: Path, trace_id: str) -> Path:
    return Path(db_path).parent / "raw" / f"{trace_id}.tarn"


def _store(trace_id: str, container: bytes, db_path: Path, created_at, timeout) -> None:
    conn = _connect(Path(db_path), timeout)
    try:
        with conn:
            conn.execute(
                "INSERT INTO trace_parts (trace_id, part, created_at, container) VALUES "
                "(?, (SELECT COALESCE(MAX(part), -1) + 1 FROM trace_parts WHERE trace_id = ?), ?, ?)",
                (trace_id, trace_id, time.time() if created_at is None else created_at, container),
            )
    finally:
        conn.close()


def _save_trace_metadata(trace_id, *, db_path, ignore_errors, created_at, timeout):
    try:
        path = raw_path(db_path, trace_id)
        _store(trace_id, path.read_bytes(), db_path, created_at, timeout)
        path.unlink()
    except Exception:
        if not ignore_errors:
            raise
        logger.warning("could not store trace %s", trace_id, exc_info=True)


def save_v3_trace_chunks(trace_id, chunks, *, db_path, ignore_errors, timeout):
    try:
        _store(trace_id, b"".join(chunks), db_path, None, timeout)
    except Exception:
        if not ignore_errors:
            raise
        logger.warning("could not store trace %s", trace_id, exc_info=True)


def load_trace_parts(db_path, trace_id) -> list[bytes]:
    """The stored containers of a trace, one per save, oldest first."""
    conn = _connect(Path(db_path), 5)
    try:
        rows = conn.execute(
            "SELECT container FROM trace_parts WHERE trace_id = ? ORDER BY part", (trace_id,)
        ).fetchall()
    finally:
        conn.close()
    return [bytes(row[0]) for row in rows]


def load_trace(db_path, trace_id) -> bytes | None:
    """The latest stored container of a trace, or None."""
    parts = load_trace_parts(db_path, trace_id)
    return parts[-1] if parts else None
