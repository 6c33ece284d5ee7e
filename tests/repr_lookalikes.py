"""Classes written in the repr idioms of popular third-party libraries, which cannot be installed
here. The classifier recognises these idioms by their bytecode: its references have this source.
"""

import _thread
import typing

FIELDS, CONTEXT_REPR, GET_ALL, NAME_REPR = 1, 10, 11, 12
RICH_REPR, STYLE_RICH_REPR, BIT_GET, COLOR_RICH_REPR, TEXT_PLAIN, ENUM_PROPERTY = 20, 21, 22, 23, 26, 30


class Context:
    """A template context: variables over a parent scope, shown merged."""

    def __init__(self, parent, vars, name):
        self.parent = parent
        self.vars = vars
        self.name = name

    def get_all(self):
        if not self.vars:
            return self.parent
        if not self.parent:
            return self.vars
        return dict(self.parent, **self.vars)

    def __repr__(self):
        return f"<{type(self).__name__} {self.get_all()!r} of {self.name!r}>"


class Named:
    """A named thing shown as its class and the repr of its name."""

    def __init__(self, name):
        self.name = name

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


class _Bit:
    """One bit of a style's attribute word."""

    __slots__ = ["bit"]

    def __init__(self, bit_no):
        self.bit = 1 << bit_no

    def __get__(self, obj, objtype=None):
        if obj._set_attributes & self.bit:
            return obj._attributes & self.bit != 0
        return None


BIT_NAMES = ("bold", "dim", "italic", "underline", "blink", "blink2", "reverse", "conceal", "strike",
             "underline2", "frame", "encircle")


class Style:
    """A terminal text style: two colours, twelve attribute bits and a link."""

    __slots__ = ["_color", "_bgcolor", "_attributes", "_set_attributes", "_link", "_meta"]

    bold = _Bit(0)
    dim = _Bit(1)
    italic = _Bit(2)
    underline = _Bit(3)
    blink = _Bit(4)
    blink2 = _Bit(5)
    reverse = _Bit(6)
    conceal = _Bit(7)
    strike = _Bit(8)
    underline2 = _Bit(9)
    frame = _Bit(10)
    encircle = _Bit(11)

    def __init__(self, color=None, bgcolor=None, link=None, **bits):
        self._color = color
        self._bgcolor = bgcolor
        self._link = link
        self._meta = None
        self._set_attributes = 0
        self._attributes = 0
        for index, name in enumerate(BIT_NAMES):
            value = bits.get(name)
            if value is not None:
                self._set_attributes |= 1 << index
                if value:
                    self._attributes |= 1 << index

    @property
    def color(self):
        return self._color

    @property
    def bgcolor(self):
        return self._bgcolor

    @property
    def link(self):
        return self._link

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

    __repr__ = auto_repr


class Color(typing.NamedTuple):
    """A colour by name, kind, palette number and RGB triplet."""

    name: str
    type: int
    number: typing.Optional[int] = None
    triplet: typing.Optional[tuple] = None

    def __rich_repr__(self):
        yield self.name
        yield self.type
        yield "number", self.number, None
        yield "triplet", self.triplet, None

    __repr__ = auto_repr


class EnumLikeProperty:
    """A read-only data descriptor that calls its getter."""

    def __init__(self, fget):
        self.fget = fget

    def __get__(self, instance, ownerclass=None):
        if instance is None:
            return self
        return self.fget(instance)

    def __set__(self, instance, value):
        raise AttributeError("read-only")


class Member:
    """An enumeration-like member whose value is reached through a data descriptor."""

    def __init__(self, value):
        self._value_ = value

    @EnumLikeProperty
    def value(self):
        return self._value_

    def __repr__(self):
        return f"Member({self.value!r})"


class Text:
    """Rich text kept as parts; its plain form is the one part once joined."""

    def __init__(self, text):
        self._text = [text]

    @property
    def plain(self):
        if len(self._text) != 1:
            self._text[:] = ["".join(self._text)]
        return self._text[0]

    def __repr__(self):
        return f"<text {self.plain!r}>"


def thread_module_recursive(user_function, fillvalue="..."):
    """A recursion guard that reaches the thread id through the `_thread` module."""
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


class Guarded:
    def __init__(self, label):
        self.label = label

    @thread_module_recursive
    def __repr__(self):
        return f"Guarded({self.label!r})"


def tuple_format(repr_fmt):
    """The named-tuple repr shape, for any format."""

    def __repr__(self):
        return self.__class__.__name__ + repr_fmt % self

    return __repr__
