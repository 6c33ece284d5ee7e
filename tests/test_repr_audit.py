"""The stand-in classifier of `__repr__` code."""

import _thread
import collections
import dataclasses
import importlib.util
import inspect
import json
import os
import reprlib
import subprocess
import sys

import pytest

import repr_overrides
from repr_lookalikes import thread_module_recursive
from repr_support import settle
from tarn import _repr_audit as audit

FIELDS, THREAD_MODULE, GET_IDENT, ATTR_GETTER, TUPLE_FORMAT = 1, 2, 3, 4, 5


def chains(code, result):
    """The classifier's fields with co_names resolved: [(from_type, names, mode)]; a method call
    shows as the name and "()"."""
    variant, (globals_, fields) = result
    assert variant == FIELDS

    def name(item):
        return code.co_names[item & ~audit.CALL] + ("()" if item & audit.CALL else "")

    return [(from_type, [name(i) for i in path], mode) for from_type, path, mode in fields]


@dataclasses.dataclass
class Point:
    x: int
    y: str = "a"


@dataclasses.dataclass
class Empty:
    pass


def test_dataclass_repr_is_a_get_ident_wrapper_around_fields():
    wrapper = Point.__repr__
    variant, (set_cell, function_cell) = audit.classify(wrapper.__code__)
    assert variant == GET_IDENT
    assert type(wrapper.__closure__[set_cell].cell_contents) is set
    assert wrapper.__closure__[function_cell].cell_contents is wrapper.__wrapped__
    inner = wrapper.__wrapped__.__code__
    result = audit.classify(inner)
    assert result[1][0] == []
    assert chains(inner, result) == [(0, ["__class__", "__qualname__"], 0), (0, ["x"], 2), (0, ["y"], 2)]
    empty = Empty.__repr__.__wrapped__.__code__
    assert chains(empty, audit.classify(empty)) == [(0, ["__class__", "__qualname__"], 0)]


def test_recursive_repr_wrapper_of_a_user_class():
    class Named:
        @reprlib.recursive_repr()
        def __repr__(self):
            return "Named(" + self.name + ")"

    wrapper = Named.__repr__
    variant, (set_cell, function_cell) = audit.classify(wrapper.__code__)
    assert variant == GET_IDENT
    assert wrapper.__closure__[function_cell].cell_contents is wrapper.__wrapped__
    inner = wrapper.__wrapped__.__code__
    assert chains(inner, audit.classify(inner)) == [(0, ["name"], 3)]


def test_thread_module_wrapper_with_and_without_an_import_of_thread():
    from_source = {"_thread": _thread}
    exec(inspect.getsource(thread_module_recursive), from_source)  # here `_thread` is not imported
    for recursive in (thread_module_recursive, from_source["thread_module_recursive"]):
        wrapper = recursive(lambda self: "x")
        variant, (set_cell, function_cell) = audit.classify(wrapper.__code__)
        assert variant == THREAD_MODULE
        assert type(wrapper.__closure__[set_cell].cell_contents) is set
        assert wrapper.__closure__[function_cell].cell_contents(None) == "x"


def test_namedtuple_repr_is_a_tuple_format():
    Pair = collections.namedtuple("Pair", "left right")
    variant, (format_cell,) = audit.classify(Pair.__repr__.__code__)
    assert variant == TUPLE_FORMAT
    assert Pair.__repr__.__closure__[format_cell].cell_contents == "(left=%r, right=%r)"


def test_property_getter():
    class Box:
        @property
        def content(self):
            return self._content

    assert audit.classify(Box.content.fget.__code__) == (ATTR_GETTER, "_content")


def test_f_string_over_self_and_its_type():
    class Shape:
        def __repr__(self):
            return f"{type(self).__name__}({self.size}, {self.label!s}, {self.inner.value!r})"

    code = Shape.__repr__.__code__
    result = audit.classify(code)
    assert result[1][0] == ["type"]
    assert chains(code, result) == [(1, ["__name__"], 0), (0, ["size"], 0), (0, ["label"], 1),
                                    (0, ["inner", "value"], 2)]


@pytest.mark.parametrize("function, expected", [
    (lambda self: f"{self.x:>10}", [(0, ["x"], 0)]),
    (lambda self: f"{self.x!r:>10}", [(0, ["x"], 2)]),
    (lambda self: f"{self.x!s:{self.width}}", [(0, ["x"], 1), (0, ["width"], 0)]),
    (lambda self: f"{self.x!r:n}", [(0, ["x"], 2)]),  # a str: `n` is no type of its
    (lambda self: f"{self.x:n>10}", [(0, ["x"], 0)]),  # `n` fills
    (lambda self: f"{self.x:{self.width}d}", [(0, ["x"], 0), (0, ["width"], 0)]),
    (lambda self: f"{self.x.upper()}", [(0, ["x", "upper()"], 0)]),
    (lambda self: f"{self.short()!r} at {self.where().line}", [(0, ["short()"], 2), (0, ["where()", "line"], 0)]),
    (lambda self: "<" + self.short() + ">", [(0, ["short()"], 3)]),
    (lambda self: f"<{type(self).__name__} {self.value[:20]!r}>", [(1, ["__name__"], 0), (0, ["value"], 3)]),
    (lambda self: f"{self.value[2:-1]:>8}", [(0, ["value"], 3)]),
    (lambda self: self.value[1:-1], [(0, ["value"], 3)]),
    (lambda self: self.value[::2] + "...", [(0, ["value"], 3)]),
    (lambda self: "%s(%r)" % (self.__class__.__name__, self.value), [(0, ["__class__", "__name__"], 1),
                                                                      (0, ["value"], 2)]),
], ids=lambda x: "" if isinstance(x, list) else None)
def test_format_specs_slices_and_method_calls(function, expected):
    code = function.__code__
    assert chains(code, audit.classify(code)) == expected


@pytest.mark.parametrize("function", [
    lambda self: f"{self.amount:n}",
    lambda self: f"Money({self.amount:>12n})",
    lambda self: f"{self.amount:>{self.width}n}",
    lambda self: f"{self.amount:{self.spec}}",  # the field may say `n`
    lambda self: f"{self.amount:>{self.width}}",
])
def test_a_number_formatted_by_the_locale_is_not_certified(function):
    assert audit.classify(function.__code__) is None


def test_constant_repr_has_no_fields():
    assert audit.classify((lambda self: "Constant()").__code__) == (FIELDS, ([], []))


def arbitrary_functions():
    def calls_repr(self):
        return repr(self.x)

    def ascii_conversion(self):
        return f"{self.x!a}"

    def method_call_with_an_argument(self):
        return f"{self.x.strip('a')}"

    def item(self):
        return f"{self.x[0]}"

    def computed_slice(self):
        return f"{self.x[:len(self.x)]}"

    def method_of_the_type(self):
        return f"{type(self).mro()}"

    def two_arguments(self, other):
        return f"{self.x}"

    def star_args(self, *args):
        return f"{self.x}"

    def loops(self):
        return ", ".join(str(item) for item in self.items)

    def generator(self):
        yield f"{self.x}"

    def other_global(self):
        return f"{len(self.x)}"

    def shadowed_type(self):
        type = str  # noqa: F841
        return "x"

    def self_reassigned(self):
        self = 1
        return f"{self.x}"

    def plain_attribute(self):
        return self.x.y

    def whole_self(self):
        return f"{self!r}"

    def branch(self):
        if self.x:
            return "a"
        return "b"

    return [calls_repr, ascii_conversion, method_call_with_an_argument, item, computed_slice, method_of_the_type,
            two_arguments, star_args, loops, generator, other_global, shadowed_type, self_reassigned, plain_attribute,
            whole_self, branch]


@pytest.mark.parametrize("function", arbitrary_functions(), ids=lambda f: f.__name__)
def test_anything_else_is_not_certified(function):
    assert audit.classify(function.__code__) is None


def test_percent_format_the_compiler_turned_into_an_f_string():
    def percent(self):
        return "P(%r, %s)" % (self.x, self.y)

    assert chains(percent.__code__, audit.classify(percent.__code__)) == [(0, ["x"], 2), (0, ["y"], 1)]


@pytest.mark.parametrize("value", [None, 42, "text", compile("x = 1", "<m>", "exec")])
def test_non_functions_and_module_code(value):
    assert audit.classify(value) is None


def test_supported_and_references():
    assert audit.SUPPORTED is (sys.version_info[:2] == (3, 15))
    references = audit._references()
    assert sorted(set(variant for variant, _ in references.values())) == [
        THREAD_MODULE, GET_IDENT, TUPLE_FORMAT, 10, 11, 12, 20, 21, 22, 23, 26, 30]


# Each library idiom as the lookalikes write it, then changed in one place: (class or function,
# the function's name, the text replaced, its replacement).
NEAR_MISSES = [
    ("Context", "__repr__", "get_all()!r", "get_all()!s"),
    ("Context", "__repr__", "{self.name!r}", "{self.label!r}"),
    ("Context", "get_all", "dict(self.parent, **self.vars)", "dict(self.vars, **self.parent)"),
    ("Context", "get_all", "if not self.parent:", "if self.parent:"),
    ("Named", "__repr__", "repr(self.name)", "str(self.name)"),
    ("auto_repr", None, "append(f\"{key}={value!r}\")", "append(f\"{key}:{value!r}\")"),
    ("auto_repr", None, "default[0] == value", "default[0] != value"),
    ("Style", "__rich_repr__", 'yield "dim", self.dim, None,', 'yield "dim", self.bold, None,'),
    ("Color", "__rich_repr__", 'yield "number", self.number, None', 'yield "number", self.number, 0'),
    ("_Bit", "__get__", "return obj._attributes & self.bit != 0", "return obj._attributes & self.bit == 0"),
    ("Text", "plain", "return self._text[0]", "return self._text[-1]"),
    ("EnumLikeProperty", "__get__", "return self.fget(instance)", "return self.fget(ownerclass)"),
]


@pytest.mark.parametrize("owner, name, old, new", NEAR_MISSES,
                         ids=[f"{owner}.{name or ''}-{i}" for i, (owner, name, _, _) in enumerate(NEAR_MISSES)])
def test_an_idiom_changed_in_one_place_is_not_taken_for_it(owner, name, old, new):
    import repr_lookalikes as lk

    def function_of(namespace):
        found = namespace[owner]
        if name is None:
            return found
        member = vars(found)[name]
        return getattr(member, "fget", member)

    original = function_of(vars(lk))
    source = inspect.getsource(lk)
    assert source.count(old) == 1, old
    namespace = {"__name__": "near_miss"}
    exec(compile(source.replace(old, new), "<near miss>", "exec"), namespace)
    variant = audit.classify(original.__code__)[0]
    changed = audit.classify(function_of(namespace).__code__)
    assert variant >= 10 and (changed is None or changed[0] != variant), changed


def test_the_tests_table_certifies_lookalikes_for_the_cache_only(tt):
    class Context:
        def __repr__(self):
            return "<" + ", ".join(self.names) + ">"

    code = Context.__repr__.__code__
    obj = Context()
    obj.names = ["a"]
    repr_overrides.OVERRIDES[code] = (10, None)
    try:
        settle(tt.ReprReuseHandle(), obj)  # its code classified, through the table
        assert tt.repr_verdict_slot(code) is True
        assert audit.classify(code) is None  # the shipped classifier knows no table
    finally:
        del repr_overrides.OVERRIDES[code]


def test_classifier_imports_only_the_standard_library_and_never_the_native_module():
    source = """
import json, sys
before = set(sys.modules)
from tarn import _repr_audit
loaded = sorted(set(sys.modules) - before)
class P:
    def __repr__(self):
        return f"P({self.x!r})"
_repr_audit.classify(P.__repr__.__code__)
_repr_audit._references()
after = sorted(set(sys.modules) - before)
print(json.dumps({"loaded": loaded, "after": after, "stdlib": sorted(sys.stdlib_module_names)}))
"""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.run(
        [sys.executable, "-c", source], env=dict(os.environ, PYTHONPATH=os.path.join(here, "python")),
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    stdlib = set(out["stdlib"])
    ours = {"tarn", "tarn._repr_audit"}
    assert all(name in ours or name.split(".")[0] in stdlib for name in out["loaded"])
    assert out["after"] == out["loaded"], "classifying imports nothing"
    assert "tarn._tarn" not in out["after"] and "tarn._repr_audit_overrides" not in out["after"]


STEERING_SCRIPT = r"""
import dis, json, sys, types
case = sys.argv[1]
if case == "test table first":  # a table of answers named like the tests' one, before anything loads
    try:
        import tarn._repr_audit_overrides as early
    except ImportError:
        early = types.ModuleType("tarn._repr_audit_overrides")
        early.OVERRIDES = {}
        sys.modules[early.__name__] = early
import _tarn_testing as tt  # the native module loads the classifier now

LIMIT = 1


class Limited:
    def __repr__(self):
        return f"Limited({LIMIT})"  # reads a global: never certified


def constant(self):
    return "Limited(1)"


swap = {Limited.__repr__.__code__: constant.__code__}
if case == "get_instructions":
    real = dis.get_instructions
    dis.get_instructions = lambda code, **kw: real(swap.get(code, code), **kw)
elif case == "_get_instructions_bytes":  # what decodes the bytes
    real = dis._get_instructions_bytes
    target = Limited.__repr__.__code__.co_code

    def decode(code, *args, original_code=None, **kw):
        if original_code == target:
            code = original_code = constant.__code__.co_code
        return real(code, *args, original_code=original_code, **kw)

    dis._get_instructions_bytes = decode
elif case == "opname":
    dis.opname[dis.opmap["LOAD_GLOBAL"]] = "NOP"
elif case == "test table":  # the tests' table of answers, put in place by the program
    table = types.ModuleType("tarn._repr_audit_overrides")
    table.OVERRIDES = {Limited.__repr__.__code__: (1, ([], []))}
    sys.modules[table.__name__] = table
elif case == "test table first":
    early.OVERRIDES[Limited.__repr__.__code__] = (1, ([], []))

handle = tt.ReprReuseHandle()
obj = Limited()
for _ in range(6):
    handle.repr(obj)
LIMIT = 2
print(json.dumps([handle.repr(obj) for _ in range(3)]))
"""


@pytest.mark.parametrize("case", ["get_instructions", "_get_instructions_bytes", "opname", "test table",
                                  "test table first"])
def test_a_program_that_patches_what_the_classifier_uses_does_not_steer_it(subpython, case):
    proc = subpython(STEERING_SCRIPT.replace("sys.argv[1]", repr(case)))
    assert json.loads(proc.stdout) == ["Limited(2)"] * 3


def test_the_package_ships_no_table_of_test_answers():
    assert importlib.util.find_spec("tarn._repr_audit_overrides") is None


def test_the_tables_the_native_core_hands_the_classifier_are_those_of_opcode(tt):
    # Loaded by the native core, the classifier imports nothing: it is handed the interpreter's own
    # bytecode tables, the same as `opcode` has (which a plain import of it reads).
    loaded = tt.repr_load_audit_module()
    assert "_opcode" not in vars(loaded) and loaded._TABLES == audit._TABLES
    assert loaded._TABLES["version"] == sys.version_info[:2]
