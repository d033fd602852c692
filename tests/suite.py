"""How this run of the suite builds the product and runs its snippets: the lane's record, read from tools.lanes.

The module can be set up once per process, so nearly every test runs its
snippet in a new interpreter. QUARN_LANE, which each lane's nox session sets,
names the lane (plain when unset); its record (tools/lanes/__init__.py) says how: its
build flavour (the plain build; an ASan+UBSan, a --coverage, a cross build
for arm64 or for Windows), how its snippets start (this interpreter; Debian's
arm64 CPython under qemu-user; a Windows CPython under wine) and what their
environment gets (development mode; the ASan runtime preloaded), and which
interpreter flavour pytest must run on (the debug lane's on the debug
CPython, and so on).

Snippets run with -S: no site-packages and no .pth import hooks, so an
installed or editable copy of the package is never what they import; only
the build's own folder is on their path.
"""
import dataclasses
import functools
import json
import sys
import textwrap
from pathlib import Path

import pytest

from tools import ROOT, Unavailable, find_program, lanes, outside_env, run_bounded, unavailable
from tools.lanes.build import clean_copy, lay_out, preload_env

try:
    LANE = lanes.current()
except lanes.UnknownLane as e:
    raise SystemExit(str(e)) from None
BUILD = LANE.build
SNIPPETS = LANE.snippets
EXT_SUFFIX = BUILD.suffix()
# The plain build, its snippets started as pytest's interpreter with nothing added: the plain lane's setup,
# which the lanes that run the suite on another interpreter (release, debug, freethreaded) or on another
# library (packager) share, and what the checks of the build's own allocations and files need.
PLAIN_SETUP = BUILD is lanes.PLAIN and SNIPPETS is lanes.NATIVE
# Of the interpreter the lane's builds are for, which the snippets run on: not always pytest's own.
FREE_THREADED = "313t" in BUILD.suffix()
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Options every snippet interpreter gets: see the module docstring.
SNIPPET_FLAGS = ("-S",)
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")
# A program under wine whose wineserver goes away under it exits 1 having printed nothing, which a snippet
# failing on its own does not (its traceback goes to stderr): such a run is made once more, and the repeat counts.
RETRY_SILENT_EXIT = SNIPPETS.silent_exit_retried


def obtain(get, *args, **kwargs):
    """get(*args, **kwargs), or, when what it gets cannot be had here, the lane's skip (a failure under CI)."""
    try:
        return get(*args, **kwargs)
    except Unavailable as e:
        unavailable(str(e), pytest.skip, pytest.fail)


def require(program, package):
    """A program from Debian's package; a test that needs a missing one skips saying so, or fails under CI."""
    return obtain(find_program, program, f"apt-get install {package}")


def mutated_sources(tmp_path, source_file, old, new):
    """A copy of the project with one exact piece of one source file replaced."""
    source = clean_copy(tmp_path / "src")
    path = source / source_file
    text = path.read_text()
    assert text.count(old) == 1, f"{old!r} is not in {source_file} exactly once"
    path.write_text(text.replace(old, new))
    return source


@dataclasses.dataclass
class Build:
    dir: Path
    site: Path          # goes on PYTHONPATH: quarn/ with the product, and the test-only modules
    product: Path
    baseline: Path
    version312: Path    # preload library that makes extensions read a 3.12 version word
    env: dict           # what a snippet's environment needs for this lane
    preloads: list      # libraries the lane preloads (in env already)

    def preload(self, *libraries):
        """The lane's environment with libraries preloaded after the lane's own."""
        if SNIPPETS.no_preload:
            pytest.skip(SNIPPETS.no_preload)
        return preload_env([*self.preloads, *libraries], self.env)


def snippet_settings(lane=LANE):
    """(what every snippet's environment gets, the libraries preloaded in it) on the lane: its record's alone."""
    preloads = obtain(lane.snippets.preloads)
    return {**(preload_env(preloads) if preloads else {}), **obtain(lane.snippets.env)}, preloads


@functools.cache
def snippet_command(preloading=False):
    """How a snippet's interpreter is started: this one, or the lane's launcher (the arm64 one under qemu-user,
    the Windows one under wine); preloading, for a snippet whose environment preloads a library."""
    if preloading and SNIPPETS.preloading:
        return obtain(SNIPPETS.preloading)
    return obtain(SNIPPETS.launcher) if SNIPPETS.launcher else [sys.executable]


def cross_build_options():
    """cmake_build's compiler and definitions for the lane's target, when it is not this machine."""
    return obtain(BUILD.cross) if BUILD.cross else {}


def laid_out_build(flavour=BUILD, product=None):
    """A build of the product and the test-only modules (the lane's own by default), laid out for import, with
    the lane's snippet settings; product, when given, is a library built elsewhere laid out in its place."""
    build_dir = obtain(flavour.make)
    site, product = lay_out(build_dir, flavour.suffix(), product=product)
    env, preloads = snippet_settings()
    return Build(dir=build_dir, site=site, product=product,
                 baseline=site / "quarn" / f"_quarn_baseline{flavour.suffix()}",
                 version312=build_dir / "libpy_version_312.so", env=env, preloads=preloads)


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str

    def ok(self):
        """Assert a clean exit and return the JSON the snippet printed last."""
        assert self.returncode == 0, f"exit {self.returncode}\n{self.stdout}\n{self.stderr}"
        return self.json()

    def json(self):
        lines = self.stdout.strip().splitlines()
        assert lines, f"snippet printed nothing\n{self.stderr}"
        return json.loads(lines[-1])


def snippet_path(path):
    """path as the snippet's interpreter names it (under wine, on the drive that maps this machine's root)."""
    return SNIPPETS.path(path)


def python_env(build, extra=None, site=None):
    """A snippet's environment: nothing of this interpreter's or venv's, the build's site on the path."""
    env = outside_env(PYTHONPATH=snippet_path(site or build.site), PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
    if build is not None:
        env.update(build.env)
    if extra:
        env.update(extra)
    return env


def check_sanitizer(stderr):
    for marker in SANITIZER_REPORTS:
        if marker in stderr:
            pytest.fail(f"sanitizer report:\n{stderr}")
    if "Debug memory block at address" in stderr:
        pytest.fail(f"debug allocator report:\n{stderr}")


def run_snippet(build, code, *, cwd, flags=(), env=None, site=None, timeout=300):
    """code in a fresh interpreter of the lane, with the build's libraries (or site's) on its path."""
    # Past timeout the snippet is stopped, and the test fails with what it printed (tools.TimedOut).
    env = python_env(build, env, site)
    command = [*snippet_command("LD_PRELOAD" in env), *SNIPPET_FLAGS, *flags, "-c", textwrap.dedent(code)]
    done = run_bounded(command, cwd=cwd, timeout=timeout, env=env)
    if RETRY_SILENT_EXIT and done.returncode == 1 and not done.stdout and not done.stderr:
        done = run_bounded(command, cwd=cwd, timeout=timeout, env=env)
    check_sanitizer(done.stderr)
    return Run(done.returncode, done.stdout, done.stderr)


@dataclasses.dataclass
class FamilyWheels:
    """The release's wheels of one platform family, and the sdist they were built from."""
    folder: Path
    sdist: Path
    wheels: dict            # identifier: wheel


def family_wheels(given, scratch, lane=LANE):
    """The lane's family's release wheels: in the folder given (tools.lanes.family_wheels' layout, as the lane's step
    makes it), else built from an sdist of the tree into scratch, a folder of this process's own."""
    from tools.lanes import family_wheels as made
    if lane.name not in made.FAMILIES:
        pytest.skip(f"the {lane.name} lane builds no platform family's wheels")
    family = made.FAMILIES[lane.name]
    folder = given or scratch
    if given is None:
        obtain(made.built, family, folder)
    wheels = {t.identifier: folder / "dist" / t.filename(version()) for t in made.targets(family)}
    missing = [str(w) for w in wheels.values() if not w.exists()]
    assert not missing, f"{folder} lacks {missing}"
    sdist, = (folder / "sdist").glob("*.tar.gz")
    return FamilyWheels(folder, sdist, wheels)


def version():
    """The project's version, as pyproject.toml states it."""
    import tomllib
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]
