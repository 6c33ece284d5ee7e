"""The trace metadata record and thread records."""

import sys
import threading

import msgpack
import pytest

TRACE_ID = "trc_01ARZ3NDEKTSV4RRFFQ69G5FAV"


def prepare(tt, *, threads=(), tokens=None, name=None, config=None, use_monitoring=True, root=None):
    return tt.prepare_trace(
        list(threads), tokens or {}, TRACE_ID, name, "pytest", "main-thread", config or {}, use_monitoring, root, 1.25
    )


def unpack(payload):
    return msgpack.unpackb(payload, strict_map_key=False)


def test_metadata_map(tt, monkeypatch):
    import tarn._platform_info
    import tarn.git
    import tarn.version

    monkeypatch.setattr(tarn.git, "COMMIT_SHA", "abc123")
    monkeypatch.setattr(sys, "argv", ["prog", "--flag"])
    _, meta = prepare(tt, name="my trace", root="trc_" + "Z" * 26)
    assert meta[0] == 0x8A
    decoded = unpack(meta)
    assert list(decoded) == [
        "trace_id",
        "trace_name",
        "current_thread_id",
        "timestamp",
        "current_commit_sha",
        "root_trace_id",
        "meta",
        "command_line_args",
        "frames_of_interest",
        "frames",
    ]
    assert decoded["trace_id"] == TRACE_ID and decoded["trace_name"] == "my trace"
    assert decoded["current_thread_id"] == "main-thread" and decoded["timestamp"] == 1.25
    assert decoded["current_commit_sha"] == "abc123" and decoded["root_trace_id"] == "trc_" + "Z" * 26
    assert list(decoded["meta"]) == ["version", "source", "environment", "config"]
    assert decoded["meta"]["version"] == tarn.version.__version__
    assert decoded["meta"]["source"] == "pytest"
    assert decoded["meta"]["environment"] == tarn._platform_info.environment()
    assert decoded["command_line_args"] == ["prog", "--flag"]
    assert meta.endswith(b"\xb2frames_of_interest\x90\xa6frames\x80")


def test_absent_values_are_nil_not_left_out(tt, monkeypatch):
    import tarn.git

    monkeypatch.setattr(tarn.git, "COMMIT_SHA", None)
    monkeypatch.setattr(sys, "argv", [])
    _, meta = prepare(tt)
    assert meta.startswith(b"\x89\xa8trace_id\xbe" + TRACE_ID.encode() + b"\xaatrace_name\xc0")
    assert b"\xb2current_commit_sha\xc0\xa4meta" in meta  # no root trace id: "meta" follows directly
    assert b"\xb1command_line_args\x90" in meta


def test_arguments_that_are_not_utf8_are_kept_escaped(tt, monkeypatch):
    # Python gives undecodable command-line bytes as lone surrogates; the record stays valid UTF-8.
    monkeypatch.setattr(sys, "argv", ["prog", "caf\udce9", "\ud800x", "plain \\udce9"])
    _, meta = prepare(tt)
    assert unpack(meta)["command_line_args"] == ["prog", "caf\\udce9", "\\ud800x", "plain \\udce9"]


def test_config_copy_conversions(tt, capfd):
    config = {
        "filters": {"include_frames": []},
        "processors": [],
        "auto_emit": True,
        "trace_points": {},
        "flush_subtree_mb": 5,
        "flag": True,
        "big": 2**70,
        "minus": -1,
        "medium": 300,
        "ratio": 0.5,
        "text": "t",
        "nothing": None,
        "listy": [1, 2],
        'we"ird\tkey': {1},
        "use_rust": False,
        "use_monitoring": True,
    }
    _, meta = prepare(tt, config=config, use_monitoring=False)
    copy = unpack(meta)["meta"]["config"]
    assert copy == {
        "flag": True,
        "big": float(2**70),
        "minus": -1,
        "medium": 300,
        "ratio": 0.5,
        "text": "t",
        "nothing": None,
        "use_monitoring": False,
        "use_rust": True,
    }
    # Exact encodings: True is 0xc3 (not 1), 2**70 a float 64, -1 and 300 in their shortest forms.
    assert b"\xa4flag\xc3" in meta and b"\xa3big\xcb" in meta
    assert b"\xa5minus\xff" in meta and b"\xa6medium\xcd\x01\x2c" in meta
    out = capfd.readouterr().out
    # One line per skipped entry, in the configuration map's own order.
    assert out.endswith("\n") and sorted(out.splitlines()) == [
        'unsupported config type: "listy"',
        'unsupported config type: "we\\"ird\\tkey"',
    ]


def test_only_excluded_keys_leave_the_two_flags(tt):
    config = dict.fromkeys(["filters", "processors", "auto_emit", "trace_points", "flush_subtree_mb"], 1)
    _, meta = prepare(tt, config=config)
    assert b"\xa6config\x82" in meta


def test_environment_of_16_entries_takes_a_map16_header(tt, monkeypatch):
    import tarn._platform_info

    monkeypatch.setattr(tarn._platform_info, "environment", lambda: {f"k{i}": "v" for i in range(16)})
    _, meta = prepare(tt)
    assert b"\xabenvironment\xde\x00\x10" in meta


class FakeThread:
    def __init__(self, name="worker", ident=5, native_id=7, daemon=False, alive=True):
        self.name, self.ident, self.daemon, self._alive = name, ident, daemon, alive
        if native_id is not None:
            self.native_id = native_id

    def is_alive(self):
        return self._alive


def test_thread_records(tt):
    threads = [
        ("main", threading.current_thread()),
        ("odd", FakeThread(ident=None, native_id=None, daemon=True, alive=False)),
        ("neg", FakeThread(ident=-3, native_id=2**64)),
    ]
    records, _ = prepare(tt, threads=threads, tokens={"main": 3, "odd": 1, "neg": 2})
    assert [token for token, _ in records] == [3, 1, 2]
    main = unpack(records[0][1])
    me = threading.current_thread()
    assert list(main) == ["thread_id", "name", "ident", "native_id", "daemon", "is_alive"]
    assert main == {
        "thread_id": "main",
        "name": me.name,
        "ident": me.ident,
        "native_id": me.native_id,
        "daemon": me.daemon,
        "is_alive": True,
    }
    assert records[0][1][0] == 0x86
    assert unpack(records[1][1])["ident"] is None and unpack(records[1][1])["native_id"] is None
    assert unpack(records[2][1])["ident"] is None and unpack(records[2][1])["native_id"] is None


@pytest.mark.parametrize(
    "thread, tokens, error",
    [
        (FakeThread(daemon=1), {"t": 1}, TypeError),
        (FakeThread(name=3), {"t": 1}, TypeError),
        (FakeThread(), {}, RuntimeError),
    ],
)
def test_thread_record_errors(tt, thread, tokens, error):
    with pytest.raises(error):
        prepare(tt, threads=[("t", thread)], tokens=tokens)


@pytest.mark.parametrize(
    "module, attr, value, error",
    [
        ("tarn.version", "__version__", 1, TypeError),
        ("tarn.git", "COMMIT_SHA", b"sha", TypeError),
        ("sys", "argv", "not-a-list", TypeError),
        ("sys", "argv", ["ok", 3], TypeError),
        ("tarn._platform_info", "environment", lambda: {"k": 1}, TypeError),
        ("tarn._platform_info", "environment", lambda: [], TypeError),
    ],
)
def test_companion_values_of_the_wrong_type(tt, monkeypatch, module, attr, value, error):
    import importlib

    monkeypatch.setattr(importlib.import_module(module), attr, value)
    with pytest.raises(error):
        prepare(tt)
