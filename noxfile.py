"""The lanes: the suite on other builds, interpreters and platforms, and the checks that belong to one lane.

    python3.13 -m nox -l                            # the lanes, one line each
    python3.13 -m nox                               # every lane but the mutation check
    python3.13 -m nox -s asan -- -k traceback -x    # one lane; what follows -- goes to pytest

Each lane is a session that runs pytest itself, so what it prints is pytest's
own. What the lanes need (interpreters, toolchains, builds, mutants) comes
from tools/; the checks that belong to one lane are in tests/lanes/, what
ships in tests/packaging/, and the everyday suite is tests/ itself, which
`python3.13 -m pytest` alone runs. To add a lane: a function here with the
session decorator and a one-line docstring, calling pytest() on the tests it
runs, and obtain() for whatever it needs that may not be here.
"""
import os
import re
import shutil
import sys
import time
import zipfile
from pathlib import Path

import nox

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tools import ROOT, Unavailable, find_program, interpreters, platforms, unavailable  # noqa: E402
from tools.build import BuildFailed, lane_build_dir, packager_flags, wheel  # noqa: E402
from tools.cache import jobs  # noqa: E402

nox.needs_version = ">=2024.3.2"
# Every lane runs on the interpreter nox runs on, or on one that obtain()
# provides with a venv of its own, reused while the requirements stay the same.
nox.options.default_venv_backend = "none"


def obtain(session, what, get, *args):
    """get(*args), logged with the time it took; a lane whose needs cannot be had skips saying how to get
    them, and fails under CI."""
    started = time.monotonic()
    try:
        got = get(*args)
    except Unavailable as e:
        unavailable(str(e), session.skip, session.error)
    session.log(f"{what}: {got} ({time.monotonic() - started:.0f} s to get)")
    return got


def debian_program(session, program, package):
    return obtain(session, program, find_program, program, f"apt-get install {package}")


def pytest(session, *args, python=sys.executable, lane="plain", env=None, posargs=True):
    """pytest on the lane's tests, a worker per core (nearly every test waits on interpreters of its own), with
    the arguments given after -- (-n0 there runs them in one process)."""
    session.run(str(python), "-m", "pytest", "-n", jobs(), *args, *(session.posargs if posargs else ()),
                env={"QUARN_TEST_LANE": lane, **(env or {})}, external=True)


@nox.session
def plain(session):
    """The suite against a gcc -Werror build (what `python3.13 -m pytest` runs)."""
    pytest(session)


@nox.session
def dev(session):
    """The suite in Python's development mode: debug allocator hooks, every warning shown."""
    pytest(session, lane="dev")


@nox.session
def asan(session):
    """The suite against an ASan+UBSan build, its runtime preloaded; any report fails."""
    pytest(session, lane="asan")


@nox.session
def coverage(session):
    """The suite on an unoptimised --coverage build; a line or branch no test reaches fails unless marked why."""
    for stale in lane_build_dir("coverage").rglob("*.gcda"):
        stale.unlink()
    pytest(session, lane="coverage")
    pytest(session, "tests/lanes/test_coverage.py", posargs=False)


@nox.session
def packaging(session):
    """What ships: wheel, sdist, repaired manylinux wheel, editable install, reproducible rebuilds, style."""
    pytest(session, "tests/packaging")


@nox.session
def packager(session):
    """The wheel built with Debian's hardening flags as a packager passes them; its library checked, the suite run."""
    flags = obtain(session, "dpkg-buildflags (hardening=+all)", packager_flags)
    out = ROOT / "build" / "packager"
    shutil.rmtree(out, ignore_errors=True)
    try:
        built = wheel(ROOT, out / "wheel", env={**os.environ, **flags}, build_dir=out / "cmake")
    except BuildFailed as e:
        session.error(str(e))
    library = extracted_library(built, out / "site")
    # One path each: pytest drops a path that lies below another one given.
    pytest(session, f"--product={library}")
    pytest(session, "tests/lanes/test_packager.py", f"--product={library}")


def extracted_library(built, folder):
    """The product library of the wheel built, unpacked into folder."""
    with zipfile.ZipFile(built) as archive:
        name = next(n for n in archive.namelist() if re.fullmatch(r"quarn/vostrimel\.[\w-]+\.(so|pyd)", n))
        return Path(archive.extract(name, folder))


def interpreter_lane(flavour, description):
    def lane(session):
        python = obtain(session, f"{flavour} interpreter", interpreters.find, flavour)
        venv = obtain(session, f"venv of the {flavour} interpreter", interpreters.venv, flavour, python)
        env = {"QUARN_TEST_INTERPRETER": flavour}
        # One path each: pytest drops a path that lies below another one given.
        pytest(session, python=venv, env=env)
        pytest(session, "tests/packaging", python=venv, env=env)
    lane.__doc__ = description
    return nox.session(name=flavour)(lane)


release = interpreter_lane("release", "The suite and the packaging checks on CPython 3.13.5, the newest release here.")
debug = interpreter_lane("debug", "The suite and the packaging checks on a --with-pydebug 3.13.5, refcount rounds too.")
freethreaded = interpreter_lane("freethreaded", "The suite and the packaging checks on a --disable-gil 3.13.5.")


@nox.session
def abi(session):
    """One wheel, two releases: the library of the wheel built here tested by the portable tests on 3.13.5."""
    python = obtain(session, "release interpreter", interpreters.find, "release")
    venv = obtain(session, "venv of the release interpreter", interpreters.venv, "release", python)
    out = ROOT / "build" / "abi"
    shutil.rmtree(out, ignore_errors=True)
    try:
        built = wheel(ROOT, out / "wheel")
    except BuildFailed as e:
        session.error(str(e))
    library = extracted_library(built, out / "site")
    session.log(f"{built.name} (built on {sys.version.split()[0]}), its library for {python}: {library}")
    pytest(session, "-m", "portable", f"--product={library}", python=venv, env={"QUARN_TEST_INTERPRETER": "release"})


@nox.session
def tsan(session):
    """Racing loads on a free-threaded ThreadSanitizer 3.13.5, the module built -fsanitize=thread."""
    python = obtain(session, "ThreadSanitizer interpreter", interpreters.find, "tsan")
    pytest(session, "tests/lanes/test_thread_sanitizer.py", env={"QUARN_PYTHON_TSAN": str(python)})


@nox.session
def lsan(session):
    """The import scenarios with LeakSanitizer on; a leak whose stack passes through the project fails."""
    pytest(session, "tests/lanes/test_leak_sanitizer.py")


@nox.session
def valgrind(session):
    """The import scenarios under valgrind's memcheck; an error or definite loss in the project's code fails."""
    debian_program(session, "valgrind", "valgrind")
    pytest(session, "tests/lanes/test_valgrind.py")


@nox.session
def windows(session):
    """Windows x64: the library inspected as the wheel builds it, then tested on a Windows CPython under wine."""
    debian_program(session, "x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64")
    pytest(session, "tests/lanes/test_windows.py")
    obtain(session, "wine", platforms.wine)
    obtain(session, "Windows CPython", platforms.windows_python)
    # The product and the test-only modules cross-built against that CPython's headers and python313.lib.
    pytest(session, "-m", "portable", lane="windows")
    pytest(session, "tests/test_sweep.py", lane="windows")
    pytest(session, "tests/lanes/test_windows_runtime.py", lane="windows")


@nox.session
def macos(session):
    """The macOS arm64 and x86_64 bundles cross-built as the wheels build them and inspected."""
    debian_program(session, "clang", "clang")
    debian_program(session, "lld", "lld")
    debian_program(session, "llvm-nm", "llvm")
    # Made here, where what they print is seen (zig's libc++ takes minutes the first time), not in a test.
    from tools import macos as tools_macos
    for arch, minos in tools_macos.deployment_targets().items():
        obtain(session, f"macOS {arch} tools", tools_macos.macos_tools, arch, minos)
    pytest(session, "tests/lanes/test_macos.py")


@nox.session
def aarch64(session):
    """The portable tests on Debian's arm64 CPython under qemu-user, the modules cross-built for it."""
    debian_program(session, "aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu")
    obtain(session, "qemu-user", platforms.qemu)
    obtain(session, "aarch64 interpreter", platforms.aarch64_sysroot)
    pytest(session, "-m", "portable", lane="aarch64")


@nox.session(default=False)
def mutation(session):
    """Mutants of the product's C++ that the suite must kill (about an hour on 15 cores; not run by default)."""
    session.run(sys.executable, "-m", "tools.mutate", *session.posargs, external=True)
