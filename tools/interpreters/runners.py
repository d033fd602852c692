"""How another platform's interpreter is run here: qemu-user for aarch64, and wine for Windows, with the one
wineserver a lane keeps and the Windows CPython's own pip.
"""
import contextlib
import fcntl
import os
import shutil
import subprocess
from pathlib import Path

from tools import BuildFailed, TimedOut, Unavailable, run_bounded
from tools.interpreters.cache import cache_root
from tools.interpreters.recipes import executable, recipe

QEMU = ("qemu-aarch64-static", "qemu-aarch64")
WINE = ("/usr/lib/wine/wine64", "wine64")   # Debian installs the 64-bit loader off PATH


def qemu():
    """qemu-user for aarch64 programs. Raises Unavailable."""
    found = next(filter(None, map(shutil.which, QEMU)), None)
    if found is None:
        raise Unavailable("qemu-user is not installed: apt-get install qemu-user-static")
    return found


# The arm64 glibc the cross compiler links against, which qemu-user then runs a glibc arm64 build on.
AARCH64_LIBC = Path("/usr/aarch64-linux-gnu")


def runtime_root(recipe):
    """The folder qemu-user takes the target's loader and libc from (-L)."""
    return cache_root() / "musl-aarch64-sysroot" if recipe.libc == "musl" else AARCH64_LIBC


def command(name, python=None, preloading=False):
    """How the recipe's interpreter (python, by default its entry's) is started here: itself, under qemu-user
    for another architecture, or under wine. With preloading, Debian's arm64 interpreter is started from
    libpython3.13.so, where a preload can replace the interpreter's version word. Raises Unavailable."""
    r = recipe(name)
    python = Path(python or executable(name))
    if r.made == "windows":
        return [wine(), str(python)]
    if not r.cross:
        return [str(python)]
    if r.made == "debian":
        root = python.parent.parent.parent
        return [qemu(), "-L", str(root), str(python.with_name("python3.13-shared") if preloading else python)]
    return [qemu(), "-L", str(runtime_root(r)), str(python)]


# What an interpreter reports of itself, to be held against its recipe: a wrong one is never used.
PROBE = ("import sys, sysconfig; t = sysconfig.get_config_var('CONFIG_ARGS') or ''; "
         "print(sys.version_info[:2] == (3, 13), hasattr(sys, 'gettotalrefcount'), "
         "bool(sysconfig.get_config_var('Py_GIL_DISABLED')), 'thread-sanitizer' in t, "
         "sysconfig.get_config_var('EXT_SUFFIX'))")


def expected_report(name):
    r = recipe(name)
    return ["True", str(r.debug), str(r.free_threaded), str("--with-thread-sanitizer" in r.options), r.ext_suffix]


def is_recipe(name, python):
    """Whether python, started as the recipe's are, is that recipe's interpreter."""
    try:
        done = run_bounded([*command(name, python), "-S", "-c", PROBE], timeout=300)
    except (OSError, TimedOut, Unavailable):
        return False
    return done.returncode == 0 and done.stdout.split() == expected_report(name)


def wine():
    """wine's 64-bit loader. Raises Unavailable."""
    found = next((w for w in WINE if shutil.which(w)), None)
    if found is None:
        raise Unavailable("wine is not installed: apt-get install wine64")
    return shutil.which(found)


def wine_prefix_path():
    """The wine prefix the Windows lane runs in, in the interpreter cache beside the Windows CPython. Naming it
    makes nothing: the lanes' snippet settings, which every suite reads, name it."""
    return cache_root() / "wine-prefix"


def wine_prefix():
    """The wine prefix, made if need be, for what runs wine: filled on first use by wine itself. The folder is
    made here: wineserver refuses a prefix that does not exist, and the lane would then run without it."""
    prefix = wine_prefix_path()
    prefix.mkdir(parents=True, exist_ok=True)
    return prefix


def wine_env():
    """What a program run under wine needs in its environment: the lane's prefix, and wine's own chatter off."""
    return {"WINEPREFIX": str(wine_prefix_path()), "WINEDEBUG": "-all"}


def wine_path(path):
    """A path of this machine as a program under wine names it: on the drive that maps the root."""
    return "Z:" + str(path).replace("/", "\\")


def wineserver():
    return Path(wine()).with_name("wineserver")


# The Windows CPython's own pip (WinPython installs it beside the standard library), as `python.exe -m pip` runs
# it, but for one module: pip asks the platform module for the Windows version, which asks WMI through a function
# wine 8 lacks (propsys.VariantToString), and the process aborts; without _wmi it reads sys.getwindowsversion().
WINDOWS_PIP = ("import runpy, sys; sys.modules['_wmi'] = None; sys.argv[0] = 'pip'; "
               "runpy.run_module('pip', run_name='__main__', alter_sys=True)")


def windows_pip(python, *args, timeout=600):
    """pip of the Windows CPython python (its python.exe) under wine with args (paths named as wine_path names
    them); the finished process, its output captured. Raises Unavailable."""
    wine_prefix()
    return run_bounded([wine(), python, "-c", WINDOWS_PIP, *args,
                        "--disable-pip-version-check", "--no-cache-dir"], timeout=timeout,
                       env={**os.environ, **wine_env()})


def windows_install(python, wheel, target):
    """wheel installed into the folder target by the pip of the Windows CPython python under wine, nothing else
    fetched or installed; returns target. Raises Unavailable, or BuildFailed with what pip printed."""
    shutil.rmtree(target, ignore_errors=True)
    done = windows_pip(python, "install", "--no-index", "--no-deps", "--target", wine_path(target), wine_path(wheel))
    if done.returncode != 0:
        raise BuildFailed(f"pip under wine did not install {Path(wheel).name}:\n{done.stdout}\n{done.stderr}")
    return Path(target)


@contextlib.contextmanager
def wineserver_kept_alive():
    """One wineserver for the whole lane: without it every process starts its own (2.5 s against 0.1 s)."""
    server = wineserver()
    # Runs in other clones share the prefix, and so its server: each keeper holds a shared lock on the prefix
    # while it needs the server, and only the last one out stops it. Stopped under another run, that run's
    # programs exit 1 (or 0) having printed nothing.
    with open(wine_prefix() / "quarn-keepers.lock", "a") as keepers:
        fcntl.flock(keepers, fcntl.LOCK_SH)
        yield from server_kept(server, keepers)


def server_kept(server, keepers):
    """The server started if need be and kept until the keeper leaves; stopped then if no other keeper holds
    keepers, the open lock file this one holds shared."""
    env = {**os.environ, **wine_env()}
    # Detached and silent: the server forks off and outlives this call until it is told to stop. Its starter
    # exits 0 once it runs, 2 when one already runs for the prefix; anything else leaves every program to
    # start a short-lived server of its own, and one that connects as such a server exits is cut off.
    quiet = {"env": env, "stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    started = subprocess.run([server, "-p"], start_new_session=True, timeout=60, **quiet).returncode
    if started not in (0, 2):
        raise RuntimeError(f"{server} -p exited {started} for the prefix {env['WINEPREFIX']}")
    # The first program of a prefix starts wine's services, which live as long
    # as the server and keep the handles they were given: started here, they
    # hold none of a test's pipes, whose reader would wait for them.
    subprocess.run([wine(), "wineboot"], timeout=300, **quiet)
    try:
        yield
    finally:
        try:
            fcntl.flock(keepers, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pass    # another keeper still needs the server
        else:
            subprocess.run([server, "-k"], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
