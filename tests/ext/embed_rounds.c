/* Test-only embedding application: initialise, run a round's code, finalize, again. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

/* embed_rounds ROUNDS CODE: runs CODE in ROUNDS successive runtimes of this
 * process, with ROUND (1, 2, ...) set in __main__; exits non-zero when a
 * round raises or a finalization fails. */
int
main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    for (int round = 1; round <= rounds; round++) {
        char prelude[32];
        Py_Initialize();
        snprintf(prelude, sizeof(prelude), "ROUND = %d\n", round);
        if (PyRun_SimpleString(prelude) != 0 || PyRun_SimpleString(argv[2]) != 0) {
            fprintf(stderr, "round %d raised\n", round);
            return 1;
        }
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: finalization failed\n", round);
            return 1;
        }
    }
    return 0;
}
