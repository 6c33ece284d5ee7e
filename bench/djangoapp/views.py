import json

from django.http import HttpResponseBadRequest, JsonResponse
from django.views.decorators.csrf import csrf_exempt

from .models import Order, OrderLine, Product


def product_list(request):
    products = Product.objects.order_by("sku")
    term = request.GET.get("q")
    if term:
        products = products.filter(name__icontains=term)
    return JsonResponse({"products": [p.as_dict() for p in products]})


def parse_lines(payload):
    lines = []
    for entry in payload.get("lines", []):
        quantity = int(entry["quantity"])
        if quantity <= 0:
            raise ValueError(f"bad quantity for {entry['sku']}")
        lines.append((entry["sku"], quantity))
    return lines


@csrf_exempt
def create_order(request):
    try:
        payload = json.loads(request.body)
        lines = parse_lines(payload)
    except (ValueError, KeyError) as error:
        return HttpResponseBadRequest(str(error))
    order = Order.objects.create(customer=payload["customer"])
    products = {p.sku: p for p in Product.objects.filter(sku__in=[sku for sku, _ in lines])}
    OrderLine.objects.bulk_create(
        [OrderLine(order=order, product=products[sku], quantity=quantity) for sku, quantity in lines]
    )
    return JsonResponse({"order": order.pk, "total": order.total_cents() / 100}, status=201)


def order_detail(request, pk):
    order = Order.objects.get(pk=pk)
    lines = [
        {"sku": line.product.sku, "quantity": line.quantity, "subtotal": line.subtotal_cents() / 100}
        for line in order.lines.select_related("product")
    ]
    return JsonResponse({"customer": order.customer, "lines": lines, "total": order.total_cents() / 100})
