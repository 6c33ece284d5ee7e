"""A small program to record: orders priced on the main thread and checked on a second one."""

import json
import threading
from dataclasses import asdict, dataclass


@dataclass
class Line:
    sku: str
    quantity: int
    unit_price: float

    def total(self):
        return self.quantity * self.unit_price


def price(lines):
    return round(sum(line.total() for line in lines), 2)


def numbered(lines):
    for number, line in enumerate(lines, 1):
        yield number, line


def check_order(lines, results):
    for number, line in numbered(lines):
        try:
            if line.quantity <= 0:
                raise ValueError(f"line {number}: quantity must be positive")
        except ValueError as error:
            results.append(str(error))


def main():
    lines = [Line("tea", 2, 3.5), Line("cup", 1, 7.25), Line("spoon", 0, 1.0)]
    problems = []
    checker = threading.Thread(target=check_order, args=(lines, problems), name="checker")
    checker.start()
    total = price(lines)
    checker.join()
    print(json.dumps({"lines": [asdict(line) for line in lines], "total": total, "problems": problems}))


if __name__ == "__main__":
    main()
