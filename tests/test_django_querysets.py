"""Recording a program that uses Django never runs a database query of its own: an unevaluated query
set is written as its model, not as its repr (which would query). A program without Django never
gets it imported."""

import json
import pathlib

import msgpack
import pytest

from conftest import run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent

SHOP = """
from django.http import JsonResponse
from django.urls import path

from djangoapp.models import Product


def cheapest(products):
    first = products.order_by("price_cents").first()
    return first.sku


def cheapest_view(request):
    products = Product.objects.filter(price_cents__gt=110)
    return JsonResponse({"sku": cheapest(products)})


urlpatterns = [path("cheapest/", cheapest_view)]
"""


@pytest.mark.parametrize("serializer_first", [False, True], ids=["django loaded first", "serializer loaded first"])
def test_a_recorded_view_holding_a_query_set_costs_no_query(tmp_path, serializer_first):
    # The cost (1-7 s) is Django's start-up in a fresh process, one for each import order.
    (tmp_path / "shop.py").write_text(SHOP)
    db_path = tmp_path / "tarn.sqlite"
    out = run_python(
        f"""
        import json, sys
        sys.path[:0] = [{str(tmp_path)!r}, {str(ROOT / "bench")!r}]
        if {serializer_first}:
            import tarn.serialize
        from djangoapp import session
        client = session.setup()
        import tarn.serialize, tarn.db
        from django.db import connection
        from django.db.models.query import QuerySet
        from django.test.utils import CaptureQueriesContext, override_settings
        from tarn import monitoring

        def queries():
            with CaptureQueriesContext(connection) as ctx, override_settings(ROOT_URLCONF="shop"):
                assert client.get("/cheapest/").json() == {{"sku": "SKU011"}}
            return len(ctx.captured_queries)

        plain = queries()
        with monitoring.recording({str(db_path)!r}) as monitor:
            recorded = [queries() for _ in range(3)]
        print(json.dumps({{"plain": plain, "recorded": recorded, "trace_id": monitor.trace_id,
                          "class": tarn.serialize._get_queryset_class() is QuerySet}}))
        """
    )
    result = json.loads(out.stdout.splitlines()[-1])
    assert result["plain"] == 1 and result["recorded"] == [1, 1, 1]
    assert result["class"] is True

    import tarn.db
    from tarn.container import read_container

    frames = [msgpack.unpackb(f, strict_map_key=False)
              for fs in read_container(tarn.db.load_trace(db_path, result["trace_id"])).thread_frames().values() for f in fs]
    held = [f["locals"]["products"] for f in frames if "products" in (f["locals"] or {})]
    # Per request: the view's return, and the call and return of the function it hands the set to.
    assert len(held) == 9
    assert set(held) == {msgpack.ExtType(0, b"Unevaluated queryset for: <class 'djangoapp.models.Product'>")}


def test_a_program_without_django_never_imports_it(db_path):
    out = run_python(
        f"""
        import datetime, decimal, sys
        import tarn.serialize
        from tarn import monitoring

        class Thing:
            pass

        def keep(*values):
            return values

        with monitoring.recording({db_path!r}):
            keep(Thing(), datetime.date(2020, 1, 1), decimal.Decimal("1.5"), {{1, 2}}, object())
        print(sorted(m for m in sys.modules if m.split(".")[0] == "django"))
        print(tarn.serialize._QuerySet_checked, tarn.serialize._QuerySet, tarn.serialize._get_queryset_class())
        """
    )
    assert out.stdout.splitlines()[-2:] == ["[]", "True None None"]
