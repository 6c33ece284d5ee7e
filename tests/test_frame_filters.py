import pathlib
import sys
import types

import pytest

import _tarn_testing as t
import tarn.plugins

TARN_DIR = pathlib.Path(tarn.plugins.__file__).parent


@pytest.mark.parametrize(
    "filename, filters, recorded",
    [
        ("/work/app/views.py", None, True),
        ("/usr/lib/python3.15/json/decoder.py", None, False),
        ("/opt/venv/lib64/python3.15/x.py", None, False),
        ("/srv/site-packages/mylib/a.py", None, False),
        ("/srv/site-packages/mylib/a.py", {"include_frames": ["/site-packages/mylib/"]}, True),
        ("<frozen importlib._bootstrap>", None, False),
        ("/x/tarn/serialize.py", None, False),
        ("/x/tarn/serialize.py", {"include_frames": ["tarn/serialize"]}, True),
        ("/work/tarn/app.py", None, True),
        ("/x/tarn/tarn/plugins.py", None, False),
        ("<string>", None, False),
        ("<stdin>", None, True),
        ("<pytest match expression>", None, False),
        ("<pytest match expression> and more", None, True),
        ("<attrs generated init foo>", None, False),
        ("/work/app/views.py", {"ignore_frames": ["/app/"]}, False),
        ("/work/app/views.py", {"include_frames": ["views"], "ignore_frames": ["views"]}, True),
        ("/usr/lib/python3.15/json/decoder.py", {"include_frames": [""]}, True),
        ("/work/app/views.py", {"include_frames": [], "ignore_frames": []}, True),
        ("/work/app/views.py", {"ignore_frames": ["a", "views.py"]}, False),
        ("v.py", {"ignore_frames": ["longer than the name"]}, True),
    ],
)
def test_rule_order(filename, filters, recorded):
    assert t.include_frame(filename, filters) is recorded


@pytest.mark.parametrize("filters", [None, {}, {"other": 1}, 5, "text"])
def test_unusable_filters_mean_no_patterns(filters):
    assert t.include_frame("/work/a.py", filters) is True


@pytest.mark.parametrize(
    "value",
    ["views", ["ok", 3], 42, {"a"}, None],
)
def test_patterns_must_be_a_sequence_of_str(value):
    with pytest.raises(TypeError):
        t.include_frame("/work/a.py", {"include_frames": value})


def _define(source, filename, namespace):
    exec(compile(source, filename, "exec"), namespace)


def test_empty_file_name_looks_at_the_caller():
    # Code without a file name (the running frame while the filter runs) is left out only when
    # attrs' class builder called it, directly or through one more nameless frame.
    ns = {"t": t}
    _define("def generated():\n    return t.include_frame('', None)\n", "", ns)
    _define("def nested():\n    return generated()\n", "", ns)
    _define("def by_attrs():\n    return generated()\n", "/venv/attr/_make.py", ns)
    _define("def by_attrs_nested():\n    return nested()\n", "/venv/attr/_make.py", ns)
    _define("def by_user():\n    return generated()\n", "/work/app.py", ns)
    assert ns["generated"]() is True
    assert ns["by_attrs"]() is False
    assert ns["by_attrs_nested"]() is False
    assert ns["by_user"]() is True


def test_own_file_table_is_the_companion_package():
    own = {p.name for p in TARN_DIR.glob("*.py")}
    own |= {p.name + "/" for p in TARN_DIR.iterdir() if p.is_dir() and p.name != "__pycache__"}
    assert set(t.own_file_table()) == own
    for name in own:
        assert t.tarn_filter(str(TARN_DIR / name)) is True
    assert t.tarn_filter("/x/tarn/not_ours.py") is False
    assert t.tarn_filter("/x/tarnish/plugins.py") is False


def test_frame_filename():
    assert t.frame_filename(sys._getframe()) == __file__
    # A file name that is not valid UTF-8 is read with its lone surrogates escaped.
    code = compile("def f(): pass", "/srv/caf\udce9.py", "exec").co_consts[0]
    assert t.frame_filename(types.SimpleNamespace(f_code=code)) == "/srv/caf\\udce9.py"

    class NoCode:
        pass

    with pytest.raises(BaseException, match="A frame has a code object."):
        t.frame_filename(NoCode())
