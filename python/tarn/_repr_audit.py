"""Classifier of `__repr__` code for repr reuse (stand-in).

The native core loads this file as a private module and asks `classify(code)` whether a function
computes its text in one of the ways its recorder can follow without running it. The answer is
None (not certified) or `(variant, payload)`:

- 1, fields: `(globals, fields)`: the function returns text made of string constants and of
  chains that start at `self` or at `type(self)`: attribute reads, calls of the object's own
  methods without arguments, then a slice of a str, a conversion (`!r`, `!s`) and a format spec
  (not one of the type `n`, whose text depends on the process's locale). F-strings, `+` and the %-formats the compiler turns into f-strings take this shape. `globals`
  lists the globals the code calls (only "type"); each field is `(from_type, path, mode)`, the
  path's items being `co_names` indices, with `CALL` added for a method call.
- 2 and 3, recursion-guard wrappers (`reprlib.recursive_repr` and the `_thread` form):
  `(closure index of the running set, closure index of the wrapped function)`.
- 4, a getter that returns one attribute of `self`: the attribute's name.
- 5, the named-tuple repr: `(closure index of the format string,)`.
- 10 to 30, the repr idioms of common libraries, recognised by having exactly the shape of a
  reference below: a template context's repr (10) and its `get_all` (11), a named thing's repr
  (12), a repr assembled from `__rich_repr__` (20), the style and colour `__rich_repr__` methods (21,
  23), the style attribute bit's `__get__` (22), the getter of a text kept as parts (26), and a data
  descriptor's `__get__` that calls its getter (30, as the standard `enum.property` of this
  interpreter version does; its source is among the references below): `None`.

The code looked at is never run. The native core loads this module when it first needs a
classification, reading and compiling it itself, and runs it with the builtins as they were when
the native core was imported and with the interpreter's own bytecode tables (`_INTERPRETER_TABLES`).
Everything a classification uses is bound while it is loaded, the reference shapes are compiled
from the sources below, and the bytecode is decoded by this module itself, so that nothing the
program replaces or changes (`dis`, `opcode`, `enum`, `builtins`, `sys.modules`, the import system)
changes an answer. Loaded by the native core, it imports nothing.
"""

# Builtins, bound now: a program that replaces one in `builtins` does not reach them.
(all, frozenset, getattr, isinstance, len, list, range, str, tuple, type, Exception, LookupError) = (
    all, frozenset, getattr, isinstance, len, list, range, str, tuple, type, Exception, LookupError)
_CodeType = type(compile("", "<tarn>", "exec"))
_SliceType = type(slice(None))

# The interpreter's bytecode tables: those the native core hands over when it loads this module,
# read from the interpreter itself; when imported as a plain module (by tests and tools), the same
# tables from `opcode`.
try:
    _TABLES = _INTERPRETER_TABLES
except NameError:
    import opcode as _opcode
    import sys as _sys

    _TABLES = {
        "opname": tuple(_opcode.opname[:256]),
        "hasarg": frozenset(op for op in _opcode.hasarg if op < 256),
        "hasconst": frozenset(op for op in _opcode.hasconst if op < 256),
        "hasname": frozenset(op for op in _opcode.hasname if op < 256),
        "caches": tuple(_opcode._inline_cache_entries.get(name, 0) for name in _opcode.opname[:256]),
        "extended_arg": _opcode.opmap["EXTENDED_ARG"],
        "common_constants": tuple(_opcode._common_constants),
        "binary_ops": tuple(symbol for _, symbol in _opcode._nb_ops),
        "version": tuple(_sys.version_info[:2]),
    }

# The bytecode shapes below are those of this interpreter version.
SUPPORTED = _TABLES["version"] == (3, 15)

FIELDS = 1
GUARDED_BY_THREAD_MODULE = 2
GUARDED_BY_GET_IDENT = 3
ATTR_GETTER = 4
TUPLE_FORMAT = 5
CONTEXT_REPR = 10
GET_ALL = 11
NAME_REPR = 12
RICH_REPR = 20
STYLE_RICH_REPR = 21
BIT_GET = 22
COLOR_RICH_REPR = 23
TEXT_PLAIN = 26
ENUM_PROPERTY = 30

# How a field's value ends up in the text: what it must be for the text to depend on it alone.
MODE_FORMAT = 0  # f"{value}", f"{value:spec}": an exact builtin scalar
MODE_STR = 1  # f"{value!s}": the same
MODE_REPR = 2  # f"{value!r}": anything whose repr the recorder follows
MODE_OPERAND = 3  # "..." + value, value[:n]: an exact str

# A path item of a method call (no arguments) rather than an attribute read.
CALL = 1 << 32

# Code that may take arguments other than `self`, or that suspends, is never a plain repr.
_CO_VARARGS = 0x04
_CO_VARKEYWORDS = 0x08
_CO_SUSPENDS = 0x20 | 0x80 | 0x100 | 0x200
# The flags that change what running the code does (not whether it has a docstring, is nested or
# was defined in a class body).
_CO_BEHAVIOUR = 0x01 | 0x02 | _CO_VARARGS | _CO_VARKEYWORDS | _CO_SUSPENDS

# Reference shapes, compiled (never run) by this interpreter, so that their bytecode is exactly
# what this interpreter makes of the same source anywhere else.
_THREAD_MODULE_WRAPPER = '''
def thread_module_wrapper(fillvalue, user_function):
    repr_running = set()
    def wrapper(self):
        key = id(self), _thread.get_ident()
        if key in repr_running:
            return fillvalue
        repr_running.add(key)
        try:
            result = user_function(self)
        finally:
            repr_running.discard(key)
        return result
    return wrapper
'''

_GET_IDENT_WRAPPER = _THREAD_MODULE_WRAPPER.replace("thread_module_wrapper", "get_ident_wrapper").replace(
    "_thread.get_ident()", "get_ident()"
)

_REFERENCE_SOURCE = _THREAD_MODULE_WRAPPER + _GET_IDENT_WRAPPER + '''
def tuple_format(repr_fmt):
    def __repr__(self):
        return self.__class__.__name__ + repr_fmt % self
    return __repr__
'''

# The library idioms, each function named by its variant.
_IDIOM_SOURCE = '''
class Context:
    def get_all(self):
        if not self.vars:
            return self.parent
        if not self.parent:
            return self.vars
        return dict(self.parent, **self.vars)

    def __repr__(self):
        return f"<{type(self).__name__} {self.get_all()!r} of {self.name!r}>"


class Named:
    def __repr__(self):
        return f"<{type(self).__name__} {repr(self.name)}>"


def auto_repr(self):
    """A repr assembled from what `__rich_repr__` yields."""
    repr_str = []
    append = repr_str.append
    angular = getattr(self.__rich_repr__, "angular", False)
    for arg in self.__rich_repr__():
        if isinstance(arg, tuple):
            if len(arg) == 1:
                append(repr(arg[0]))
            else:
                key, value, *default = arg
                if key is None:
                    append(repr(value))
                else:
                    if default and default[0] == value:
                        continue
                    append(f"{key}={value!r}")
        else:
            append(repr(arg))
    if angular:
        return f"<{self.__class__.__name__} {' '.join(repr_str)}>"
    return f"{self.__class__.__name__}({', '.join(repr_str)})"


class Bit:
    def __get__(self, obj, objtype=None):
        if obj._set_attributes & self.bit:
            return obj._attributes & self.bit != 0
        return None


class Style:
    def __rich_repr__(self):
        yield "color", self.color, None
        yield "bgcolor", self.bgcolor, None
        yield "bold", self.bold, None,
        yield "dim", self.dim, None,
        yield "italic", self.italic, None
        yield "underline", self.underline, None,
        yield "blink", self.blink, None
        yield "blink2", self.blink2, None
        yield "reverse", self.reverse, None
        yield "conceal", self.conceal, None
        yield "strike", self.strike, None
        yield "underline2", self.underline2, None
        yield "frame", self.frame, None
        yield "encircle", self.encircle, None
        yield "link", self.link, None
        if self._meta:
            yield "meta", self._meta


class Color:
    def __rich_repr__(self):
        yield self.name
        yield self.type
        yield "number", self.number, None
        yield "triplet", self.triplet, None


class Text:
    @property
    def plain(self):
        if len(self._text) != 1:
            self._text[:] = ["".join(self._text)]
        return self._text[0]


class Property:
    def __get__(self, instance, ownerclass=None):
        if instance is None:
            return self
        return self.fget(instance)


class EnumProperty:
    # The standard library's `enum.property.__get__`, as this interpreter version has it.
    def __get__(self, instance, ownerclass=None):
        if instance is None:
            if self.member is not None:
                return self.member
            else:
                raise AttributeError(
                        '%r has no attribute %r' % (ownerclass, self.name)
                        )
        if self.fget is not None:
            # use previous enum.property
            return self.fget(instance)
        elif self._attr_type == 'attr':
            # look up previous attribute
            return getattr(self._cls_type, self.name)
        elif self._attr_type == 'desc':
            # use previous descriptor
            return getattr(instance._value_, self.name)
        # look for a member by this name.
        try:
            return ownerclass._member_map_[self.name]
        except KeyError:
            raise AttributeError(
                    '%r has no attribute %r' % (ownerclass, self.name)
                    ) from None
'''


def _inner_code(outer):
    for const in outer.co_consts:
        if hasattr(const, "co_code"):
            return const
    raise LookupError(outer.co_name)


def _codes_in(code, prefix=""):
    """The functions a module or class body defines, by qualified name."""
    found = {}
    for const in code.co_consts:
        if hasattr(const, "co_code"):
            found[prefix + const.co_name] = const
            found.update(_codes_in(const, prefix + const.co_name + "."))
    return found


def _references_by_name():
    module = compile(_REFERENCE_SOURCE, "<tarn repr references>", "exec")
    references = {
        const.co_name: _inner_code(const) for const in module.co_consts if hasattr(const, "co_code")
    }
    # A module that imports `_thread` itself gets a plain attribute load for `_thread.get_ident`.
    imported = compile("import _thread\n" + _THREAD_MODULE_WRAPPER, "<tarn repr references>", "exec")
    for const in imported.co_consts:
        if hasattr(const, "co_code"):
            references["thread_module_wrapper_importing"] = _inner_code(const)
    return references


def _idioms():
    """(variant, reference code) of each library idiom."""
    codes = _codes_in(compile(_IDIOM_SOURCE, "<tarn repr idioms>", "exec"))
    idioms = [
        (CONTEXT_REPR, codes["Context.__repr__"]),
        (GET_ALL, codes["Context.get_all"]),
        (NAME_REPR, codes["Named.__repr__"]),
        (RICH_REPR, codes["auto_repr"]),
        (STYLE_RICH_REPR, codes["Style.__rich_repr__"]),
        (COLOR_RICH_REPR, codes["Color.__rich_repr__"]),
        (BIT_GET, codes["Bit.__get__"]),
        (TEXT_PLAIN, codes["Text.plain"]),
        (ENUM_PROPERTY, codes["Property.__get__"]),
        (ENUM_PROPERTY, codes["EnumProperty.__get__"]),
    ]
    return idioms


# The interpreter's opcode tables: names, which opcodes take an argument, a constant or a name, how
# many cache units follow each, and the values behind LOAD_COMMON_CONSTANT and BINARY_OP.
_OPNAMES = tuple(_TABLES["opname"])
_HAS_ARG = frozenset(_TABLES["hasarg"])
_HAS_CONST = frozenset(_TABLES["hasconst"])
_HAS_NAME = frozenset(_TABLES["hasname"])
_CACHES = tuple(_TABLES["caches"])
_EXTENDED_ARG = _TABLES["extended_arg"]
_COMMON_CONSTANTS = tuple(_TABLES["common_constants"])
_BINARY_OPS = tuple(_TABLES["binary_ops"])
# Names read with a flag in the argument's low bits.
_FLAGGED_NAMES = {"LOAD_ATTR": 1, "LOAD_GLOBAL": 1, "LOAD_SUPER_ATTR": 2, "IMPORT_NAME": 2}
_CONST_OPS = frozenset(_OPNAMES[op] for op in _HAS_CONST)


class _Ins:
    """One decoded instruction: its name, its argument and what the argument stands for."""

    __slots__ = ("opname", "arg", "argval")

    def __init__(self, opname, arg, argval):
        self.opname = opname
        self.arg = arg
        self.argval = argval


def _instructions(code):
    """The instructions of a code object, decoded from its bytecode with the tables above."""
    raw = code.co_code
    consts, names = code.co_consts, code.co_names
    out = []
    extended = 0
    i = 0
    while i < len(raw):
        op = raw[i]
        name = _OPNAMES[op]
        arg = None
        if op in _HAS_ARG:
            arg = raw[i + 1] | extended
        extended = (arg << 8) if op == _EXTENDED_ARG else 0
        i += 2 * (1 + _CACHES[op])
        if op == _EXTENDED_ARG:
            continue
        argval = arg
        if op in _HAS_CONST:
            argval = consts[arg]
        elif op in _HAS_NAME:
            argval = names[arg >> _FLAGGED_NAMES.get(name, 0)]
        elif name == "LOAD_COMMON_CONSTANT":
            argval = _COMMON_CONSTANTS[arg]
        elif name == "BINARY_OP":
            argval = _BINARY_OPS[arg]
        out.append(_Ins(name, arg, argval))
    return out


def _shape(code):
    """The instruction stream with the arguments that decide what it does."""
    shape = []
    for ins in _instructions(code):
        if ins.opname in _CONST_OPS:
            shape.append((ins.opname, type(ins.argval).__name__, ins.argval))
        else:
            shape.append((ins.opname, ins.arg, ins.argval))
    return tuple(shape)


def _same_frame(code, reference):
    """The same signature, flags, locals and exception table."""
    return (
        code.co_argcount == reference.co_argcount
        and code.co_posonlyargcount == reference.co_posonlyargcount
        and code.co_kwonlyargcount == reference.co_kwonlyargcount
        and code.co_flags & _CO_BEHAVIOUR == reference.co_flags & _CO_BEHAVIOUR
        and code.co_nlocals == reference.co_nlocals
        and len(code.co_freevars) == len(reference.co_freevars)
        and code.co_cellvars == reference.co_cellvars
        and code.co_exceptiontable == reference.co_exceptiontable
    )


def _same_shape(code, reference):
    """The same frame and instructions (names and constants included)."""
    return _same_frame(code, reference) and _shape(code) == _shape(reference)


_REFERENCES = _references_by_name()
# Each idiom with its reference's instructions, decoded once.
_IDIOMS = tuple((variant, code, _shape(code)) for variant, code in _idioms())
_LOAD_SELF = frozenset(("LOAD_FAST", "LOAD_FAST_BORROW"))
# Instructions that do nothing for the value: the prologue and no-ops.
_SKIPPED = frozenset(("RESUME", "NOP", "COPY_FREE_VARS", "CACHE"))


def _plain_self_function(code):
    return (
        code.co_argcount == 1
        and code.co_posonlyargcount == 0
        and code.co_kwonlyargcount == 0
        and not code.co_flags & (_CO_VARARGS | _CO_VARKEYWORDS | _CO_SUSPENDS)
        and not code.co_cellvars
    )


def _guard_wrapper(code, variant, reference):
    if not _plain_self_function(code) or not _same_shape(code, reference):
        return None
    # Equal instructions read the same closure positions as the reference does.
    names = reference.co_freevars
    return (variant, (names.index("repr_running"), names.index("user_function")))


def _tuple_format(code):
    reference = _REFERENCES["tuple_format"]
    if not _plain_self_function(code) or not _same_shape(code, reference):
        return None
    return (TUPLE_FORMAT, (reference.co_freevars.index("repr_fmt"),))


def _idiom(code):
    shape = None
    for variant, reference, reference_shape in _IDIOMS:
        if _same_frame(code, reference):
            if shape is None:
                shape = _shape(code)
            if shape == reference_shape:
                return (variant, None)
    return None


def _body(code):
    return [ins for ins in _instructions(code) if ins.opname not in _SKIPPED]


def _attr_getter(code):
    if not _plain_self_function(code) or code.co_freevars or code.co_exceptiontable:
        return None
    body = _body(code)
    if (
        len(body) == 3
        and body[0].opname in _LOAD_SELF
        and body[0].arg == 0
        and body[1].opname == "LOAD_ATTR"
        and not body[1].arg & 1
        and body[2].opname == "RETURN_VALUE"
    ):
        return (ATTR_GETTER, body[1].argval)
    return None


class _Chain:
    """A chain of `self` (or of `type(self)`) on the evaluation stack: reads and calls, then
    perhaps a slice of a str and a conversion."""

    def __init__(self, from_type):
        self.from_type = from_type
        self.path = []
        self.sliced = False
        self.conversion = None

    def open(self):
        """Still taking reads and calls."""
        return not self.sliced and self.conversion is None

    def field(self, mode):
        # A slice only applies to a str: whatever way it is shown, the value must be one.
        return (1 if self.from_type else 0, list(self.path), MODE_OPERAND if self.sliced else mode)


class _Const:
    """A str constant."""

    def __init__(self, text):
        self.text = text


class _Bound:
    """A constant bound of a slice (an int or None)."""


class _Method:
    """A method of a chain's end, read to be called."""

    def __init__(self, chain, name_index):
        self.chain = chain
        self.name_index = name_index


class _Formatted:
    def __init__(self, fields):
        self.fields = fields


class _Joined:
    """Text made of constants and fields, in evaluation order; `ending` is the constant it ends
    with (None when it ends with a field)."""

    def __init__(self, fields, ending):
        self.fields = fields
        self.ending = ending


def _ending(item):
    """The constant text `item` ends with, or None when a field (or anything else) ends it."""
    if isinstance(item, _Const):
        return item.text
    if isinstance(item, _Joined):
        return item.ending
    return None


def _operand_fields(item):
    """Fields of one operand of `+`, or None when it is not a string operand."""
    if isinstance(item, _Const):
        return []
    if isinstance(item, (_Joined, _Formatted)):
        return item.fields
    if isinstance(item, _Chain) and (item.path or item.sliced) and item.conversion is None:
        return [item.field(MODE_OPERAND)]
    return None


def _spec_fields(item, number):
    """Fields of a format spec (a constant, or text formatted itself), or None. `number`: the value
    may be a number, not a str. A spec's type is its last character, and the type `n` formats a
    number by the process's locale, which nothing watches: for a number, a spec of that type, or
    one whose end a field decides, is not certified."""
    if isinstance(item, _Const):
        fields = []
    elif isinstance(item, (_Formatted, _Joined)):
        fields = item.fields
    else:
        return None
    if number:
        ending = _ending(item)
        if ending is None or ending.endswith("n") or (not ending and not isinstance(item, _Const)):
            return None
    return fields


def _formatted(chain):
    """The field a chain's end shows, by its conversion."""
    mode = {None: MODE_FORMAT, 1: MODE_STR, 2: MODE_REPR}[chain.conversion]
    return chain.field(mode)


def _fields(code):
    if not _plain_self_function(code) or code.co_freevars or code.co_exceptiontable:
        return None
    stack = []
    uses_type = False
    body = _body(code)
    i = 0
    while i < len(body):
        ins = body[i]
        op = ins.opname
        top = stack[-1] if stack else None
        if op in _LOAD_SELF and ins.arg == 0:
            stack.append(_Chain(False))
        elif op in _CONST_OPS and type(ins.argval) is str:
            stack.append(_Const(ins.argval))
        elif op in _CONST_OPS and type(ins.argval) is _SliceType:
            bounds = (ins.argval.start, ins.argval.stop, ins.argval.step)
            if not all(bound is None or type(bound) is int for bound in bounds):
                return None
            stack.append(ins.argval)
        elif (op == "LOAD_SMALL_INT" or (op in _CONST_OPS and type(ins.argval) is int)
              or (op == "LOAD_COMMON_CONSTANT" and (ins.argval is None or type(ins.argval) is int))
              or (op in _CONST_OPS and ins.argval is None)):
            stack.append(_Bound())
        elif op == "LOAD_GLOBAL" and ins.argval == "type" and ins.arg & 1:
            # type(self): exactly these three instructions.
            if i + 2 >= len(body):
                return None
            load, call = body[i + 1], body[i + 2]
            if not (load.opname in _LOAD_SELF and load.arg == 0 and call.opname == "CALL" and call.arg == 1):
                return None
            stack.append(_Chain(True))
            uses_type = True
            i += 2
        elif op == "LOAD_ATTR" and not ins.arg & 1:
            if not isinstance(top, _Chain) or not top.open():
                return None
            top.path.append(ins.arg >> 1)
        elif op == "LOAD_ATTR":
            # A method read to be called at once, without arguments.
            if not isinstance(top, _Chain) or not top.open() or top.from_type and not top.path:
                return None
            stack[-1] = _Method(top, ins.arg >> 1)
        elif op == "CALL":
            if not isinstance(top, _Method) or ins.arg != 0:
                return None
            top.chain.path.append(top.name_index | CALL)
            stack[-1] = top.chain
        elif op == "BINARY_OP" and ins.argval == "[]":
            if len(stack) < 2 or type(stack[-1]) is not _SliceType:
                return None
            stack.pop()
            chain = stack[-1]
            if not isinstance(chain, _Chain) or not chain.open() or not chain.path:
                return None
            chain.sliced = True
        elif op == "BINARY_SLICE":
            if len(stack) < 3 or not isinstance(stack[-1], _Bound) or not isinstance(stack[-2], _Bound):
                return None
            del stack[-2:]
            chain = stack[-1]
            if not isinstance(chain, _Chain) or not chain.open() or not chain.path:
                return None
            chain.sliced = True
        elif op == "CONVERT_VALUE" and ins.arg in (1, 2):
            if not isinstance(top, _Chain) or top.conversion is not None:
                return None
            top.conversion = ins.arg
        elif op == "FORMAT_SIMPLE":
            if not isinstance(top, _Chain) or not (top.path or top.sliced):
                return None
            stack[-1] = _Formatted([_formatted(top)])
        elif op == "FORMAT_WITH_SPEC":
            if len(stack) < 2:
                return None
            spec, value = stack.pop(), stack.pop()
            if not isinstance(value, _Chain) or not (value.path or value.sliced):
                return None
            # A conversion's result, or a slice, is a str.
            spec_fields = _spec_fields(spec, value.conversion is None and not value.sliced)
            if spec_fields is None:
                return None
            stack.append(_Formatted([_formatted(value)] + spec_fields))
        elif op == "BUILD_STRING":
            count = ins.arg
            if count < 1 or count > len(stack):
                return None
            parts = stack[len(stack) - count:]
            del stack[len(stack) - count:]
            if not all(isinstance(part, (_Const, _Formatted)) for part in parts):
                return None
            stack.append(_Joined([f for part in parts if isinstance(part, _Formatted) for f in part.fields],
                                 _ending(parts[-1])))
        elif op == "BINARY_OP" and ins.argval == "+":
            if len(stack) < 2:
                return None
            right, left = stack.pop(), stack.pop()
            left_fields, right_fields = _operand_fields(left), _operand_fields(right)
            if left_fields is None or right_fields is None:
                return None
            stack.append(_Joined(left_fields + right_fields, _ending(right)))
        elif op == "RETURN_VALUE":
            if i != len(body) - 1 or len(stack) != 1:
                return None
            result = stack[0]
            if isinstance(result, _Const):
                return (FIELDS, ([], []))
            if isinstance(result, (_Formatted, _Joined)):
                fields = result.fields
            elif isinstance(result, _Chain) and result.sliced and result.conversion is None:
                fields = [result.field(MODE_OPERAND)]  # a slice of a str is a str
            else:
                return None
            return (FIELDS, (["type"] if uses_type else [], fields))
        else:
            return None
        i += 1
    return None


def classify(code):
    """None, or the recipe `(variant, payload)` of a function's code object."""
    if not SUPPORTED or type(code) is not _CodeType:
        return None
    try:
        return (
            _idiom(code)
            or _fields(code)
            or _attr_getter(code)
            or _tuple_format(code)
            or _guard_wrapper(code, GUARDED_BY_GET_IDENT, _REFERENCES["get_ident_wrapper"])
            or _guard_wrapper(code, GUARDED_BY_THREAD_MODULE, _REFERENCES["thread_module_wrapper"])
            or _guard_wrapper(code, GUARDED_BY_THREAD_MODULE, _REFERENCES["thread_module_wrapper_importing"])
        )
    except Exception:
        return None


def _references():
    """The recipes of the reference shapes (a warm-up that proves the shapes are recognised)."""
    found = {name: classify(code) for name, code in _REFERENCES.items()}
    found.update((f"idiom {variant} {code.co_qualname}", classify(code)) for variant, code, _ in _IDIOMS)
    return found
