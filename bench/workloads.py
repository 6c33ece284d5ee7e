"""Workloads of the overhead benchmark. Each has a set-up (not timed) and a timed run."""

from __future__ import annotations

import colorsys
import itertools
import json
import re
from dataclasses import asdict, dataclass, field

# ---- call-heavy pure Python -------------------------------------------------------------------


def leaf(total, i):
    return total + i


def branch(width):
    total = 0
    for i in range(width):
        total = leaf(total, i)
    return total


# Python calls per round of each call-heavy workload (the per-call figures divide by them).
# `dataclasses` counts every Python call: its own four, the dataclass's generated `__init__` twice
# and six of json's; only its own four are recorded.
CALLS_PER_ROUND = {"calls": 11, "methods": 6, "many_locals": 5, "objects": 9, "dataclasses": 12}


def calls(rounds):
    """rounds * 11 calls, each a call and a return event."""
    total = 0
    for _ in range(rounds):
        total += branch(10)
    return total


def expression_leaf(total, i):
    return total + i


def expression_branch(width):
    """The ten calls of `branch` as one expression: no variable is ever stored."""
    return expression_leaf(expression_leaf(expression_leaf(expression_leaf(expression_leaf(
        expression_leaf(expression_leaf(expression_leaf(expression_leaf(expression_leaf(
            0, 0), 1), 2), 3), 4), 5), 6), 7), 8), 9)


def nostores(rounds):
    """rounds * 11 calls, as `calls`, in code with no store to a variable (its rounds are driven
    from C by map)."""
    return sum(map(expression_branch, itertools.repeat(10, rounds)))


def twenty_locals(a, b):
    """A function with 20 locals, all small ints by its return."""
    c = a + b
    d = c + 1
    e = d + 2
    f = e + 3
    g = f + 4
    h = g + 5
    i = h + 6
    j = i + 7
    k = j + 8
    m = k + 9
    n = m + 10
    o = n + 11
    q = o + 12
    r = q + 13
    s = r + 14
    t = s + 15
    u = t + 16
    v = u + 17
    return v


def many_locals(rounds):
    """rounds * 5 calls of a function with 20 locals."""
    total = 0
    for x in range(rounds):
        total += twenty_locals(x & 7, 1)
        total += twenty_locals(x & 3, 2)
        total += twenty_locals(1, 3)
        total += twenty_locals(2, 4)
        total += twenty_locals(3, 5)
    return total


# ---- call-heavy methods: small objects with the default repr, floats, a generator, exceptions ----


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def scaled(self, k):
        return Point(self.x * k, self.y * k)

    def norm(self):
        return (self.x * self.x + self.y * self.y) ** 0.5


def halves(n):
    for i in range(n):
        yield i * 0.5


def fail(value):
    raise ValueError(value)


def checked(point):
    try:
        fail(point.x)
    except ValueError:
        return 0.5


def methods(rounds):
    """rounds * 6 calls (`scaled`, `__init__`, `norm`, `halves` with three resumes, `checked` and
    `fail`, whose exception `checked` catches), the objects' locals shown by their default repr."""
    total = 0.0
    point = Point(1.5, 2.5)
    for _ in range(rounds):
        moved = point.scaled(1.01)
        total += moved.norm()
        for half in halves(3):
            total += half
        total += checked(moved)
    return total


# ---- call-heavy functions whose values are objects: default reprs, floats, a generator, exceptions ----


class Sensor:
    """Long-lived: the same few objects come back call after call."""

    def __init__(self, name, scale):
        self.name = name
        self.scale = scale


class Reading:
    """Made fresh each call, freed a round later: its address comes back now and then."""

    def __init__(self, sensor, value):
        self.sensor = sensor
        self.value = value


class OutOfRange(Exception):
    pass


def read(sensor, raw):
    return Reading(sensor, raw * sensor.scale)


def check(reading, limit):
    if reading.value > limit:
        raise OutOfRange(reading.value)
    return reading.value


def checked_value(reading, limit):
    try:
        return check(reading, limit)
    except OutOfRange:
        return limit


def readings(sensor, count):
    for i in range(count):
        yield read(sensor, i * 0.75)


SENSORS = [Sensor(f"s{i}", 1.0 + i / 8) for i in range(4)]


def objects(rounds):
    """rounds * 9 calls of functions whose arguments, locals and results are objects with the
    default repr and floats: `readings` (a generator, two yields), `read` and `Reading.__init__`
    twice, `checked_value` and `check` twice, the second `check` raising an exception its caller
    catches."""
    total = 0.0
    for n in range(rounds):
        for reading in readings(SENSORS[n & 3], 2):
            total += checked_value(reading, 0.5)
    return total


# ---- dataclasses, strings and json of small dicts ----------------------------------------------


@dataclass
class Order:
    number: int
    customer: str
    items: list[str]
    total: float


def new_order(n):
    return Order(n, f"customer-{n % 50}", [f"item-{n % 7}", f"item-{n % 11}"], n * 1.25)


def to_text(order):
    return json.dumps({"number": order.number, "customer": order.customer, "items": order.items,
                       "total": order.total})


def from_text(text):
    return Order(**json.loads(text))


def label(order):
    return f"{order.customer.title()} #{order.number}: {', '.join(order.items)}"


def dataclasses(rounds):
    """rounds * 12 Python calls: four of the workload's own (`new_order`, `to_text`, `from_text`,
    `label`), whose values are a dataclass instance, strings and a small dict; the dataclass's
    generated `__init__` twice (code without a source file); and six of json's library code
    (`json.dumps` and `json.loads` of a small dict)."""
    total = 0
    for n in range(rounds):
        total += len(label(from_text(to_text(new_order(n)))))
    return total


# ---- a realistic mix: json, dataclasses, regex, strings ---------------------------------------

WORD = re.compile(r"[a-z]+")
PRICE = re.compile(r"(\d+)\.(\d\d)")


@dataclass
class Item:
    sku: str
    title: str
    price: str
    tags: list[str] = field(default_factory=list)


def make_items(n):
    return [Item(f"SKU{i:05d}", f"Widget number {i} in blue and red", f"{i % 97}.{i % 100:02d}",
                 [f"t{i % 7}", f"g{i % 3}"]) for i in range(n)]


def price_cents(text):
    match = PRICE.fullmatch(text)
    return int(match.group(1)) * 100 + int(match.group(2)) if match else 0


def summarize(item):
    words = WORD.findall(item.title.lower())
    return {"sku": item.sku, "words": len(words), "cents": price_cents(item.price), "slug": "-".join(words[:3])}


def mix(rounds):
    out = 0
    for _ in range(rounds):
        items = make_items(40)
        payload = json.dumps([asdict(item) for item in items])
        decoded = [Item(**entry) for entry in json.loads(payload)]
        summaries = [summarize(item) for item in decoded]
        out += sum(s["cents"] for s in summaries) + len(" ".join(s["slug"] for s in summaries).split("-"))
    return out


# ---- library calls: code a recorder leaves out ----------------------------------------------------

def library(rounds):
    """rounds calls of a library function (pure Python, in the interpreter's library) that calls no
    other Python function."""
    total = 0.0
    for _ in range(rounds):
        total += colorsys.rgb_to_hsv(0.2, 0.4, 0.4)[0]
    return total


# ---- table ---------------------------------------------------------------------------------------


def setup(name):
    """The timed callable for a workload, given its size."""
    if name in ("calls", "flush", "longrun"):
        return calls
    if name == "nostores":
        return nostores
    if name == "methods":
        return methods
    if name == "many_locals":
        return many_locals
    if name == "objects":
        return objects
    if name == "dataclasses":
        return dataclasses
    if name == "mix":
        return mix
    if name == "library":
        return library
    if name == "django":
        from djangoapp import session

        client = session.setup()
        session.run(client, 2)  # warm the URL resolver and the query caches
        return lambda rounds: session.run(client, rounds)
    raise ValueError(name)


# Sizes: "calls" writes a few hundred MB when recorded at its large size; the others take about a
# second untraced. "flush" is "calls" at two sizes ten times apart (about 160 MB and 1.6 GB
# recorded), for recording with and without subtree flushing; "longrun" is "calls" at about 10
# and 21 million records (2.4 and 5 GB recorded), for the default configuration against flushing
# off and its peak memory as the run grows.
SIZES = {"calls": (30000, 60000), "methods": (30000, 60000), "many_locals": (30000, 60000),
         "objects": (20000, 40000), "dataclasses": (15000, 30000), "nostores": (30000,), "mix": (1200,), "django": (150,), "flush": (30000, 300000),
         "longrun": (450000, 945000),
         "library": (1000000,)}
