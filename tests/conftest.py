"""Builds the product and the test-only modules once per session and runs snippets in fresh interpreters.

The module can be set up once per process, so nearly every test runs its
snippet in a new interpreter, the one that runs pytest. QUARN_TEST_LANE
selects how the snippets run: "plain" (default), "dev" (the plain build under
Python's development mode, whose debug allocator hooks catch writes past
interpreter memory blocks), "asan" (ASan+UBSan build, runtime preloaded,
reports fail the test), "coverage" (an unoptimised --coverage build, whose
counts tests/test_lanes.py reads afterwards) or "aarch64" (the product and
test-only modules cross-built for arm64, every snippet run by Debian's arm64
CPython under qemu-user). QUARN_TEST_INTERPRETER names the interpreter flavour
when the suite runs on one that tests/interpreters.py built.

Snippets run with -S: no site-packages and no .pth import hooks, so an
installed or editable copy of the package is never what they import; only
the build's own folder is on their path.
"""
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
LANE = os.environ.get("QUARN_TEST_LANE", "plain")
AARCH64_SOABI = "cpython-313-aarch64-linux-gnu"
EXT_SUFFIX = f".{AARCH64_SOABI}.so" if LANE == "aarch64" else sysconfig.get_config_var("EXT_SUFFIX")
# "system" for the machine's python3.13; a flavour of tests/interpreters.py otherwise.
INTERPRETER = os.environ.get("QUARN_TEST_INTERPRETER", "system")
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Options every snippet interpreter gets: see the module docstring.
SNIPPET_FLAGS = ("-S",)
SANITIZER_FLAGS = "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")
COVERAGE_FLAGS = "--coverage -fprofile-update=atomic"
# Each lane's own build: folder, compiler flags, build type. Coverage counts an
# unoptimised build, so that every branch counted is the source's own, not one
# of an inlined header function.
LANE_BUILDS = {
    "plain": ("tests-plain", "", "RelWithDebInfo"),
    "dev": ("tests-plain", "", "RelWithDebInfo"),
    "asan": ("tests-asan", SANITIZER_FLAGS, "RelWithDebInfo"),
    "coverage": ("tests-coverage", COVERAGE_FLAGS, "Debug"),
    "aarch64": ("tests-aarch64", "", "RelWithDebInfo"),
}


def tool(name):
    """A build tool from this interpreter's environment first (pip installs them there)."""
    local = Path(sysconfig.get_path("scripts")) / name
    found = str(local) if local.exists() else shutil.which(name)
    if found is None:
        pytest.fail(f"{name} not found; install tests/requirements.txt")
    return found


def compiler_path(name):
    """Resolve e.g. g++ or clang++ to a full path, or skip when it is absent."""
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed")
    return found


def cmake_build(source, build_dir, *, cc="gcc", cxx="g++", flags="", testing=True, werror=True, defines=(),
                python=sys.executable, build_type="RelWithDebInfo"):
    """Configure and build the project at source into build_dir, for python; returns build_dir."""
    build_dir = Path(build_dir)
    configure = [
        tool("cmake"), "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}",
        f"-DPython_EXECUTABLE={python}",
        f"-DCMAKE_C_COMPILER={compiler_path(cc)}",
        f"-DCMAKE_CXX_COMPILER={compiler_path(cxx)}",
        f"-DCMAKE_BUILD_TYPE={build_type}",
        f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
        f"-DCMAKE_SHARED_LINKER_FLAGS={flags}", f"-DCMAKE_MODULE_LINKER_FLAGS={flags}",
        f"-DVOSTRIMEL_TESTING={'ON' if testing else 'OFF'}",
        f"-DVOSTRIMEL_WERROR={'ON' if werror else 'OFF'}",
        *defines,
    ]
    for cmd in (configure, [tool("cmake"), "--build", str(build_dir)]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    return build_dir


# The product's own C++ sources, as paths relative to the project.
PRODUCT_SOURCES = sorted(str(p.relative_to(ROOT)) for d in ("module", "traceback") for p in (ROOT / d).glob("*.cpp"))


def unavailable(why):
    """A lane whose interpreter or tools cannot be had here skips, saying how to get them, except under CI."""
    if os.environ.get("CI"):
        pytest.fail(f"{why} (CI must run every lane)")
    pytest.skip(why)


def clean_copy(destination):
    """The project's files as a clone has them, without anything built."""
    shutil.copytree(ROOT, destination, ignore=shutil.ignore_patterns("build", ".git", "__pycache__", ".pytest_cache",
                                                                      ".hypothesis"))
    return destination


def outside_env(**settings):
    """This process's environment without its interpreter's and venv's variables, plus settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PYENV", "VIRTUAL_ENV"))}
    env.update(settings)
    return env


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
        return preload_env([*self.preloads, *libraries], self.env)


def put(source, destination):
    """Copy by rename: a process that has the old library mapped keeps it intact.

    (Copying over it in place would rewrite pages under a running snippet of
    another test session, which then crashes.)"""
    partial = Path(f"{destination}.{os.getpid()}.partial")
    shutil.copy(source, partial)
    os.replace(partial, destination)


def lay_out(build_dir, suffix=EXT_SUFFIX):
    """Put a build's libraries where the import system finds them, beside a copy of the package.

    suffix is the extension suffix of the interpreter the build is for."""
    build_dir = Path(build_dir)
    site = build_dir / "site"
    (site / "quarn").mkdir(parents=True, exist_ok=True)
    put(ROOT / "quarn" / "__init__.py", site / "quarn" / "__init__.py")
    product = site / "quarn" / f"vostrimel{suffix}"
    # QUARN_TEST_PRODUCT: a library built elsewhere (a wheel's) is tested in place of this build's.
    put(os.environ.get("QUARN_TEST_PRODUCT") or build_dir / f"vostrimel{suffix}", product)
    put(build_dir / f"_quarn_testing{suffix}", site / f"_quarn_testing{suffix}")
    # Beside the product, so that importing it takes the same steps.
    put(build_dir / f"_quarn_baseline{suffix}", site / "quarn" / f"_quarn_baseline{suffix}")
    return site, product


def asan_runtime():
    return subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True,
                          check=True).stdout.strip()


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
    if LANE == "asan":
        return {
            **preload_env(preloads),
            "PYTHONMALLOC": "malloc",
            "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:halt_on_error=1",
            "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        }
    raise RuntimeError(f"unknown QUARN_TEST_LANE {LANE!r}")


def build_root():
    """Build folders of this interpreter: each flavour gets its own CMake trees."""
    return ROOT / "build" / f"{INTERPRETER}-{sys.version_info[0]}.{sys.version_info[1]}.{sys.version_info[2]}{sys.abiflags}"


def preload_env(libraries, env=None):
    """LD_PRELOAD for libraries, in a form the dynamic loader cannot split.

    The loader splits LD_PRELOAD at spaces and colons, so a library whose path
    holds either is preloaded by file name and found through LD_LIBRARY_PATH,
    which is split at colons only; a folder with a colon cannot be named there.
    """
    env = dict(env or {})
    names, folders = [], []
    for library in map(str, libraries):
        if any(c in library for c in " \t:"):
            folder, name = os.path.split(library)
            if ":" in folder:
                raise ValueError(f"cannot preload from a folder with a colon: {folder}")
            names.append(name)
            folders.append(folder)
        else:
            names.append(library)
    env["LD_PRELOAD"] = " ".join(names)
    if folders:
        env["LD_LIBRARY_PATH"] = ":".join(folders + [p for p in [env.get("LD_LIBRARY_PATH")] if p])
    return env


def aarch64_target():
    """(sysroot, launcher) of the arm64 interpreter the aarch64 lane runs snippets on."""
    import interpreters
    return interpreters.aarch64_sysroot()


def snippet_command():
    """How a snippet's interpreter is started: this one, or the arm64 one under qemu-user."""
    if LANE != "aarch64":
        return [sys.executable]
    sysroot, launcher = aarch64_target()
    qemu = shutil.which("qemu-aarch64-static") or shutil.which("qemu-aarch64")
    if qemu is None:
        pytest.fail("qemu-user is not installed: apt-get install qemu-user-static")
    return [qemu, "-L", str(sysroot), str(launcher)]


def cross_build_options():
    """cmake_build's compiler and definitions for the lane's target, when it is not this machine."""
    if LANE != "aarch64":
        return {}
    import interpreters
    sysroot, _ = aarch64_target()
    return {"cc": "aarch64-linux-gnu-gcc", "cxx": "aarch64-linux-gnu-g++", "defines": (
        f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'tests' / 'toolchains' / 'aarch64-linux-gnu.cmake'}",
        f"-DPython_INCLUDE_DIR={interpreters.aarch64_headers(sysroot)}", f"-DPython_SOABI={AARCH64_SOABI}")}


@pytest.fixture(scope="session")
def build():
    folder, flags, build_type = LANE_BUILDS[LANE]
    build_dir = cmake_build(ROOT, build_root() / folder, flags=flags, build_type=build_type, **cross_build_options())
    site, product = lay_out(build_dir)
    preloads = lane_preloads()
    return Build(dir=build_dir, site=site, product=product,
                 baseline=site / "quarn" / f"_quarn_baseline{EXT_SUFFIX}",
                 version312=build_dir / "libpy_version_312.so", env=lane_env(preloads), preloads=preloads)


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


def python_env(build, extra=None, site=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PYENV"))}
    env.update(PYTHONPATH=str(site or build.site), PYTHONHASHSEED="0",
               PYTHONDONTWRITEBYTECODE="1")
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


@pytest.fixture
def run_py(build, tmp_path):
    """run_py(code, flags=(), env=None, site=None) runs code in a fresh python3.13."""
    def run(code, *, flags=(), env=None, site=None, timeout=300):
        done = subprocess.run(
            [*snippet_command(), *SNIPPET_FLAGS, *flags, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, cwd=tmp_path, timeout=timeout,
            env=python_env(build, env, site),
        )
        check_sanitizer(done.stderr)
        return Run(done.returncode, done.stdout, done.stderr)
    return run


# Figures that tests report (sweep coverage and the like), printed at the end of the run.
REPORT = []


@pytest.fixture
def report():
    return REPORT.append


def pytest_terminal_summary(terminalreporter):
    if REPORT:
        terminalreporter.section(f"quarn figures ({LANE} lane, {INTERPRETER} interpreter)")
        for line in REPORT:
            terminalreporter.write_line(line)
