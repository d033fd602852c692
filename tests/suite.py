"""How this run of the suite builds the product and runs its snippets: the lane, its build, a snippet's interpreter.

The module can be set up once per process, so nearly every test runs its
snippet in a new interpreter. QUARN_TEST_LANE (set by the nox sessions)
selects how: "plain" (default), "dev" (the plain build under Python's
development mode, whose debug allocator hooks catch writes past interpreter
memory blocks), "asan" (ASan+UBSan build, runtime preloaded, reports fail the
test), "coverage" (an unoptimised --coverage build, whose counts the coverage
session reads afterwards), "aarch64" (the product and test-only modules
cross-built for arm64, every snippet run by Debian's arm64 CPython under
qemu-user) or "windows" (cross-built with mingw-w64 against a Windows
CPython's own headers and python313.lib, every snippet run by that CPython
under wine).

Snippets run with -S: no site-packages and no .pth import hooks, so an
installed or editable copy of the package is never what they import; only
the build's own folder is on their path.
"""
import dataclasses
import json
import os
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from tools import ROOT, Unavailable, find_program, outside_env, platforms, run_bounded, unavailable
from tools.build import asan_runtime, clean_copy, cmake_build, lane_build_dir, LANE_BUILDS, preload_env

LANE = os.environ.get("QUARN_TEST_LANE", "plain")
if LANE not in (*LANE_BUILDS, "dev"):
    raise RuntimeError(f"unknown QUARN_TEST_LANE {LANE!r}")
EXT_SUFFIX = {"aarch64": f".{platforms.AARCH64_SOABI}.so", "windows": ".cp313-win_amd64.pyd"}.get(
    LANE, sysconfig.get_config_var("EXT_SUFFIX"))
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Options every snippet interpreter gets: see the module docstring.
SNIPPET_FLAGS = ("-S",)
# "system" for the interpreter the lanes start from; a flavour of tools.interpreters otherwise.
INTERPRETER = os.environ.get("QUARN_TEST_INTERPRETER", "system")
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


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
        if LANE == "windows":
            pytest.skip("Windows has no counterpart of LD_PRELOAD to replace the interpreter's version word")
        return preload_env([*self.preloads, *libraries], self.env)


def lane_preloads():
    return [asan_runtime()] if LANE == "asan" else []


def lane_env(preloads):
    if LANE in ("plain", "coverage"):
        return {}
    if LANE == "aarch64":
        # Bytecode is written, into the unpacked interpreter's own folders:
        # compiling the standard library under emulation anew for every
        # snippet would take most of the lane's time.
        return {"PYTHONDONTWRITEBYTECODE": ""}
    if LANE == "dev":
        return {"PYTHONDEVMODE": "1"}
    if LANE == "windows":
        return platforms.wine_env()
    return {
        **preload_env(preloads),
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:halt_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


def snippet_command():
    """How a snippet's interpreter is started: this one, the arm64 one under qemu-user, or the Windows one
    under wine."""
    if LANE == "windows":
        return [obtain(platforms.wine), str(obtain(platforms.windows_python) / "python.exe")]
    if LANE != "aarch64":
        return [sys.executable]
    sysroot, launcher = obtain(platforms.aarch64_sysroot)
    return [obtain(platforms.qemu), "-L", str(sysroot), str(launcher)]


def cross_build_options():
    """cmake_build's compiler and definitions for the lane's target, when it is not this machine."""
    if LANE == "windows":
        python = obtain(platforms.windows_python)
        return {"cc": "x86_64-w64-mingw32-gcc", "cxx": "x86_64-w64-mingw32-g++", "defines": (
            f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'tests' / 'toolchains' / 'mingw-w64-x86_64.cmake'}",
            f"-DPython_INCLUDE_DIR={python / 'include'}", f"-DPython_LIBRARY={python / 'libs' / 'python313.lib'}",
            "-DPython_SOABI=cp313-win_amd64")}
    if LANE != "aarch64":
        return {}
    sysroot, _ = obtain(platforms.aarch64_sysroot)
    return {"cc": "aarch64-linux-gnu-gcc", "cxx": "aarch64-linux-gnu-g++", "defines": (
        f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'tests' / 'toolchains' / 'aarch64-linux-gnu.cmake'}",
        f"-DPython_INCLUDE_DIR={platforms.aarch64_headers(sysroot)}", f"-DPython_SOABI={platforms.AARCH64_SOABI}")}


def lane_build():
    """The lane's build of the product and the test-only modules (the dev lane runs the plain build)."""
    lane = "plain" if LANE == "dev" else LANE
    flags, build_type = LANE_BUILDS[lane]
    return cmake_build(ROOT, lane_build_dir(lane), flags=flags, build_type=build_type, **cross_build_options())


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
    """path as the snippet's interpreter names it: under wine, on the drive that maps this machine's root."""
    return "Z:" + str(path).replace("/", "\\") if LANE == "windows" else str(path)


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
    done = run_bounded([*snippet_command(), *SNIPPET_FLAGS, *flags, "-c", textwrap.dedent(code)], cwd=cwd,
                       timeout=timeout, env=python_env(build, env, site))
    check_sanitizer(done.stderr)
    return Run(done.returncode, done.stdout, done.stderr)
