"""Every reference the encoder takes is released: reference counts are unchanged afterwards, on
success and on failure, whatever path the value took."""

import sys

import pytest

from _encoding import dump

import _tarn_testing as testing


class Plain:
    pass


class Raising:
    def __repr__(self):
        raise ValueError("no")


class Interrupting:
    def __repr__(self):
        raise KeyboardInterrupt


class D(dict):
    pass


def cases():
    inner = [1, 2]
    p = Plain()
    cyc = [p]
    cyc.append(cyc)
    dsub = D(a=p)
    dsub["me"] = dsub
    return {
        "snapshot": ([p, "x", {"k": p, (1,): inner}], inner),
        "shared": ([inner] * 1500, inner),
        "memo": ([Plain() for _ in range(40)] + [p] * 3 + [p.__init__], p),
        "cycle": (cyc, p),
        "dict-subclass-cycle": (dsub, p),
        "fallback": ([Raising(), p], p),
        "interrupted": ([p, inner, Interrupting()], p),
        "sets": ({1, (p,)}, p),
    }


@pytest.mark.parametrize("name", list(cases()))
def test_reference_counts_are_restored(name):
    value, probe = cases()[name]
    before = (sys.getrefcount(value), sys.getrefcount(probe))
    for lightweight in (False, True):
        try:
            dump(value, lightweight_repr=lightweight)
        except KeyboardInterrupt:
            pass
        try:
            testing.encode_with_budget(value, 40, lightweight)
        except KeyboardInterrupt:
            pass
    assert (sys.getrefcount(value), sys.getrefcount(probe)) == before
