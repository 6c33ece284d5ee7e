from django.db import models


class Product(models.Model):
    sku = models.CharField(max_length=32, unique=True)
    name = models.CharField(max_length=200)
    price_cents = models.IntegerField()

    def as_dict(self):
        return {"sku": self.sku, "name": self.name, "price": self.price_cents / 100}


class Order(models.Model):
    customer = models.CharField(max_length=100)
    created = models.DateTimeField(auto_now_add=True)

    def total_cents(self):
        return sum(line.subtotal_cents() for line in self.lines.select_related("product"))


class OrderLine(models.Model):
    order = models.ForeignKey(Order, related_name="lines", on_delete=models.CASCADE)
    product = models.ForeignKey(Product, on_delete=models.PROTECT)
    quantity = models.IntegerField()

    def subtotal_cents(self):
        return self.quantity * self.product.price_cents
