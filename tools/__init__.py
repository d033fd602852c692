"""Machinery that is not a test: interpreters, toolchains, the build driver and the mutation check.

Every module here raises plain exceptions and imports no test framework, so
that the suite (tests/), the lanes (noxfile.py) and the command line
(`python3.13 -m tools.<module>`) use it alike.
"""
import contextlib
import fcntl
import os
import re
import shutil
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What the tree already knows, read from it rather than listed.
PRODUCT_SOURCES = sorted(str(p.relative_to(ROOT)) for d in ("module", "traceback") for p in (ROOT / d).glob("*.cpp"))
PRODUCT_HEADERS = sorted(str(p.relative_to(ROOT)) for d in ("module", "traceback") for p in (ROOT / d).glob("*.h"))
_IDENTITY = dict(re.findall(r'#define (PACKAGE_NAME_LITERAL|MODULE_SHORT_NAME) "(\w+)"',
                             (ROOT / "module" / "module_state.h").read_text()))
QUALIFIED_NAME = f"{_IDENTITY['PACKAGE_NAME_LITERAL']}.{_IDENTITY['MODULE_SHORT_NAME']}"
# The source path a failed import's traceback entry names: the module's own name as a path.
SOURCE_PATH = QUALIFIED_NAME.replace(".", "/") + ".cpp"


class Unavailable(Exception):
    """What a lane needs cannot be had here; the message says why and how to get it."""


def unavailable(why, skip, fail):
    """The one rule for a lane that cannot run here: skip saying why and how to get what it needs,
    except under CI, which must run every lane. skip and fail are the caller's framework's (pytest's, nox's)."""
    if os.environ.get("CI"):
        fail(f"{why} (CI must run every lane)")
    skip(why)


def find_program(name, how_to_get):
    """A program from this interpreter's environment first (pip installs there), then PATH. Raises Unavailable."""
    local = Path(sysconfig.get_path("scripts")) / name
    found = str(local) if local.exists() else shutil.which(name)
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
        lock = open(folder.parent / f".{folder.name}.lock", "w")
    except OSError as e:
        raise Unavailable(f"{folder.parent} cannot be written ({e.strerror})") from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
