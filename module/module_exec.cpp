// The exec slot: take the module once per process, fill the process state, complete it.
#include "module_state.h"

#include "../traceback/traceback_entry.h"

// The build version in the layout of Py_Version: major in bits 24-31, minor in 16-23.
static constexpr unsigned long BUILD_VERSION_WORD =
    (static_cast<unsigned long>(PY_MAJOR_VERSION) << 24) |
    (static_cast<unsigned long>(PY_MINOR_VERSION) << 16);
static_assert(BUILD_VERSION_WORD == 0x030D0000UL);

// Only major and minor matter to the ABI; micro, release level and serial
// never warn.
int
warn_version_word(unsigned long version_word)
{
    if ((version_word & 0xFFFF0000UL) == BUILD_VERSION_WORD) {
        return 0;
    }
    // No category: a RuntimeWarning.
    return PyErr_WarnFormat(
        nullptr,
        1,
        "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
        PY_MAJOR_VERSION,
        PY_MINOR_VERSION,
        QUALIFIED_NAME,
        "does not match",
        static_cast<int>(version_word >> 24),
        static_cast<int>((version_word >> 16) & 0xFF));
}

int
warn_version_mismatch(void)
{
    return warn_version_word(Py_Version);
}

// The interpreter's module table entry for builtins, as the user left it: an
// entry that is missing or None fails the import, as `import builtins` would
// be blocked by None, rather than inventing an empty "builtins" module.
static PyObject *
builtins_from(PyObject *modules)
{
    PyObject *builtins_module = nullptr;
    int found = PyDict_GetItemStringRef(modules, "builtins", &builtins_module);
    if (found < 0) {
        return nullptr;
    }
    if (found == 0 || builtins_module == Py_None) {
        Py_XDECREF(builtins_module);
        PyErr_SetString(PyExc_ImportError,
                        found == 0 ? "import of " QUALIFIED_NAME_LITERAL
                                     " halted; builtins is missing from sys.modules"
                                   : "import of builtins halted; None in sys.modules");
        return nullptr;
    }
    return builtins_module;
}

int
module_exec(PyObject *module)
{
    bool strings_ready = false;
    PyObject *module_dict;
    PyObject *modules;
    PyObject *builtins_module;
    PyObject *support_module;
    PyObject *entry = nullptr;
    PyObject *test_dict;
    PyObject *given_up;
    int found;
    int result;

    // A re-import hands back the executed module; any other module object
    // would mean a second, divergent set of process state.
    switch (module_object_take(module)) {
    case MODULE_ALREADY_TAKEN:
        return 0;
    case MODULE_OTHER_TAKEN:
        PyErr_SetString(PyExc_RuntimeError, REINIT_MESSAGE);
        return -1;
    default:
        break;
    }

    // A retried exec replaces what an earlier, failed one stored: the process
    // keeps one set of references, not one per attempt.
    module_dict = PyModule_GetDict(module);
    // GCOVR_EXCL_START: create hands exec a module, which always has its namespace dict
    if (module_dict == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP
    Py_XSETREF(module_state.module_dict, Py_NewRef(module_dict));

    modules = PyImport_GetModuleDict();
    // GCOVR_EXCL_START: PyImport_GetModuleDict aborts the process rather than return null
    if (modules == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP
    builtins_module = builtins_from(modules);
    if (builtins_module == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.builtins_module, builtins_module);

    support_module = PyImport_AddModuleRef(SUPPORT_MODULE_NAME);
    if (support_module == nullptr) {
        goto error;
    }
    Py_XSETREF(module_state.support_module, support_module);

    // The module itself, not its dict, so that it reads like a Python module's.
    if (PyObject_SetAttrString(module, "__builtins__", module_state.builtins_module) < 0) {
        goto error;
    }
    if (warn_version_mismatch() < 0) {
        goto error;
    }

    Py_XSETREF(module_state.empty_tuple, PyTuple_New(0));
    // GCOVR_EXCL_START: the empty tuple is an immortal singleton, handed out without allocating
    if (module_state.empty_tuple == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP
    Py_XSETREF(module_state.empty_bytes, PyBytes_FromStringAndSize("", 0));
    // GCOVR_EXCL_START: the empty bytes is an immortal singleton, handed out without allocating
    if (module_state.empty_bytes == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP
    Py_XSETREF(module_state.empty_str, PyUnicode_FromStringAndSize("", 0));
    // GCOVR_EXCL_START: the empty str is an immortal singleton, handed out without allocating
    if (module_state.empty_str == nullptr) {
        goto error;
    }
    // GCOVR_EXCL_STOP

    if (build_string_table() < 0) {
        goto error;
    }
    strings_ready = true;

    // The import system has usually registered the module already; a manual
    // load under another name has not. An existing entry is never replaced.
    found = PyDict_GetItemStringRef(modules, QUALIFIED_NAME, &entry);
    Py_XDECREF(entry);
    if (found < 0) {
        goto error;
    }
    if (found == 0 && PyDict_SetItemString(modules, QUALIFIED_NAME, module) < 0) {
        goto error;
    }

    test_dict = PyDict_New();
    if (test_dict == nullptr) {
        goto error;
    }
    result =
        PyDict_SetItem(module_state.module_dict, module_state.string_table[STRING_TEST], test_dict);
    Py_DECREF(test_dict);
    if (result < 0) {
        goto error;
    }
    module_object_complete();
    return 0;

error:
    // GCOVR_EXCL_BR_START: module_dict is stored before any call that can fail
    if (module_state.module_dict != nullptr && strings_ready) {
        // GCOVR_EXCL_BR_STOP
        record_traceback_entry(SOURCE_PATH);
    }
    // Given up before the clean-up, which can run code (finalizers, __eq__,
    // another thread): an import made meanwhile starts over with a module of
    // its own, and keeps it if that exec succeeds. Until here no other exec
    // could take the process state this one was using.
    given_up = module_object_give_up();
    unregister_module(module);
    Py_XDECREF(given_up);
    return -1;
}
