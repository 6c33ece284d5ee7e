// Test surface for objects under construction.
#include <Python.h>

int add_construction_testing(PyObject*) { return 0; }
