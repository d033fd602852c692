"""The records of the CPython 3.13 interpreters, and where each one's entry and its pieces lie in the cache."""
import dataclasses
import json
import os
from pathlib import Path

from tools.interpreters.cache import cache_root

HOST = os.uname().machine


@dataclasses.dataclass(frozen=True)
class Recipe:
    """One CPython 3.13, and how it is had."""
    name: str
    made: str = "built"                 # "built" from the tarball, "debian" (arm64 packages), "windows" (download)
    options: tuple = ()                 # configure options of its own
    arch: str = HOST
    libc: str = "gnu"                   # "gnu" or "musl"
    in_place: bool = False              # run from its build tree, linked statically: nothing installs it
    trimmed: bool = False               # only what the snippets import, optimised less (tools.interpreters.build)
    build_python: str | None = None     # the recipe whose interpreter a cross build runs for what it cannot run
    path_name: str | None = None        # what a contributor's own build of it is called on PATH

    @property
    def free_threaded(self):
        return "--disable-gil" in self.options

    @property
    def debug(self):
        return "--with-pydebug" in self.options

    @property
    def abiflags(self):
        return "t" if self.free_threaded else "d" if self.debug else ""

    @property
    def cross(self):
        return self.arch != HOST

    @property
    def own_build_allowed(self):
        """Whether a contributor's own build may stand in for it: the flavours of this machine's glibc."""
        return self.made == "built" and not self.cross and self.libc == "gnu"

    @property
    def env_var(self):
        return f"QUARN_PYTHON_{self.name.upper().replace('-', '_')}"

    @property
    def ext_suffix(self):
        """What its interpreter must report as EXT_SUFFIX: its ABI, architecture and libc."""
        if self.made == "windows":
            return ".cp313-win_amd64.pyd"
        return f".cpython-313{self.abiflags}-{self.arch}-linux-{self.libc}.so"

    @property
    def soabi(self):
        return self.ext_suffix.removeprefix(".").rsplit(".", 1)[0]


# The free-threaded arm64 interpreters' atomics inline: GCC's outline ones are a call and a CPU-feature check
# each, and under qemu-user they made the free-threaded racing snippets take four times as long (87 s against
# 22 s for one test on 2 cores).
INLINE_ATOMICS = "CFLAGS=-mno-outline-atomics"
RECIPES = {recipe.name: recipe for recipe in [
    Recipe("release"),
    Recipe("debug", options=("--with-pydebug",), path_name="python3.13d"),
    Recipe("freethreaded", options=("--disable-gil",), path_name="python3.13t"),
    # It runs only the racing snippets, and ThreadSanitizer's own advice is -O1.
    Recipe("tsan", options=("--disable-gil", "--with-thread-sanitizer"), in_place=True, trimmed=True),
    Recipe("musl", libc="musl", trimmed=True),
    Recipe("musl-freethreaded", options=("--disable-gil",), libc="musl", trimmed=True),
    Recipe("musl-aarch64", arch="aarch64", libc="musl", trimmed=True, build_python="release"),
    Recipe("musl-aarch64-freethreaded", options=("--disable-gil", INLINE_ATOMICS), arch="aarch64", libc="musl",
           trimmed=True, build_python="release"),
    # Debian's arm64 archive has no free-threaded CPython (no python3.13-nogil in any suite).
    Recipe("aarch64-freethreaded", options=("--disable-gil", INLINE_ATOMICS), arch="aarch64",
           trimmed=True, build_python="freethreaded"),
    # Debian's own arm64 CPython: the fastest aarch64 interpreter to be had (seconds, against minutes).
    Recipe("aarch64", made="debian", arch="aarch64"),
    Recipe("windows", made="windows", arch="AMD64"),
]}


def recipe(name):
    """The recipe of that name. Raises KeyError, listing the names."""
    if name not in RECIPES:
        raise KeyError(f"no interpreter {name!r}; they are {', '.join(RECIPES)}")
    return RECIPES[name]


def entry(name):
    """The recipe's folder in the cache: its own name, so no entry can be found as another's."""
    return cache_root() / "cpython" / name


def executable(name, folder=None):
    """Where the recipe's interpreter lies in its entry (or in folder)."""
    r, folder = recipe(name), Path(folder or entry(name))
    if r.made == "windows":
        return folder / "python.exe"
    if r.made == "debian":
        return folder / "usr" / "bin" / "python3.13"
    return folder / "python" if r.in_place else folder / "bin" / f"python3.13{r.abiflags}"


def headers(name):
    """The include folder that builds for the recipe's interpreter compile against (its own pyconfig.h)."""
    r, folder = recipe(name), entry(name)
    if r.made == "windows":
        return folder / "include"
    if r.made == "debian":
        # Debian splits the architecture's pyconfig.h out: the two are joined when it is unpacked.
        return folder / "quarn-include"
    return folder / "include" / f"python3.13{r.abiflags}"


def libpython(name):
    """The recipe's libpython: where an extension's undefined names are found at load."""
    return entry(name) / "lib" / f"libpython3.13{recipe(name).abiflags}.so"


def mark_complete(folder, version, recipe_made_as):
    """Written last: folder holds a whole entry of version, made as recipe_made_as says."""
    (Path(folder) / ".complete").write_text(json.dumps({"version": version, "recipe": list(recipe_made_as)}) + "\n")


def complete_as(folder, recipe_made_as):
    """Whether folder holds a whole entry made as recipe_made_as says: one made otherwise (by an earlier tree of
    the project's, whose builds left other modules out, say) is not the one asked for, and is made again."""
    try:
        return json.loads((Path(folder) / ".complete").read_text())["recipe"] == list(recipe_made_as)
    except (OSError, ValueError, TypeError, KeyError):
        return False
