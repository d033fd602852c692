"""Machinery that is not a test, a package per job, and what they all share (this module).

    tools.interpreters   the CPython 3.13 interpreters: a recipe each, found, built or fetched into one cache
    tools.release        the release command, the wheel builders of each platform, the ELF and Mach-O readers
    tools.lanes          the lanes' records, the suite's build driver, what is made ahead, the dist job's run
    tools.mutate         the mutation check

Each package imports only those listed above it, and this module; nothing
here imports a test framework, so that the suite (tests/), the lanes
(noxfile.py) and the command line (`python3.13 -m tools.<package>`) use it
alike.
"""
import contextlib
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sysconfig
import sys
import time
from pathlib import Path

if sys.platform == "win32":
    import msvcrt
else:
    import fcntl

ROOT = Path(__file__).resolve().parent.parent

# What the tree already knows, read from it rather than listed.
PRODUCT_SOURCES = sorted(str(p.relative_to(ROOT)) for d in ("module", "traceback") for p in (ROOT / d).glob("*.cpp"))
PRODUCT_HEADERS = sorted(str(p.relative_to(ROOT)) for d in ("module", "traceback") for p in (ROOT / d).glob("*.h"))
_IDENTITY = dict(re.findall(r'#define (PACKAGE_NAME_LITERAL|MODULE_SHORT_NAME) "(\w+)"',
                             (ROOT / "module" / "module_state.h").read_text()))
QUALIFIED_NAME = f"{_IDENTITY['PACKAGE_NAME_LITERAL']}.{_IDENTITY['MODULE_SHORT_NAME']}"
# The source path a failed import's traceback entry names: the module's own name as a path.
SOURCE_PATH = QUALIFIED_NAME.replace(".", "/") + ".cpp"


# Where pip keeps its cache when the project's tools and tests run it: below build/, never the user's own.
PIP_CACHE = ROOT / "build" / "pip-cache"


def resolve_group(groups, name, _including=()):
    """The requirements of the dependency group name of groups (pyproject.toml's `[dependency-groups]`), the
    groups it includes resolved in place, as pip resolves them; names compare as package names do."""
    normal = {re.sub(r"[-_.]+", "-", key).lower(): value for key, value in groups.items()}
    key = re.sub(r"[-_.]+", "-", name).lower()
    if key not in normal:
        raise ValueError(f"no dependency group {name!r}")
    if key in _including:
        raise ValueError(f"dependency group {name!r} includes itself")
    requirements = []
    for entry in normal[key]:
        if isinstance(entry, str):
            requirements.append(entry)
        else:
            requirements += resolve_group(groups, entry["include-group"], (*_including, key))
    return requirements


def dependency_group(name):
    """The requirements of pyproject.toml's dependency group of that name (`pip install --group NAME`). Read
    here rather than by a library: the release command needs it, and installs nothing but its own group."""
    import tomllib
    return resolve_group(tomllib.loads((ROOT / "pyproject.toml").read_text())["dependency-groups"], name)


class Unavailable(Exception):
    """What a lane needs cannot be had here; the message says why and how to get it."""


class BuildFailed(Exception):
    """A configure or build step failed; the message holds its command and output."""


# A build step that takes longer than this has hung (the slowest, an ASan build on 2 cores, takes about a minute).
BUILD_TIMEOUT = 1800


def build_root(root=ROOT):
    """The build folders of this interpreter: each interpreter (version, ABI flags, installation) gets its own."""
    where = hashlib.sha256(os.path.realpath(sys.base_prefix).encode()).hexdigest()[:6]
    version = ".".join(map(str, sys.version_info[:3]))
    # Windows has no ABI flags; its free-threaded install is another base prefix all the same.
    return Path(root) / "build" / f"py{version}{getattr(sys, 'abiflags', '')}-{where}"


def unavailable(why, skip, fail):
    """The one rule for a lane that cannot run here: skip saying why and how to get what it needs,
    except under CI, which must run every lane. skip and fail are the caller's framework's (pytest's, nox's)."""
    if os.environ.get("CI"):
        fail(f"{why} (CI must run every lane)")
    skip(why)


def find_program(name, how_to_get):
    """A program from this interpreter's environment first (pip installs there), then PATH. Raises Unavailable."""
    # which() adds the executable suffixes Windows needs (cmake.exe).
    found = shutil.which(name, path=sysconfig.get_path("scripts")) or shutil.which(name)
    if found is None:
        raise Unavailable(f"{name} is not installed: {how_to_get}")
    return found


def outside_env(**settings):
    """This process's environment without its interpreter's, pyenv's and venv's variables, plus settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PYENV", "VIRTUAL_ENV"))}
    env.update(settings)
    return env


@contextlib.contextmanager
def folder_lock(folder):
    """One maker of a folder at a time, across processes: the suite's workers (pytest -n) each ask for the
    same builds and headers, and the first makes them while the others wait, then find them made."""
    folder = Path(folder)
    try:
        folder.parent.mkdir(parents=True, exist_ok=True)
        lock = open(folder.parent / f".{folder.name}.lock", "a")
    except OSError as e:
        raise Unavailable(f"{folder.parent} cannot be written ({e.strerror})") from None
    with lock:
        lock_exclusively(lock)
        yield


def lock_exclusively(file):
    """Wait for an exclusive lock on an open file; closing the file releases it."""
    if sys.platform != "win32":
        fcntl.flock(file, fcntl.LOCK_EX)
        return
    # Windows locks a byte range (the first, of a file opened for appending: never truncated under another
    # process's lock), and its blocking call gives up after ten seconds.
    file.seek(0)
    while True:
        try:
            msvcrt.locking(file.fileno(), msvcrt.LK_NBLCK, 1)
            return
        except OSError:
            time.sleep(0.5)


class TimedOut(Exception):
    """A child process ran past its time limit; the message holds its command and the end of what it printed."""


def tail(text, limit=5000):
    text = text or ""
    return text if len(text) <= limit else "..." + text[-limit:]


def run_bounded(cmd, *, timeout, check=False, **kwargs):
    """subprocess.run with stdout and stderr captured as text and a time limit, as cibuildwheel's --timeout
    gives each build: a child that runs past it is killed with everything it started (its own process group),
    and TimedOut carries what it printed. check=True raises CalledProcessError, output attached, on failure."""
    cmd = [str(c) for c in cmd]
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    given = kwargs.pop("input", None)
    if given is None and "stdin" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    elif given is not None:
        kwargs["stdin"] = subprocess.PIPE
    with subprocess.Popen(cmd, text=True, process_group=0, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(given, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(process)
            try:
                stdout, stderr = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                stdout = stderr = "(its output could not be read: something it started holds the pipes)"
            raise TimedOut(f"{' '.join(cmd)} ran past its {timeout} s and was stopped. What it printed:\n"
                           f"{tail(stdout)}\n{tail(stderr)}") from None
        except BaseException:
            _kill_group(process)
            raise
    if check and process.returncode != 0:
        raise ChildFailed(process.returncode, cmd, stdout, stderr)
    return subprocess.CompletedProcess(cmd, process.returncode, stdout, stderr)


class ChildFailed(subprocess.CalledProcessError):
    """A child that had to succeed failed: its exit status and the end of what it printed."""

    def __str__(self):
        return f"{super().__str__()} What it printed:\n{tail(self.stdout)}\n{tail(self.stderr)}"


def _kill_group(process):
    if sys.platform == "win32":
        # No process groups to signal there: taskkill ends the child's whole tree.
        subprocess.run(["taskkill", "/F", "/T", "/PID", str(process.pid)], capture_output=True)
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
