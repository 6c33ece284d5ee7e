from django.urls import path

from . import views

urlpatterns = [
    path("products/", views.product_list),
    path("orders/", views.create_order),
    path("orders/<int:pk>/", views.order_detail),
]
