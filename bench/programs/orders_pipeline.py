"""An asyncio pipeline of orders: a producer puts orders on a queue, a collector prices each one
(awaiting a pricing coroutine that yields to the loop) and keeps what it finished in a list that
grows in its locals until the end. `python orders_pipeline.py [ORDERS]`.
"""

from __future__ import annotations

import asyncio
import sys


def make_order(n: int) -> dict:
    return {"id": n, "customer": f"customer-{n % 97:03d}", "express": n % 5 == 0,
            "items": [{"sku": f"SKU{(n * 7 + j) % 500:04d}", "qty": 1 + j, "price": round(4.99 + j * 2.5, 2)}
                      for j in range(3)]}


async def produce(queue: asyncio.Queue, count: int) -> None:
    for n in range(count):
        await queue.put(make_order(n))
    await queue.put(None)


async def price(order: dict) -> float:
    await asyncio.sleep(0)
    total = sum(item["qty"] * item["price"] for item in order["items"])
    return round(total * (1.1 if order["express"] else 1.0), 2)


async def collect(queue: asyncio.Queue) -> list:
    done = []
    while True:
        order = await queue.get()
        if order is None:
            return done
        total = await price(order)
        done.append({"id": order["id"], "customer": order["customer"], "total": total})


async def main(count: int) -> None:
    queue: asyncio.Queue = asyncio.Queue(maxsize=8)
    _, done = await asyncio.gather(produce(queue, count), collect(queue))
    print(len(done), round(sum(entry["total"] for entry in done), 2))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 2000))
