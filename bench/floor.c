/* The least a multi-phase extension module can be: default creation and an
 * exec slot that does nothing. The import-cost floor for the benchmark. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static int
floor_exec(PyObject *module)
{
    (void)module;
    return 0;
}

static PyMethodDef floor_methods[] = {{NULL, NULL, 0, NULL}};

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, (void *)floor_exec},
    {0, NULL},
};

static PyModuleDef floor_def = {
    PyModuleDef_HEAD_INIT, "floor", NULL, 0, floor_methods, floor_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_floor(void)
{
    return PyModuleDef_Init(&floor_def);
}
