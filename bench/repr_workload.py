"""The workload of the repr-reuse benchmark: an order book whose functions take dataclasses, named
tuples and objects with f-string reprs, so a recorded run spends its time on their reprs. A working
set of orders is processed round after round, as a service handles the same entities again; each
round also makes fresh temporaries, which are never reused."""

from __future__ import annotations

from collections import namedtuple
from dataclasses import dataclass, field

Line = namedtuple("Line", "sku qty unit_cents")


class Money:
    def __init__(self, cents, currency):
        self.cents = cents
        self.currency = currency

    def __repr__(self):
        return f"Money({self.cents!r}, {self.currency!r})"


@dataclass
class Address:
    street: str
    city: str
    postcode: str
    country: str = "NL"


@dataclass
class Customer:
    id: int
    name: str
    email: str
    address: Address
    tags: list = field(default_factory=list)


@dataclass
class Order:
    id: int
    customer: Customer
    lines: list
    shipping: Money
    status: str = "open"


@dataclass
class Point:
    """A dataclass of five fields, as in the per-repr measurement."""

    x: int
    y: int
    label: str
    weight: float
    owner: str


def make_orders(count):
    orders = []
    for i in range(count):
        address = Address(f"Canal {i}", "Amsterdam" if i % 2 else "Utrecht", f"{1000 + i} AB")
        customer = Customer(i, f"Customer {i}", f"c{i}@example.org", address, ["retail", f"tier{i % 3}"])
        lines = [Line(f"SKU-{i}-{j}", j + 1, 250 * (j + 1)) for j in range(3)]
        orders.append(Order(10_000 + i, customer, lines, Money(495, "EUR")))
    return orders


def line_cents(line, order):
    return line.qty * line.unit_cents


def shipping_for(customer, address, shipping):
    return 0 if address.country != "NL" or "retail" not in customer.tags else shipping.cents


def subtotal(order, lines):
    total = 0
    for line in lines:
        total += line_cents(line, order)
    return total


def invoice(order, customer, total):
    return Money(total, "EUR")


def process(order):
    customer = order.customer
    total = subtotal(order, order.lines)
    total += shipping_for(customer, customer.address, order.shipping)
    return invoice(order, customer, total)


def run(orders, rounds):
    grand = 0
    for _ in range(rounds):
        for order in orders:
            grand += process(order).cents
    return grand
