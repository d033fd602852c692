// An empty pybind11 module: what a user might write instead.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(pybind11_empty, m)
{
    (void)m;
}
