// The process-wide variables, constant-initialised so nothing runs at load time.
#include "module_state.h"

// -1: no interpreter has loaded the module yet.
constinit int64_t main_interpreter_id = -1;
constinit PyObject *module_object = nullptr;
constinit module_state_t module_state = {};
