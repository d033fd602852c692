/* Test-only embedding application: initialise, run a round's code, finalize, again. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void
nothing_at_exit(void)
{
}

/* embed_rounds ROUNDS CODE [full-atexit]: runs CODE in ROUNDS successive
 * runtimes of this process, with ROUND (1, 2, ...) set in __main__; exits
 * non-zero when a round raises or a finalization fails. With full-atexit,
 * each runtime's Py_AtExit table is filled first, as an application that
 * registers its own functions can. */
int
main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "full-atexit") == 0)) {
        fprintf(stderr, "usage: %s ROUNDS CODE [full-atexit]\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    for (int round = 1; round <= rounds; round++) {
        char prelude[32];
        Py_Initialize();
        if (argc == 4) {
            int registered = 0;
            while (Py_AtExit(nothing_at_exit) == 0) {
                registered++;
            }
            if (registered == 0) {
                fprintf(stderr, "round %d: the at-exit table was full already\n", round);
                return 1;
            }
        }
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
