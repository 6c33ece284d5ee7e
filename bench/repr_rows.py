"""Workloads of the repr-reuse cost table: each recorded call hands a function one order (a
dataclass with a customer, an address, named-tuple lines and an amount), so its call and its
return record the order's repr. The rows differ in how often the order changed since its last repr.

- `unchanged`: a working set of orders, never changed (hits).
- `changed20`, `changed50`, `changed100`: before a call, its order changes (a new status) with that
  probability (a seeded generator, the same sequence with reuse on and off).
- `fresh`: a new order per call.
- `batches`: fresh orders per batch; each goes through three recorded steps and is dropped.
- `small`: a new small dataclass per call (shown at its call and return).
- `small3`: fresh small dataclasses, each shown three times (made by a recorded function, then
  handed to one recorded call) and dropped.
"""

from __future__ import annotations

import random

from dataclasses import dataclass

from repr_workload import Address, Customer, Line, Money, Order

WORKING_SET = 50
BATCH = 20


def make_order(i):
    address = Address(f"Canal {i}", "Amsterdam" if i % 2 else "Utrecht", f"{1000 + i % 9000} AB")
    customer = Customer(i, f"Customer {i}", f"c{i}@example.org", address, ["retail", f"tier{i % 3}"])
    lines = [Line(f"SKU-{i}-{j}", j + 1, 250 * (j + 1)) for j in range(3)]
    return Order(10_000 + i, customer, lines, Money(495, "EUR"))


@dataclass
class Reading:
    sensor: str
    value: int
    unit: str


def handle(order):
    return order.id


def validate(order):
    return bool(order.lines)


def price(order):
    return order.shipping.cents


def ship(order):
    return order.customer.address.city


def unchanged(calls):
    orders = [make_order(i) for i in range(WORKING_SET)]
    for i in range(calls):
        handle(orders[i % WORKING_SET])


def changed(calls, probability):
    orders = [make_order(i) for i in range(WORKING_SET)]
    rng = random.Random(7)
    for i in range(calls):
        order = orders[i % WORKING_SET]
        if rng.random() < probability:
            order.status = f"open-{i}"
        handle(order)


def fresh(calls):
    for i in range(calls):
        handle(make_order(i))


def batches(calls):
    done = 0
    base = 0
    while done < calls:
        batch = [make_order(base + i) for i in range(BATCH)]
        base += BATCH
        for order in batch:
            validate(order)
            price(order)
            ship(order)
            done += 3


def reading_value(reading):
    return reading.value


def make_reading(i):
    return Reading("t1", i, "C")


def small(calls):
    for i in range(calls):
        reading_value(Reading("t1", i, "C"))


def small3(calls):
    # Two recorded calls per object: its repr in make_reading's return, then in reading_value's
    # call and return.
    for i in range(calls // 2):
        reading_value(make_reading(i))


ROWS = {
    "unchanged": unchanged,
    "changed20": lambda calls: changed(calls, 0.2),
    "changed50": lambda calls: changed(calls, 0.5),
    "changed100": lambda calls: changed(calls, 1.0),
    "fresh": fresh,
    "batches": batches,
    "small": small,
    "small3": small3,
}

# How each row reads in the table.
TITLES = {
    "unchanged": "dataclass orders, unchanged (hits)",
    "changed20": "20 % of calls see a changed object",
    "changed50": "50 %",
    "changed100": "every call sees a changed object",
    "fresh": "a fresh object per call",
    "batches": "fresh orders per batch (three steps each)",
    "small": "a new small object per call",
    "small3": "fresh small objects, shown three times each",
}
