// A failed exec's clean-up: each binding of the unfinished module that the import system keeps.
#include "module_state.h"

// Passes over the tables at most: code that a removal runs may bind the
// module again each time, and must not keep the clean-up going for ever.
static constexpr int UNBIND_PASSES = 8;
// Bindings met in one pass at most, over every dict it walks, beyond those
// that stood when the clean-up began (which all go, however many): code that
// each removal runs may bind the module anew behind a walk's position (or add
// a package holding it), for ever.
static constexpr int UNBIND_PASS_LIMIT = 16;

static constexpr char STILL_BOUND_MESSAGE[] =
    "the failed module " QUALIFIED_NAME_LITERAL " is still bound after its clean-up";

// What one pass over the tables met.
typedef struct {
    PyObject *exc;        // the import's exception, never null: every failing step raises one
    PyObject *failures;   // this pass's removal failures, one chain, or null
    PyObject *interrupt;  // raised by a removal and not an Exception: it ends the clean-up
    Py_ssize_t bound;     // bindings of the module met in this pass
    Py_ssize_t limit;     // bindings a pass may meet
} unbind_pass;

// The namespace dict of a module, as a new reference, or null when the
// collector has cleared it (a module kept alive past its namespace's end):
// such a module holds no binding. Read from the slot every module object
// has, as PyModule_GetDict does, which asserts there is a dict.
static PyObject *
module_namespace(PyObject *module)
{
    return Py_XNewRef(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(module) +
                                                     PyModule_Type.tp_dictoffset));
}

// The next entry of dict from *pos on whose key is a str of text, as new
// references to its key and value, or null. The text is compared in place:
// no key string is made and no code runs, so nothing here needs memory. A
// dict can hold several such keys (str subclasses with a hash or __eq__ of
// their own); the dict's own lookup of the text finds one of them.
static PyObject *
dict_next_entry(PyObject *dict, Py_ssize_t *pos, const char *text, PyObject **value)
{
    PyObject *found = nullptr;
    PyObject *key;
    PyObject *item;

    *value = nullptr;
    Py_BEGIN_CRITICAL_SECTION(dict);
    while (PyDict_Next(dict, pos, &key, &item)) {
        if (PyUnicode_Check(key) && PyUnicode_EqualToUTF8(key, text)) {
            found = Py_NewRef(key);
            *value = Py_NewRef(item);
            break;
        }
    }
    Py_END_CRITICAL_SECTION();
    return found;
}

// The namespace of the module (or, with want_module off, the dict) in dict
// under text, as a new reference, or null. An exact str key is what the
// import system wrote; one of a str subclass counts only when there is none.
static PyObject *
dict_value(PyObject *dict, const char *text, bool want_module)
{
    Py_ssize_t pos = 0;
    PyObject *first = nullptr;
    PyObject *value;
    PyObject *key;

    while ((key = dict_next_entry(dict, &pos, text, &value)) != nullptr) {
        bool exact = PyUnicode_CheckExact(key);
        Py_DECREF(key);
        PyObject *found = want_module ? (PyModule_Check(value) ? module_namespace(value) : nullptr)
                                      : (PyDict_Check(value) ? Py_NewRef(value) : nullptr);
        Py_DECREF(value);
        if (found != nullptr) {
            if (exact) {
                Py_XDECREF(first);
                return found;
            }
            if (first == nullptr) {
                first = found;
                continue;
            }
            Py_DECREF(found);
        }
    }
    return first;
}

// The dict under "modules" in the namespace of the sys module that holder
// holds under "sys", as a new reference, or null.
static PyObject *
modules_of(PyObject *holder)
{
    PyObject *sys_namespace = dict_value(holder, "sys", true);
    if (sys_namespace == nullptr) {
        return nullptr;
    }
    PyObject *table = dict_value(sys_namespace, "modules", false);
    Py_DECREF(sys_namespace);
    return table;
}

// The table `sys.modules` names, as a new reference, or null when it is not
// a dict: through the sys module in the interpreter's table, or, when that
// gives no table, through the sys module the import system itself uses, the
// one its bootstrap module `_frozen_importlib` holds. Each step walks a dict
// and takes its references under the dict's lock, so no key string is made,
// no code runs, and no other thread rebinding sys.modules (without the GIL)
// can release what is taken.
static PyObject *
named_table(PyObject *modules)
{
    PyObject *table = modules_of(modules);
    if (table != nullptr) {
        return table;
    }
    PyObject *bootstrap = dict_value(modules, "_frozen_importlib", true);
    if (bootstrap == nullptr) {
        return nullptr;
    }
    table = modules_of(bootstrap);
    Py_DECREF(bootstrap);
    return table;
}

// Adds the raised exception, a failed removal, to the pass's failures; one
// that is not an Exception (KeyboardInterrupt, SystemExit) ends the clean-up
// instead, as it would end Python code.
static void
note_failure(unbind_pass *pass)
{
    PyObject *failure = PyErr_GetRaisedException();
    if (!PyObject_TypeCheck(failure, reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
        pass->interrupt = failure;
        return;
    }
    // What the import's exception already carries is reported already.
    if (chain_holds(pass->exc, failure)) {
        Py_DECREF(failure);
        return;
    }
    chain_cut_at(failure, pass->exc);
    if (pass->failures == nullptr) {
        pass->failures = failure;
        return;
    }
    chain_append(pass->failures, failure);
}

// Counts, and with remove set deletes, every entry of dict under a str key
// of text whose value is module. Each key is the dict's own, so a deletion
// needs no memory, but it can run code: the key's own __hash__, the __eq__
// of a key of the same hash ahead in the probe order (which may raise),
// finalizers of what goes. That code can change the dict; the pass goes on
// from where it was, and the next pass finds what it skipped or what the
// walk's limit left.
static void
unbind_in(PyObject *dict, const char *text, PyObject *module, unbind_pass *pass, bool remove)
{
    Py_ssize_t pos = 0;
    PyObject *value;
    PyObject *key;

    while (pass->interrupt == nullptr && pass->bound < pass->limit &&
           (key = dict_next_entry(dict, &pos, text, &value)) != nullptr) {
        if (value == module) {
            pass->bound++;
            if (remove && PyDict_DelItem(dict, key) < 0) {
                note_failure(pass);
            }
        }
        Py_DECREF(key);
        Py_DECREF(value);
    }
}

// The module table's binding under the qualified name, and the package
// attribute in each package module that table holds under the package's name.
static void
unbind_from(PyObject *modules, PyObject *module, unbind_pass *pass, bool remove)
{
    Py_ssize_t pos = 0;
    PyObject *package;
    PyObject *key;

    unbind_in(modules, QUALIFIED_NAME, module, pass, remove);
    while (pass->interrupt == nullptr && pass->bound < pass->limit &&
           (key = dict_next_entry(modules, &pos, PACKAGE_NAME, &package)) != nullptr) {
        PyObject *package_namespace = PyModule_Check(package) ? module_namespace(package) : nullptr;
        if (package_namespace != nullptr) {
            unbind_in(package_namespace, SHORT_NAME, module, pass, remove);
            Py_DECREF(package_namespace);
        }
        Py_DECREF(key);
        Py_DECREF(package);
    }
}

// One pass over the interpreter's table and, after `sys.modules = {...}`,
// the one the import system uses now; both are found anew each pass, as
// code a removal runs may rebind either.
static void
unbind_everywhere(PyObject *module, unbind_pass *pass, bool remove)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *named = named_table(modules);

    pass->bound = 0;
    unbind_from(modules, module, pass, remove);
    if (named != nullptr && named != modules) {
        unbind_from(named, module, pass, remove);
    }
    Py_XDECREF(named);
}

// Removes every binding of the failed module that the import system keeps:
// sys.modules["quarn.vostrimel"] and the package's "vostrimel" attribute,
// whoever stored them. An import that ran inside this exec (a warning hook, a
// module subclass's __setattr__) was handed the unfinished module, as circular
// imports are, and bound it in both places. Bindings of other objects stay.
// A first pass only counts the bindings there are, running no code; passes
// then repeat until one meets no binding, so a dict that code changed under
// a pass is walked again, each meeting as many as were counted and
// UNBIND_PASS_LIMIT more. The last pass's removal failures go at the end of
// the raised exception's context chain; a binding that stays with none of
// them to say why gets an error of its own there. Nothing allocates but that
// error, as memory may be exhausted.
void
unregister_module(PyObject *module)
{
    unbind_pass pass = {PyErr_GetRaisedException(), nullptr, nullptr, 0, PY_SSIZE_T_MAX};

    unbind_everywhere(module, &pass, false);
    // No more bindings than objects can be counted, so this never overflows.
    pass.limit = pass.bound + UNBIND_PASS_LIMIT;
    for (int i = 0; pass.bound > 0; i++) {
        // Past the last pass only counting is left: it removes nothing, so
        // what it finds stays bound.
        bool remove = i < UNBIND_PASSES;
        if (remove) {
            // An earlier pass's failures were retried by this one.
            Py_CLEAR(pass.failures);
        }
        unbind_everywhere(module, &pass, remove);
        if (pass.interrupt != nullptr || !remove) {
            break;
        }
    }
    if (pass.interrupt == nullptr && pass.bound > 0 && pass.failures == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, STILL_BOUND_MESSAGE);
        note_failure(&pass);
    }
    if (pass.failures != nullptr) {
        chain_append(pass.exc, pass.failures);
    }
    if (pass.interrupt == nullptr || pass.interrupt == pass.exc) {
        Py_XDECREF(pass.interrupt);
        PyErr_SetRaisedException(pass.exc);
        return;
    }
    chain_set_context(pass.interrupt, pass.exc);
    Py_DECREF(pass.exc);
    PyErr_SetRaisedException(pass.interrupt);
}
