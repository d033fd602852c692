// Test-only module: exposes the product's internals and an allocation-failure injector to pytest.
// The injector is hand-written: it fails chosen allocations of the interpreter's own allocator
// domains, which no allocator hook library does.
#include "../../module/module_state.h"
#include "../../traceback/code_cache.h"
#include "../../traceback/traceback_entry.h"

// --- allocation-failure injector ---------------------------------------------

// One wrapper per allocator domain: counts allocations made while armed and
// fails the chosen one if its domain is selected.
typedef struct {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx original;
} injector_domain;

typedef struct {
    bool armed;
    Py_ssize_t seen;
    Py_ssize_t fail_at;
    unsigned domain_mask;
    Py_ssize_t failed;
    injector_domain domains[3];
} injector_t;

static constinit injector_t injector = {
    false,
    0,
    -1,
    0,
    0,
    {{PYMEM_DOMAIN_RAW, {}}, {PYMEM_DOMAIN_MEM, {}}, {PYMEM_DOMAIN_OBJ, {}}},
};

// In the mask beside the domain bits: fail every allocation from fail_at on,
// as memory that stays exhausted does, not only that one.
static constexpr unsigned PERSISTENT = 8;

static bool
injector_should_fail(const injector_domain *d)
{
    Py_ssize_t index = injector.seen++;
    bool chosen = (injector.domain_mask & PERSISTENT) != 0
                      ? injector.fail_at >= 0 && index >= injector.fail_at
                      : index == injector.fail_at;
    if (chosen && (injector.domain_mask & (1U << d->domain)) != 0) {
        injector.failed++;
        return true;
    }
    return false;
}

static void *
injector_malloc(void *ctx, size_t size)
{
    injector_domain *d = static_cast<injector_domain *>(ctx);
    return injector_should_fail(d) ? nullptr : d->original.malloc(d->original.ctx, size);
}

static void *
injector_calloc(void *ctx, size_t nelem, size_t elsize)
{
    injector_domain *d = static_cast<injector_domain *>(ctx);
    return injector_should_fail(d) ? nullptr : d->original.calloc(d->original.ctx, nelem, elsize);
}

static void *
injector_realloc(void *ctx, void *ptr, size_t size)
{
    injector_domain *d = static_cast<injector_domain *>(ctx);
    return injector_should_fail(d) ? nullptr : d->original.realloc(d->original.ctx, ptr, size);
}

static void
injector_free(void *ctx, void *ptr)
{
    injector_domain *d = static_cast<injector_domain *>(ctx);
    d->original.free(d->original.ctx, ptr);
}

// Count allocations from now on; fail the one with index fail_at (-1: none)
// when its domain's bit is in mask (1 raw, 2 mem, 4 obj), and every later
// one too when PERSISTENT is in it.
static void
injector_arm(Py_ssize_t fail_at, unsigned mask)
{
    for (injector_domain &d : injector.domains) {
        PyMem_GetAllocator(d.domain, &d.original);
    }
    injector.seen = 0;
    injector.failed = 0;
    injector.fail_at = fail_at;
    injector.domain_mask = mask;
    injector.armed = true;
    for (injector_domain &d : injector.domains) {
        PyMemAllocatorEx wrapper = {
            &d, injector_malloc, injector_calloc, injector_realloc, injector_free};
        PyMem_SetAllocator(d.domain, &wrapper);
    }
}

// Blocks made while armed came from the original allocators, so they can be
// freed after this.
static void
injector_disarm(void)
{
    if (injector.armed) {
        for (injector_domain &d : injector.domains) {
            PyMem_SetAllocator(d.domain, &d.original);
        }
        injector.armed = false;
    }
}

// A fail_at argument below -1 means "run without the injector".
static constexpr Py_ssize_t NOT_ARMED = -2;

static int
maybe_arm(Py_ssize_t fail_at, unsigned mask)
{
    if (fail_at <= NOT_ARMED) {
        return 0;
    }
    if (injector.armed) {
        PyErr_SetString(PyExc_RuntimeError, "injector already armed");
        return -1;
    }
    injector_arm(fail_at, mask);
    return 0;
}

// alloc_arm(fail_at=-1, mask=7)
static PyObject *
alloc_arm(PyObject * /*module*/, PyObject *args)
{
    Py_ssize_t fail_at = -1;
    unsigned int mask = 7;
    if (!PyArg_ParseTuple(args, "|nI", &fail_at, &mask) || maybe_arm(fail_at, mask) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// alloc_disarm() -> (allocations seen, allocations failed) of the last armed window.
static PyObject *
alloc_disarm(PyObject * /*module*/, PyObject * /*unused*/)
{
    injector_disarm();
    return Py_BuildValue("nn", injector.seen, injector.failed);
}

// --- create and exec ---------------------------------------------------------

static PyObject *
t_module_create(PyObject * /*module*/, PyObject *spec)
{
    return module_create(spec, &module_def);
}

static PyObject *
t_module_exec(PyObject * /*module*/, PyObject *module)
{
    if (module_exec(module) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *
t_copy_spec_attr(PyObject * /*module*/, PyObject *args)
{
    PyObject *spec;
    PyObject *module_namespace;
    const char *from_name;
    const char *to_name;
    int allow_none;
    if (!PyArg_ParseTuple(args,
                          "OO!ssp",
                          &spec,
                          &PyDict_Type,
                          &module_namespace,
                          &from_name,
                          &to_name,
                          &allow_none)) {
        return nullptr;
    }
    if (copy_spec_attr(spec, module_namespace, from_name, to_name, allow_none) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *
t_main_interpreter_id(PyObject * /*module*/, PyObject * /*unused*/)
{
    return PyLong_FromLongLong(main_interpreter_id);
}

static PyObject *
t_warn_version_word(PyObject * /*module*/, PyObject *arg)
{
    unsigned long word = PyLong_AsUnsignedLong(arg);
    if (word == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    if (warn_version_word(word) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --- string table ------------------------------------------------------------

static PyObject *
t_build_string_table(PyObject * /*module*/, PyObject * /*unused*/)
{
    if (build_string_table() < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *
t_string_table(PyObject * /*module*/, PyObject * /*unused*/)
{
    PyObject *table = PyTuple_New(STRING_TABLE_SIZE);
    if (table == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < STRING_TABLE_SIZE; i++) {
        PyObject *text = module_state.string_table[i];
        PyTuple_SET_ITEM(table, i, Py_NewRef(text != nullptr ? text : Py_None));
    }
    return table;
}

// state() -> dict of the process-wide references (None where unset).
static PyObject *
t_state(PyObject * /*module*/, PyObject * /*unused*/)
{
    const module_state_t &s = module_state;
    return Py_BuildValue("{sOsOsOsOsOsO}",
                         "module_dict",
                         s.module_dict ? s.module_dict : Py_None,
                         "builtins_module",
                         s.builtins_module ? s.builtins_module : Py_None,
                         "support_module",
                         s.support_module ? s.support_module : Py_None,
                         "empty_tuple",
                         s.empty_tuple ? s.empty_tuple : Py_None,
                         "empty_bytes",
                         s.empty_bytes ? s.empty_bytes : Py_None,
                         "empty_str",
                         s.empty_str ? s.empty_str : Py_None);
}

// --- code-object cache and traceback entries -------------------------------

static int
parse_key(PyObject *arg, int32_t *key)
{
    long value = PyLong_AsLong(arg);
    if (value == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key out of 32-bit range");
        return -1;
    }
    *key = static_cast<int32_t>(value);
    return 0;
}

static PyObject *
t_code_cache_insert(PyObject * /*module*/, PyObject *args)
{
    PyObject *key_obj;
    PyObject *code;
    int32_t key;
    Py_ssize_t fail_at = NOT_ARMED;
    unsigned int mask = 7;
    if (!PyArg_ParseTuple(args, "OO!|nI", &key_obj, &PyCode_Type, &code, &fail_at, &mask) ||
        parse_key(key_obj, &key) < 0 || maybe_arm(fail_at, mask) < 0) {
        return nullptr;
    }
    code_cache_insert(key, reinterpret_cast<PyCodeObject *>(code));
    if (fail_at > NOT_ARMED) {
        injector_disarm();
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *
t_code_cache_lookup(PyObject * /*module*/, PyObject *key_obj)
{
    int32_t key;
    if (parse_key(key_obj, &key) < 0) {
        return nullptr;
    }
    PyObject *code = reinterpret_cast<PyObject *>(code_cache_lookup(key));
    if (PyErr_Occurred()) {
        Py_XDECREF(code);
        return nullptr;
    }
    return code != nullptr ? code : Py_NewRef(Py_None);
}

// code_cache_lookup_with_stale_tail(key, code): looks key up while the
// unused entry just past the last one holds (code, key), as memory the array
// grew into may hold anything; the entry is cleared again afterwards.
static PyObject *
t_code_cache_lookup_with_stale_tail(PyObject * /*module*/, PyObject *args)
{
    PyObject *key_obj;
    PyObject *code;
    int32_t key;
    code_cache_t *cache = &module_state.code_cache;
    if (!PyArg_ParseTuple(args, "OO!", &key_obj, &PyCode_Type, &code) ||
        parse_key(key_obj, &key) < 0) {
        return nullptr;
    }
    if (cache->entries == nullptr || cache->count == cache->capacity) {
        PyErr_SetString(PyExc_ValueError, "the cache needs an unused entry");
        return nullptr;
    }
    code_cache_entry *tail = &cache->entries[cache->count];
    *tail = {reinterpret_cast<PyCodeObject *>(code), key};
    PyObject *found = reinterpret_cast<PyObject *>(code_cache_lookup(key));
    *tail = {nullptr, 0};
    return found != nullptr ? found : Py_NewRef(Py_None);
}

// code_cache_bisect(keys, key) over a scratch array holding the given keys.
static PyObject *
t_code_cache_bisect(PyObject * /*module*/, PyObject *args)
{
    PyObject *keys;
    PyObject *key_obj;
    int32_t key;
    code_cache_entry *entries = nullptr;
    PyObject *result = nullptr;
    if (!PyArg_ParseTuple(args, "O!O", &PyTuple_Type, &keys, &key_obj) ||
        parse_key(key_obj, &key) < 0) {
        return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(keys);
    if (count < 1 || count > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "bisect needs at least one key");
        return nullptr;
    }
    entries = PyMem_New(code_cache_entry, count);
    if (entries == nullptr) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < count; i++) {
        entries[i].code = nullptr;
        if (parse_key(PyTuple_GET_ITEM(keys, i), &entries[i].key) < 0) {
            goto done;
        }
    }
    result = PyLong_FromLong(code_cache_bisect(entries, static_cast<int32_t>(count), key));
done:
    PyMem_Free(entries);
    return result;
}

// code_cache_fill(first, n, code): inserts keys first .. first + n - 1, in C,
// for growth far beyond what Python-level inserts could reach in time.
static PyObject *
t_code_cache_fill(PyObject * /*module*/, PyObject *args)
{
    int first;
    int n;
    PyObject *code;
    if (!PyArg_ParseTuple(args, "iiO!", &first, &n, &PyCode_Type, &code)) {
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        code_cache_insert(first + i, reinterpret_cast<PyCodeObject *>(code));
    }
    Py_RETURN_NONE;
}

// code_cache_state_counts() -> (count, capacity), without listing the keys.
static PyObject *
t_code_cache_state_counts(PyObject * /*module*/, PyObject * /*unused*/)
{
    return Py_BuildValue("ii", module_state.code_cache.count, module_state.code_cache.capacity);
}

// code_cache_state() -> (count, capacity, keys, entries allocated)
static PyObject *
t_code_cache_state(PyObject * /*module*/, PyObject * /*unused*/)
{
    const code_cache_t &cache = module_state.code_cache;
    PyObject *keys = PyList_New(cache.count);
    if (keys == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < cache.count; i++) {
        PyObject *key = PyLong_FromLong(cache.entries[i].key);
        if (key == nullptr) {
            Py_DECREF(keys);
            return nullptr;
        }
        PyList_SET_ITEM(keys, i, key);
    }
    return Py_BuildValue(
        "iiNO", cache.count, cache.capacity, keys, cache.entries != nullptr ? Py_True : Py_False);
}

// record_traceback_entry(exc, namespace, fail_at=None, mask=7): raise exc,
// record the entry over namespace as the module's dict (with the injector
// armed only around that call), and return with what ends up raised.
static PyObject *
t_record_traceback_entry(PyObject * /*module*/, PyObject *args)
{
    PyObject *exc;
    PyObject *module_namespace;
    Py_ssize_t fail_at = NOT_ARMED;
    unsigned int mask = 7;
    if (!PyArg_ParseTuple(args,
                          "O!O!|nI",
                          PyExc_BaseException,
                          &exc,
                          &PyDict_Type,
                          &module_namespace,
                          &fail_at,
                          &mask)) {
        return nullptr;
    }
    Py_XSETREF(module_state.module_dict, Py_NewRef(module_namespace));
    if (maybe_arm(fail_at, mask) < 0) {
        return nullptr;
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    record_traceback_entry(SOURCE_PATH);
    if (fail_at > NOT_ARMED) {
        injector_disarm();
    }
    return nullptr;
}

// --- a key that collides in C ------------------------------------------------

// Collide(text): hashes like text and raises LookupError when compared, so
// the dict step that stores text fails. Being C, it fails cleanly under any
// allocation failure, where a Python __eq__ could meet the interpreter's own
// faults.
typedef struct {
    PyObject_HEAD Py_hash_t hash;
} collide_object;

static PyObject *
collide_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *text;
    if (!PyArg_ParseTuple(args, "U", &text) ||
        (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        return nullptr;
    }
    Py_hash_t hash = PyObject_Hash(text);
    if (hash == -1) {
        return nullptr;
    }
    auto *self = reinterpret_cast<collide_object *>(type->tp_alloc(type, 0));
    if (self != nullptr) {
        self->hash = hash;
    }
    return reinterpret_cast<PyObject *>(self);
}

static Py_hash_t
collide_hash(PyObject *self)
{
    return reinterpret_cast<collide_object *>(self)->hash;
}

static PyObject *
collide_richcompare(PyObject * /*self*/, PyObject * /*other*/, int /*op*/)
{
    PyErr_SetString(PyExc_LookupError, "planted collision");
    return nullptr;
}

static void
collide_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

static PyType_Slot collide_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(collide_new)},
    {Py_tp_hash, reinterpret_cast<void *>(collide_hash)},
    {Py_tp_richcompare, reinterpret_cast<void *>(collide_richcompare)},
    {Py_tp_dealloc, reinterpret_cast<void *>(collide_dealloc)},
    {0, nullptr},
};

static PyType_Spec collide_spec = {
    "_quarn_testing.Collide",
    sizeof(collide_object),
    0,
    Py_TPFLAGS_DEFAULT,
    collide_slots,
};

static int
testing_exec(PyObject *module)
{
    PyObject *type = PyType_FromModuleAndSpec(module, &collide_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    int result = PyModule_AddObjectRef(module, "Collide", type);
    Py_DECREF(type);
    return result;
}

// The exception-chain functions on exception objects, each argument checked
// to be one (the functions read every context as an exception's record).
static int
both_exceptions(PyObject *args, PyObject **first, PyObject **second)
{
    return PyArg_ParseTuple(args,
                            "O!O!",
                            reinterpret_cast<PyTypeObject *>(PyExc_BaseException),
                            first,
                            reinterpret_cast<PyTypeObject *>(PyExc_BaseException),
                            second);
}

// chain_holds(head, exc) -> bool
static PyObject *
t_chain_holds(PyObject * /*module*/, PyObject *args)
{
    PyObject *head;
    PyObject *exc;
    if (!both_exceptions(args, &head, &exc)) {
        return nullptr;
    }
    return PyBool_FromLong(chain_holds(head, exc));
}

// chain_walk_steps() -> the steps the chain walks took since the last call
static PyObject *
t_chain_walk_steps(PyObject * /*module*/, PyObject * /*unused*/)
{
    unsigned long steps = chain_walk_steps;
    chain_walk_steps = 0;
    return PyLong_FromUnsignedLong(steps);
}

// chain_last(head) -> the last exception of head's chain, a loop in it cut
static PyObject *
t_chain_last(PyObject * /*module*/, PyObject *head)
{
    if (!PyExceptionInstance_Check(head)) {
        PyErr_SetString(PyExc_TypeError, "an exception is needed");
        return nullptr;
    }
    return Py_NewRef(chain_last(head));
}

// chain_append(head, exc): exc put at the end of head's chain
static PyObject *
t_chain_append(PyObject * /*module*/, PyObject *args)
{
    PyObject *head;
    PyObject *exc;
    if (!both_exceptions(args, &head, &exc)) {
        return nullptr;
    }
    chain_append(head, Py_NewRef(exc));
    Py_RETURN_NONE;
}

// chain_set_context(exc, context): context made exc's context, as Python chains
static PyObject *
t_chain_set_context(PyObject * /*module*/, PyObject *args)
{
    PyObject *exc;
    PyObject *context;
    if (!both_exceptions(args, &exc, &context)) {
        return nullptr;
    }
    chain_set_context(exc, context);
    Py_RETURN_NONE;
}

static PyMethodDef testing_methods[] = {
    {"alloc_arm", alloc_arm, METH_VARARGS, nullptr},
    {"alloc_disarm", alloc_disarm, METH_NOARGS, nullptr},
    {"module_create", t_module_create, METH_O, nullptr},
    {"module_exec", t_module_exec, METH_O, nullptr},
    {"copy_spec_attr", t_copy_spec_attr, METH_VARARGS, nullptr},
    {"main_interpreter_id", t_main_interpreter_id, METH_NOARGS, nullptr},
    {"warn_version_word", t_warn_version_word, METH_O, nullptr},
    {"build_string_table", t_build_string_table, METH_NOARGS, nullptr},
    {"string_table", t_string_table, METH_NOARGS, nullptr},
    {"state", t_state, METH_NOARGS, nullptr},
    {"code_cache_insert", t_code_cache_insert, METH_VARARGS, nullptr},
    {"code_cache_lookup", t_code_cache_lookup, METH_O, nullptr},
    {"code_cache_lookup_with_stale_tail",
     t_code_cache_lookup_with_stale_tail,
     METH_VARARGS,
     nullptr},
    {"code_cache_bisect", t_code_cache_bisect, METH_VARARGS, nullptr},
    {"code_cache_state", t_code_cache_state, METH_NOARGS, nullptr},
    {"code_cache_fill", t_code_cache_fill, METH_VARARGS, nullptr},
    {"code_cache_state_counts", t_code_cache_state_counts, METH_NOARGS, nullptr},
    {"record_traceback_entry", t_record_traceback_entry, METH_VARARGS, nullptr},
    {"chain_holds", t_chain_holds, METH_VARARGS, nullptr},
    {"chain_walk_steps", t_chain_walk_steps, METH_NOARGS, nullptr},
    {"chain_last", t_chain_last, METH_O, nullptr},
    {"chain_append", t_chain_append, METH_VARARGS, nullptr},
    {"chain_set_context", t_chain_set_context, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Stateless, so legacy subinterpreters may import it to call the create slot there.
static PyModuleDef_Slot testing_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(testing_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
    {0, nullptr},
};

static PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT,
    "_quarn_testing",
    nullptr,
    0,
    testing_methods,
    testing_slots,
    nullptr,
    nullptr,
    nullptr,
};

// The name is the module's, leading underscore and all.
PyMODINIT_FUNC
PyInit__quarn_testing(void)  // NOLINT(bugprone-reserved-identifier)
{
    // This copy of the product's definition is an object as the interpreter
    // makes the product's before its create slot runs: create marks the
    // runtime under it.
    (void)PyModuleDef_Init(&module_def);
    return PyModuleDef_Init(&testing_def);
}
