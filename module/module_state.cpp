// The process-wide variables, constant-initialised so nothing runs at load time,
// and the only functions that read or write the interpreter binding and the module object.
#include "module_state.h"

// -1: no interpreter has loaded the module yet.
constinit int64_t main_interpreter_id = -1;
constinit PyObject *module_object = nullptr;
constinit module_state_t module_state = {};
// The thread whose exec is completing module_object, or null once it is
// complete. Only that thread is handed the unfinished module (a circular
// import inside its exec); create refuses any other thread meanwhile.
static constinit PyThreadState *module_object_executor = nullptr;

#ifdef Py_GIL_DISABLED
// Without the GIL, create and exec run in parallel. Reading module_object and
// taking a reference to it must be one step with respect to a failing exec
// giving it up, or a create slot could take a reference on a freed module.
// The lock is held only around pointer and reference-count operations, never
// while Python code can run, so a re-entrant import cannot deadlock on it.
static constinit PyMutex module_object_lock = {};

static void
lock_module_object(void)
{
    PyMutex_Lock(&module_object_lock);
}

static void
unlock_module_object(void)
{
    PyMutex_Unlock(&module_object_lock);
}
#else
// With the GIL, every entry point already runs under it.
static void
lock_module_object(void)
{
}

static void
unlock_module_object(void)
{
}
#endif

// An embedding application may finalize the runtime and start a new one in
// the same process, which must get a whole new module, as a new process
// would. The runtime that binds the process marks its main interpreter's
// dict (which dies with the runtime) under the module definition, an
// immortal object of this library: no allocation for the key, and no code
// runs when the dict compares it. A create that finds the mark missing while
// the process is bound is the first of a new runtime: the state left is the
// finalized runtime's, and is forgotten, never used. An at-exit function
// could tell it no better: its table is full once an application has
// registered 32, and then it fails silently.
//
// Every runtime's forgotten references are kept in a record of its own, so
// memory checkers see what each runtime held as still reachable, never as
// lost; whether a leftover pointer elsewhere happened to reach it would
// otherwise decide. The records are static: nothing is allocated for them.
// Past the last one, each further runtime's state overwrites it, only dropped.
static constexpr int RETIRED_STATES = 32;
typedef struct {
    PyObject *module_object;
    module_state_t module_state;
} retired_state_t;
// Not static: nothing reads it, and a static would let the compiler drop the
// stores that keep those blocks reachable.
extern retired_state_t retired_states[RETIRED_STATES];
constinit retired_state_t retired_states[RETIRED_STATES] = {};
static constinit int retired_count = 0;

// Moves size bytes from state to kept, leaving zeros behind, byte by byte:
// for a struct copy and clear GCC calls libc's memcpy and memset on some
// targets (aarch64 at -Os), a library to need and symbols to bind for a few
// stores. (Loops are never turned into those calls: CMakeLists.txt.)
static void
move_out(unsigned char *kept, unsigned char *state, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        kept[i] = state[i];
        state[i] = 0;
    }
}

// Nothing is released: the references belonged to the finalized runtime.
static void
forget_process_state(void)
{
    retired_state_t *retired = &retired_states[retired_count];
    if (retired_count < RETIRED_STATES - 1) {
        retired_count++;
    }
    retired->module_object = module_object;
    move_out(reinterpret_cast<unsigned char *>(&retired->module_state),
             reinterpret_cast<unsigned char *>(&module_state),
             sizeof(module_state));
    module_object = nullptr;
    module_object_executor = nullptr;
}

// The first create of each runtime binds the process to its interpreter:
// *bound gets the ID of the interpreter the process is bound to. Returns -1
// with an exception raised when the runtime cannot be marked; nothing is
// bound then.
int
bind_interpreter(int64_t id, int64_t *bound)
{
    // Made on first use; a failure to make it raises nothing.
    PyObject *marks = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (marks == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    // Marking and binding are one step: a thread of the new runtime never
    // reads the finalized runtime's state between another's mark and its
    // binding. Marking runs no code, so the lock is never held across any.
    lock_module_object();
    int marked =
        PyDict_SetDefaultRef(marks, reinterpret_cast<PyObject *>(&module_def), Py_None, nullptr);
    if (marked == 0) {
        if (main_interpreter_id != -1) {
            forget_process_state();
        }
        main_interpreter_id = id;
    }
    *bound = main_interpreter_id;
    unlock_module_object();
    return marked < 0 ? -1 : 0;
}

// A new reference to the executed module, or to the one this thread's exec
// is completing; null when there is none, or, with *busy set, while another
// thread's exec is completing one and may still fail.
PyObject *
module_object_ref(bool *busy)
{
    PyThreadState *tstate = PyThreadState_GetUnchecked();
    PyObject *module = nullptr;
    lock_module_object();
    *busy = module_object_executor != nullptr && module_object_executor != tstate;
    if (!*busy) {
        module = Py_XNewRef(module_object);
    }
    unlock_module_object();
    return module;
}

// Takes module into module_object, for this thread to complete, unless a
// module is there already.
int
module_object_take(PyObject *module)
{
    PyThreadState *tstate = PyThreadState_GetUnchecked();
    int result = MODULE_TAKEN;
    lock_module_object();
    if (module_object == nullptr) {
        module_object = Py_NewRef(module);
        module_object_executor = tstate;
    }
    else {
        result = module_object == module ? MODULE_ALREADY_TAKEN : MODULE_OTHER_TAKEN;
    }
    unlock_module_object();
    return result;
}

// The taken module is whole: every thread may be handed it from now on.
void
module_object_complete(void)
{
    lock_module_object();
    module_object_executor = nullptr;
    unlock_module_object();
}

// Empties module_object and hands its reference to the caller, who releases
// it outside the lock: releasing can run arbitrary code.
PyObject *
module_object_give_up(void)
{
    lock_module_object();
    PyObject *module = module_object;
    module_object = nullptr;
    module_object_executor = nullptr;
    unlock_module_object();
    return module;
}
