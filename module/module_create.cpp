// The create slot: one interpreter, the executed module reused, a fresh module from the spec.
#include "module_state.h"

typedef struct {
    const char *from_name;
    const char *to_name;
    int allow_none;
} spec_attr;

// Copied in this order. A None search-locations list means "not a package",
// so it is skipped rather than stored as __path__.
static const spec_attr SPEC_ATTRS[] = {
    {"loader", "__loader__", 1},
    {"origin", "__file__", 1},
    {"parent", "__package__", 1},
    {"submodule_search_locations", "__path__", 0},
};

// The state is process-wide, so the first interpreter that gets this far owns
// the module; every other one is refused. The create slot always runs with a
// thread state, whose interpreter is its one public member.
int
guard_single_interpreter(void)
{
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetUnchecked()->interp);
    // GCOVR_EXCL_START: a live interpreter always has an ID
    if (id == -1) {
        return -1;
    }
    // GCOVR_EXCL_STOP
    int64_t bound = -1;
    if (bind_interpreter(id, &bound) < 0) {
        return -1;
    }
    if (bound != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return -1;
    }
    return 0;
}

// A missing attribute (any AttributeError, which the optional read clears)
// leaves the key unset; every other failure of the read is the caller's.
int
copy_spec_attr(PyObject *spec, PyObject *module_namespace, const char *from_name,
               const char *to_name, int allow_none)
{
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, from_name, &value);
    if (found <= 0) {
        return found;
    }
    int result = 0;
    if (allow_none != 0 || value != Py_None) {
        result = PyDict_SetItemString(module_namespace, to_name, value);
    }
    Py_DECREF(value);
    return result;
}

PyObject *
module_create(PyObject *spec, PyModuleDef *definition)
{
    (void)definition;
    PyObject *name = nullptr;
    PyObject *module = nullptr;
    PyObject *module_namespace = nullptr;
    bool busy = false;

    // The interpreter check comes first, so another interpreter never sees
    // this interpreter's module object.
    if (guard_single_interpreter() < 0) {
        return nullptr;
    }
    module = module_object_ref(&busy);
    if (module != nullptr) {
        return module;
    }
    // Another thread's exec is completing the module. A module of this
    // thread's own would be refused by exec, and once the import system has
    // put it in sys.modules it hands that refused module to every thread
    // waiting on the import's lock: refused here, it is never made.
    if (busy) {
        PyErr_SetString(PyExc_RuntimeError, REINIT_MESSAGE);
        return nullptr;
    }
    name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) {
        return nullptr;
    }
    module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    module_namespace = PyModule_GetDict(module);
    // GCOVR_EXCL_START: a new module always has its namespace dict
    if (module_namespace == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP
    for (const spec_attr &attr : SPEC_ATTRS) {
        if (copy_spec_attr(spec, module_namespace, attr.from_name, attr.to_name, attr.allow_none) <
            0) {
            goto error;
        }
    }
    return module;

error:
    Py_DECREF(module);
    return nullptr;
}
