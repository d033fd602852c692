// The module definition, its slots and the library's only export.
#include "module_state.h"

// The namespace defines nothing: the list holds only its terminator.
static PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

// No multiple-interpreters slot: the interpreter's default applies and the
// create slot enforces the one-interpreter rule itself. The free-threaded
// build would otherwise turn the GIL on for the whole process to load the
// module; its process state is made safe without the GIL instead.
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Writable: PyModuleDef_Init fills in the head on first use.
constinit PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = SHORT_NAME,
    .m_doc = nullptr,
    // No per-module state: everything the module keeps is process-wide.
    .m_size = 0,
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// Multi-phase initialisation: hand the definition over, create nothing here.
PyMODINIT_FUNC
PyInit_vostrimel(void)
{
    return PyModuleDef_Init(&module_def);
}
