"""A value-rich script: json round trips of customer records, dataclasses, a template filled in by a
regular expression with a Python callback, and string formatting. `python value_rich.py [BATCHES]`.
"""

from __future__ import annotations

import json
import re
import sys
from dataclasses import asdict, dataclass, field

CITIES = ["Lisbon", "Oslo", "Quito", "Hanoi", "Perth", "Accra", "Lima", "Turku"]
PLACEHOLDER = re.compile(r"\{(\w+)\}")
WORD = re.compile(r"[A-Za-z]+")


@dataclass
class Address:
    street: str
    city: str
    postcode: str


@dataclass
class Customer:
    number: int
    name: str
    email: str
    address: Address
    balance: float
    tags: list[str] = field(default_factory=list)


def make_customer(n: int) -> Customer:
    name = f"Customer {n:05d} of {CITIES[n % len(CITIES)]}"
    return Customer(n, name, f"c{n}@example.org", Address(f"{n % 300} Harbour Road", CITIES[n % len(CITIES)],
                                                           f"{1000 + n % 9000}"),
                    round(n * 3.7 % 1000, 2), [f"tier-{n % 3}", f"region-{n % 5}"])


def to_json(customer: Customer) -> str:
    return json.dumps(asdict(customer), sort_keys=True)


def from_json(text: str) -> Customer:
    data = json.loads(text)
    data["address"] = Address(**data["address"])
    return Customer(**data)


def fill(template: str, values: dict) -> str:
    def substitute(match):
        return str(values.get(match.group(1), "?"))

    return PLACEHOLDER.sub(substitute, template)


def letter(customer: Customer) -> str:
    values = {"name": customer.name, "city": customer.address.city, "balance": f"{customer.balance:,.2f}",
              "tags": ", ".join(customer.tags)}
    return fill("Dear {name}, your parcel to {city} is on its way; balance {balance} ({tags}).", values)


def describe(customer: Customer) -> str:
    words = WORD.findall(customer.name)
    return f"{customer.number:>6} | {' '.join(w.upper() for w in words):<32} | {customer.balance:>10.2f}"


def totals(customers: list[Customer]) -> dict[str, float]:
    by_city: dict[str, float] = {}
    for customer in customers:
        by_city[customer.address.city] = by_city.get(customer.address.city, 0.0) + customer.balance
    return {city: round(total, 2) for city, total in sorted(by_city.items())}


def batch(start: int, size: int) -> int:
    customers = [make_customer(n) for n in range(start, start + size)]
    texts = [to_json(customer) for customer in customers]
    back = [from_json(text) for text in texts]
    letters = [letter(customer) for customer in back]
    lines = [describe(customer) for customer in back]
    summary = totals(back)
    return sum(map(len, letters)) + sum(map(len, lines)) + len(summary)


def main(batches: int) -> None:
    out = 0
    for b in range(batches):
        out += batch(b * 50, 50)
    print(out)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 60)
