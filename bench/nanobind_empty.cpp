// An empty nanobind module: what a user might write instead.
#include <nanobind/nanobind.h>

NB_MODULE(nanobind_empty, m)
{
    (void)m;
}
