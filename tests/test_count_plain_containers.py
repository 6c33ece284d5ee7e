import pytest

import tarn._tarn as native

count = native._count_plain_containers

inner = []
cyclic = []
cyclic.append(cyclic)


class SubList(list):
    pass


@pytest.mark.parametrize(
    "value, limit, expected",
    [
        ([], 5, 1),
        ((), 5, 0),
        ("x", 5, 0),
        ([inner, inner, inner], 10, 4),
        ([[], []], 0, 1),
        (cyclic, 1024, 1024),
        ({"a": [], "b": {"c": []}, (): 1}, 10, 4),
        ({(): []}, 10, 2),
        ([(1, []), {1, 2}, SubList([[]])], 10, 1),
        ([[[[]]]] * 3, 100, 10),
        ([[[[]]]] * 3, 7, 7),
        ([[] for _ in range(100)], 50, 50),
    ],
)
def test_counts(value, limit, expected):
    assert count(value, limit) == expected


def test_dict_keys_are_not_followed():
    assert count({"k": 1}, 10) == 1


@pytest.mark.parametrize("limit", [-1, 1.5, "3", None])
def test_bad_limits(limit):
    with pytest.raises((TypeError, OverflowError)):
        count([], limit)
