// Identity constants, process-wide records and the functions the import protocol shares.
#ifndef VOSTRIMEL_MODULE_STATE_H
#define VOSTRIMEL_MODULE_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>

// The module is built for exactly one interpreter version; the version check
// and the warning text rely on it.
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 13,
              "quarn.vostrimel is built for CPython 3.13 only");

// The module's identity, every name and text built from the package's and
// the module's short name, so none can drift from another. The literals let
// fixed texts be joined at compile time.
#define PACKAGE_NAME_LITERAL "quarn"
#define MODULE_SHORT_NAME "vostrimel"
#define QUALIFIED_NAME_LITERAL PACKAGE_NAME_LITERAL "." MODULE_SHORT_NAME
inline constexpr char SHORT_NAME[] = MODULE_SHORT_NAME;
inline constexpr char QUALIFIED_NAME[] = QUALIFIED_NAME_LITERAL;
// The package that holds the module, as its SHORT_NAME attribute.
inline constexpr char PACKAGE_NAME[] = PACKAGE_NAME_LITERAL;
inline constexpr char INIT_FUNC_NAME[] = "init " QUALIFIED_NAME_LITERAL;
inline constexpr char SOURCE_PATH[] = PACKAGE_NAME_LITERAL "/" MODULE_SHORT_NAME ".cpp";

// Refusing a second module object, in exec, and in create while another
// thread's exec is completing one.
inline constexpr char REINIT_MESSAGE[] =
    "Module '" MODULE_SHORT_NAME "' has already been imported. Re-initialisation is not supported.";

// Dotless, project-prefixed name of the runtime-support module kept in
// sys.modules; no standard or third-party module uses this prefix.
inline constexpr char SUPPORT_MODULE_NAME[] = "_quarn_vostrimel_support";

inline constexpr int STRING_TABLE_SIZE = 8;
// Index of "__test__" in the constant string table.
inline constexpr int STRING_TEST = 7;

typedef struct {
    PyCodeObject *code;  // strong reference
    int32_t key;
} code_cache_entry;

typedef struct {
    int32_t count;
    int32_t capacity;
    code_cache_entry *entries;  // PyMem block; null until the first insert
} code_cache_t;

// Every reference the module keeps for the process lives here.
typedef struct {
    PyObject *module_dict;
    PyObject *builtins_module;
    PyObject *support_module;
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *empty_str;
    PyObject *string_table[STRING_TABLE_SIZE];
    code_cache_t code_cache;
} module_state_t;

extern PyModuleDef module_def;
extern int64_t main_interpreter_id;
extern PyObject *module_object;
extern module_state_t module_state;

// Access to main_interpreter_id and module_object (module_state.cpp). On the
// free-threaded build they are shared by threads that run create and exec in
// parallel; these are the only places that read or write them.
int bind_interpreter(int64_t id, int64_t *bound);
PyObject *module_object_ref(bool *busy);
int module_object_take(PyObject *module);
void module_object_complete(void);
PyObject *module_object_give_up(void);

// Results of module_object_take.
inline constexpr int MODULE_TAKEN = 0;
inline constexpr int MODULE_ALREADY_TAKEN = 1;
inline constexpr int MODULE_OTHER_TAKEN = -1;

// Creation (module_create.cpp).
PyObject *module_create(PyObject *spec, PyModuleDef *definition);
int guard_single_interpreter(void);
int copy_spec_attr(PyObject *spec, PyObject *module_namespace, const char *from_name,
                   const char *to_name, int allow_none);

// Execution (module_exec.cpp).
int module_exec(PyObject *module);
int warn_version_mismatch(void);
int warn_version_word(unsigned long version_word);

// Removing a failed module's bindings (module_unregister.cpp).
void unregister_module(PyObject *module);

// Exception chains (exception_chain.cpp).
int chain_holds(PyObject *head, PyObject *member);
PyObject *chain_last(PyObject *head);
void chain_cut_at(PyObject *exc, PyObject *head);
void chain_append(PyObject *head, PyObject *exc);
void chain_set_context(PyObject *exc, PyObject *context);
#ifdef VOSTRIMEL_COUNT_WALK_STEPS
// Steps the walks have taken (the test-only build's copy alone counts them).
extern unsigned long chain_walk_steps;
#endif

// Constant strings (string_table.cpp).
int build_string_table(void);

#endif
