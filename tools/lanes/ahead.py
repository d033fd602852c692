"""What the lanes still to run will need from the interpreter cache, made ahead of them on the cores they leave idle.

    python3.13 -m tools.lanes.ahead LANE...

makes, lane by lane in the order given, what each lane's record marks as made
ahead (its interpreter flavour, and its steps with ahead set: other CPythons,
platforms' interpreters), at the lowest priority, so that it runs while the
lanes wait on configure's one core, a download or a child process. Each item
is made by the function the lane itself calls, under the cache's lock: a lane
that needs it finds it there, or waits for it, or makes it itself if making it
failed here. A failure is logged and the next item made; what a lane then
makes itself it reports as it always does. noxfile.py starts it when more
than one lane is to run, and it ends when nox does.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from tools import ROOT, lanes

# prctl's request that the kernel signal this process when the one that started it ends.
PR_SET_PDEATHSIG = 1


def end_with_parent():
    """SIGTERM when the process that started this one ends (Linux), and SIGTERM as SystemExit, so that a build
    under way is stopped and its temporary folder in the cache removed."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if sys.platform == "linux":
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(args, log_file):
    """python ARGS (for noxfile.py, this module's main) in the background, its output to log_file; returns the
    process. A process group of its own, so that its builds end with it; not a session of its own, as the
    scheduler shares the cores between sessions (autogroups) whatever their priorities, and a build in one
    would take half of them from the lanes. The log's folder is made if need be (a fresh clone has no build/)."""
    Path(log_file).parent.mkdir(parents=True, exist_ok=True)
    with open(log_file, "w") as log:
        return subprocess.Popen([sys.executable, *args], cwd=ROOT, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, process_group=0)


def make(names, log=print):
    """Each of the named lanes' ahead items in turn; returns (lane, item, error or None) for each item."""
    made = []
    for name in names:
        for what, get in lanes.lane(name).made_ahead():
            started = time.monotonic()
            try:
                get()
                error = None
            except Exception as e:  # the lane makes it itself, and says why it could not
                error = f"{type(e).__name__}: {e}"
            log(f"{name}: {what}: {error or 'made'} ({time.monotonic() - started:.0f} s)", flush=True)
            made.append((name, what, error))
    return made


def lowest_priority():
    """Only cores nothing else wants: SCHED_IDLE where there is one (Linux), else the lowest nice; children
    inherit it."""
    if hasattr(os, "SCHED_IDLE"):
        os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    else:
        os.nice(19)


if __name__ == "__main__":
    end_with_parent()
    lowest_priority()
    try:
        make(sys.argv[1:])
    finally:
        # What a stopped build left running (configure, make) ends too: in the group start() made for this
        # process, never in a group it shares with others (a shell's pipeline).
        if os.getpgid(0) == os.getpid():
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            os.killpg(0, signal.SIGTERM)
