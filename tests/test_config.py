"""The configuration dictionary: the value budget reader and the trace-point copy."""

import decimal
import fractions
import math

import pytest

import _tarn_testing as t

MIB = 1048576
MESSAGE = "max_value_mb must be a non-negative number or false"


class Int(int):
    pass


class Float(float):
    pass


@pytest.mark.parametrize("config, budget", [
    ({}, 64 * MIB),
    ({"max_value_mb": None}, None),
    ({"max_value_mb": False}, None),
    ({"max_value_mb": 0}, 0),
    ({"max_value_mb": 0.5}, MIB // 2),
    ({"max_value_mb": -0.0}, 0),
    ({"max_value_mb": 1}, MIB),
    ({"max_value_mb": 1.0}, MIB),
    ({"max_value_mb": Int(2)}, 2 * MIB),
    ({"max_value_mb": Float(0.25)}, MIB // 4),
    ({"max_value_mb": 8796093022207.999}, 2**63 - 1024),
])
def test_max_value_mb(config, budget):
    assert t.max_value_bytes(config) == budget


@pytest.mark.parametrize("value", [
    -1, math.nan, math.inf, -math.inf, True, "64", 10**400, 2.0**43,
    decimal.Decimal(1), fractions.Fraction(1, 2), [1],
])
def test_max_value_mb_refused(value):
    with pytest.raises(ValueError, match=f"^{MESSAGE}$"):
        t.max_value_bytes({"max_value_mb": value})


def test_max_value_mb_conversion_errors_pass_through():
    class Odd(float):
        def __float__(self):
            raise KeyError("odd")

    with pytest.raises(KeyError):
        t.max_value_bytes({"max_value_mb": Odd(1.0)})


def test_trace_point_copy():
    marker = object()
    config = {
        "use_rust": False, "filters": {"include_frames": []}, "trace_points": {}, "processors": [],
        "auto_emit": True, "flush_subtree_mb": 4, "anything": marker, "use_monitoring": False,
    }
    copy = t.config_copy(config)
    assert copy == {"anything": marker, "use_monitoring": True, "use_rust": True}
    assert copy["anything"] is marker
    assert list(t.config_copy({"a": 1})) == ["a", "use_monitoring", "use_rust"]


def test_keys_must_be_text():
    assert t.config_get({"a": 1, "b": [2]}, "b") == (2, [2])
    assert t.config_get({"a": 1}, "zz") == (1, None)
    with pytest.raises(TypeError):
        t.config_get({1: "x"}, "a")
