// The traceback entry that points a failed initialisation at the module's source.
#include "traceback_entry.h"

#include "code_cache.h"

#include <frameobject.h>

// The entry's line is the code object's first line: a traceback entry and
// frame.f_lineno both read it from there when the frame has not run, so no
// private frame field is written and nothing depends on the interpreter's
// internal frame layout, which may change between patch releases.
static constexpr int ENTRY_LINE = 1;

// Adds "init quarn.vostrimel", line 1, in front of the raised exception's
// traceback. The exception being reported is kept aside while the code object
// and frame are made, so that nothing runs with it raised and it is still the
// one raised afterwards; only a failure to make the code object replaces it.
void
record_traceback_entry(const char *filename)
{
    PyThreadState *tstate = PyThreadState_GetUnchecked();
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = code_cache_lookup(ENTRY_LINE);
    PyFrameObject *frame = nullptr;

    if (code == nullptr) {
        code = PyCode_NewEmpty(filename, INIT_FUNC_NAME, ENTRY_LINE);
        if (code == nullptr) {
            goto done;
        }
        code_cache_insert(ENTRY_LINE, code);
    }
    // Failing to make the frame only means no entry: whatever it raised is
    // released when the kept exception is put back.
    frame = PyFrame_New(tstate, code, module_state.module_dict, nullptr);
    PyErr_SetRaisedException(Py_XNewRef(exc));
    // A failed PyTraceBack_Here raises its own error with ours as context;
    // ours goes back in its place, its traceback as it was.
    // GCOVR_EXCL_BR_START: exec calls this only with its failure raised
    if (frame != nullptr && exc != nullptr && PyTraceBack_Here(frame) < 0) {
        // GCOVR_EXCL_BR_STOP
        PyErr_SetRaisedException(Py_NewRef(exc));
    }

done:
    Py_XDECREF(exc);
    Py_XDECREF(code);
    Py_XDECREF(frame);
}
