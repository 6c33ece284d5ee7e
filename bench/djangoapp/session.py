"""Set-up (outside the timed part) and one timed session of requests."""

import json
import os


def setup():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "djangoapp.settings")
    import django
    from django.core.management import call_command

    django.setup()
    call_command("migrate", verbosity=0, run_syncdb=True)
    from djangoapp.models import Product

    Product.objects.bulk_create(
        [Product(sku=f"SKU{i:03d}", name=f"Item {i} {'blue' if i % 3 else 'red'}", price_cents=100 + i) for i in range(40)]
    )
    from django.test import Client

    return Client()


def run(client, rounds):
    statuses = []
    for i in range(rounds):
        statuses.append(client.get("/products/", {"q": "red" if i % 2 else ""}).status_code)
        body = {"customer": f"c{i}", "lines": [{"sku": f"SKU{(i + k) % 40:03d}", "quantity": k + 1} for k in range(3)]}
        response = client.post("/orders/", json.dumps(body), content_type="application/json")
        statuses.append(response.status_code)
        statuses.append(client.get(f"/orders/{response.json()['order']}/").status_code)
        bad = {"customer": "x", "lines": [{"sku": "SKU001", "quantity": 0}]}
        statuses.append(client.post("/orders/", json.dumps(bad), content_type="application/json").status_code)
    return statuses
