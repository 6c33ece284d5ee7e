"""Classifier of `__repr__` code for repr reuse (stand-in).

The native core loads this file as a private module and asks `classify(code)` whether a function
computes its text in one of the few ways its recorder can follow without running it. The answer
is None (not certified) or `(variant, payload)`:

- 1, fields: `(globals, fields)`: an f-string or a `+` concatenation of string constants and
  attribute chains of `self` or of `type(self)`; `globals` lists the globals the code calls (only
  "type"), each field is `(from_type, [co_names indices], mode)`.
- 2 and 3, recursion-guard wrappers (`reprlib.recursive_repr` and the `_thread` form):
  `(closure index of the running set, closure index of the wrapped function)`.
- 4, a property getter that returns one attribute of `self`: the attribute's name.
- 5, the named-tuple repr: `(closure index of the format string,)`.

Only the standard library is used and the code looked at is never run. Everything a
classification uses is bound while this module is loaded, before the recorded program runs: the
interpreter's opcode tables are copied, the builtins it calls are bound here, and the bytecode is
decoded by this module itself, so that nothing the program replaces later (`dis`, `opcode`,
`builtins`, `sys.modules`) changes an answer. Nothing is imported while classifying.
"""

import dis as _dis
import opcode as _opcode
import sys as _sys

# Builtins, bound now: a program that replaces one in `builtins` does not reach them.
(all, frozenset, getattr, isinstance, len, list, range, str, tuple, type, Exception, LookupError) = (
    all, frozenset, getattr, isinstance, len, list, range, str, tuple, type, Exception, LookupError)
_CodeType = type(compile("", "<tarn>", "exec"))
# The bytecode shapes below are those of this interpreter version.
SUPPORTED = _sys.version_info[:2] == (3, 15)

FIELDS = 1
GUARDED_BY_THREAD_MODULE = 2
GUARDED_BY_GET_IDENT = 3
ATTR_GETTER = 4
TUPLE_FORMAT = 5

# How a field's value ends up in the text.
MODE_FORMAT = 0  # f"{value}"
MODE_STR = 1  # f"{value!s}"
MODE_REPR = 2  # f"{value!r}"
MODE_OPERAND = 3  # "..." + value

# Code that may take arguments other than `self`, or that suspends, is never a plain repr.
_CO_VARARGS = 0x04
_CO_VARKEYWORDS = 0x08
_CO_SUSPENDS = 0x20 | 0x80 | 0x100 | 0x200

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


def _inner_code(outer):
    for const in outer.co_consts:
        if hasattr(const, "co_code"):
            return const
    raise LookupError(outer.co_name)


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


# The interpreter's opcode tables, copied: names, which opcodes take an argument, a constant or a
# name, how many cache units follow each, and the values behind LOAD_COMMON_CONSTANT and BINARY_OP.
_OPNAMES = tuple(_opcode.opname)
_HAS_ARG = frozenset(_opcode.hasarg)
_HAS_CONST = frozenset(_opcode.hasconst)
_HAS_NAME = frozenset(_opcode.hasname)
_CACHES = tuple(_opcode._inline_cache_entries.get(name, 0) for name in _OPNAMES)
_EXTENDED_ARG = _opcode.opmap["EXTENDED_ARG"]
_COMMON_CONSTANTS = tuple(_dis._common_constants)
_BINARY_OPS = tuple(symbol for _, symbol in _dis._nb_ops)
# Names read with a flag in the argument's low bits.
_FLAGGED_NAMES = {"LOAD_ATTR": 1, "LOAD_GLOBAL": 1, "LOAD_SUPER_ATTR": 2, "IMPORT_NAME": 2}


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


_REFERENCES = _references_by_name()
_LOAD_SELF = frozenset(("LOAD_FAST", "LOAD_FAST_BORROW"))
# Instructions that do nothing for the value: the prologue and no-ops.
_SKIPPED = frozenset(("RESUME", "NOP", "COPY_FREE_VARS", "CACHE"))


def _shape(code):
    """The instruction stream with the arguments that decide what it does."""
    shape = []
    for ins in _instructions(code):
        if ins.opname in _CONST_OPS:
            shape.append((ins.opname, type(ins.argval).__name__, ins.argval))
        else:
            shape.append((ins.opname, ins.arg, ins.argval))
    return tuple(shape)


_CONST_OPS = frozenset(_OPNAMES[op] for op in _HAS_CONST)


def _plain_self_function(code):
    return (
        code.co_argcount == 1
        and code.co_posonlyargcount == 0
        and code.co_kwonlyargcount == 0
        and not code.co_flags & (_CO_VARARGS | _CO_VARKEYWORDS | _CO_SUSPENDS)
        and not code.co_cellvars
    )


def _same_shape(code, reference):
    return (
        _plain_self_function(code)
        and len(code.co_freevars) == len(reference.co_freevars)
        and code.co_nlocals == reference.co_nlocals
        and code.co_exceptiontable == reference.co_exceptiontable
        and _shape(code) == _shape(reference)
    )


def _guard_wrapper(code, variant, reference):
    if not _same_shape(code, reference):
        return None
    # Equal instructions read the same closure positions as the reference does.
    names = reference.co_freevars
    return (variant, (names.index("repr_running"), names.index("user_function")))


def _tuple_format(code):
    reference = _REFERENCES["tuple_format"]
    if not _same_shape(code, reference):
        return None
    return (TUPLE_FORMAT, (reference.co_freevars.index("repr_fmt"),))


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
    """An attribute chain of `self` (or of `type(self)`) on the evaluation stack."""

    def __init__(self, from_type):
        self.from_type = from_type
        self.path = []
        self.conversion = None

    def field(self, mode):
        return (1 if self.from_type else 0, list(self.path), mode)


class _Const:
    def __init__(self, text):
        self.text = text


class _Formatted:
    def __init__(self, field):
        self.field = field


class _Joined:
    """Text made of constants and fields, in evaluation order."""

    def __init__(self, fields):
        self.fields = fields


def _operand_fields(item):
    """Fields of one operand of `+`, or None when it is not a string operand."""
    if isinstance(item, _Const):
        return []
    if isinstance(item, _Joined):
        return item.fields
    if isinstance(item, _Chain) and item.path and item.conversion is None:
        return [item.field(MODE_OPERAND)]
    return None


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
        if op in _LOAD_SELF and ins.arg == 0:
            stack.append(_Chain(False))
        elif op == "LOAD_CONST" and type(ins.argval) is str:
            stack.append(_Const(ins.argval))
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
            if not stack or not isinstance(stack[-1], _Chain) or stack[-1].conversion is not None:
                return None
            stack[-1].path.append(ins.arg >> 1)
        elif op == "CONVERT_VALUE" and ins.arg in (1, 2):
            if not stack or not isinstance(stack[-1], _Chain) or stack[-1].conversion is not None:
                return None
            stack[-1].conversion = ins.arg
        elif op == "FORMAT_SIMPLE":
            if not stack or not isinstance(stack[-1], _Chain) or not stack[-1].path:
                return None
            chain = stack.pop()
            mode = {None: MODE_FORMAT, 1: MODE_STR, 2: MODE_REPR}[chain.conversion]
            stack.append(_Formatted(chain.field(mode)))
        elif op == "BUILD_STRING":
            count = ins.arg
            if count < 1 or count > len(stack):
                return None
            parts = stack[len(stack) - count:]
            del stack[len(stack) - count:]
            if not all(isinstance(part, (_Const, _Formatted)) for part in parts):
                return None
            stack.append(_Joined([part.field for part in parts if isinstance(part, _Formatted)]))
        elif op == "BINARY_OP" and ins.argval == "+":
            if len(stack) < 2:
                return None
            right, left = stack.pop(), stack.pop()
            left_fields, right_fields = _operand_fields(left), _operand_fields(right)
            if left_fields is None or right_fields is None:
                return None
            stack.append(_Joined(left_fields + right_fields))
        elif op == "RETURN_VALUE":
            if i != len(body) - 1 or len(stack) != 1:
                return None
            result = stack[0]
            if isinstance(result, _Formatted):
                return (FIELDS, (["type"] if uses_type else [], [result.field]))
            if isinstance(result, _Joined):
                return (FIELDS, (["type"] if uses_type else [], result.fields))
            if isinstance(result, _Const):
                return (FIELDS, ([], []))
            return None
        else:
            return None
        i += 1
    return None


# The tests' table of answers, when they imported it before this module was loaded (the classifier
# never imports it, and a table the program puts in place later is never seen).
_OVERRIDES_MODULE = _sys.modules.get("tarn._repr_audit_overrides")


def _override(code):
    """An entry of the test table, when there is one."""
    if _OVERRIDES_MODULE is None:
        return False, None
    entries = getattr(_OVERRIDES_MODULE, "OVERRIDES", None)
    if not isinstance(entries, dict) or code not in entries:
        return False, None
    return True, entries[code]


def classify(code):
    """None, or the recipe `(variant, payload)` of a function's code object."""
    found, result = _override(code)
    if found:
        return result
    if not SUPPORTED or type(code) is not _CodeType:
        return None
    try:
        return (
            _fields(code)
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
    return {name: classify(code) for name, code in _REFERENCES.items()}
