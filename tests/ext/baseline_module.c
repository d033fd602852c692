/* Test-only baseline: a multi-phase module whose create slot, like the
 * product's, refuses every interpreter but the main one and hands back the
 * one module it executed, and whose exec keeps it. What the interpreter
 * itself loses per import shows here. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *kept_module = NULL;

static PyObject *
baseline_create(PyObject *spec, PyModuleDef *def)
{
    (void)def;
    PyObject *name;
    PyObject *module;

    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError, "refused");
        return NULL;
    }
    if (kept_module != NULL) {
        return Py_NewRef(kept_module);
    }
    name = PyObject_GetAttrString(spec, "name");
    if (name == NULL) {
        return NULL;
    }
    module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

static int
baseline_exec(PyObject *module)
{
    if (kept_module == NULL) {
        kept_module = Py_NewRef(module);
    }
    return 0;
}

static PyMethodDef baseline_methods[] = {{NULL, NULL, 0, NULL}};

static PyModuleDef_Slot baseline_slots[] = {
    {Py_mod_create, (void *)baseline_create},
    {Py_mod_exec, (void *)baseline_exec},
    {0, NULL},
};

static PyModuleDef baseline_def = {
    PyModuleDef_HEAD_INIT, "_quarn_baseline", NULL, 0, baseline_methods, baseline_slots,
    NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__quarn_baseline(void)
{
    return PyModuleDef_Init(&baseline_def);
}
