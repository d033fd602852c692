"""The manylinux wheels of a release, x86_64 and aarch64, cp313 and cp313t, built from the unpacked sdist.

Each is built by pip with the backend of its interpreter's environment (the
machine's python3.13 for cp313, the free-threaded 3.13.5 for cp313t), the
aarch64 ones by Debian's cross compiler and the sdist's own toolchain file
(cmake/aarch64-linux-gnu.cmake) with their tag given, against the headers of
Debian's arm64 CPython (cp313t: of a free-threaded arm64 CPython cross-built
here; both tools.interpreters), then repaired by auditwheel to the oldest policy of
the architecture, which must graft nothing in.
"""
import os
import re
import shutil
import sys
import zipfile
from pathlib import Path

from tools import BuildFailed, interpreters
from tools.release import backend


def arch(target):
    return target.platform.removeprefix("manylinux_")


def interpreter(target):
    """The python whose environment builds the target: its ABI's. Raises Unavailable."""
    if target.free_threaded:
        return interpreters.venv("freethreaded")
    return Path(sys.executable)


# The aarch64 interpreters whose headers and suffix the aarch64 wheels are built for: Debian's own, and for
# cp313t the free-threaded one cross-built here (Debian has none).
AARCH64 = {"cp313": "aarch64", "cp313t": "aarch64-freethreaded"}
# The cross compilers of an aarch64 build.
AARCH64_COMPILERS = {"cc": "aarch64-linux-gnu-gcc", "cxx": "aarch64-linux-gnu-g++"}


def aarch64_definitions(source, abi):
    """The CMake definitions of a build of the project at source for aarch64 CPython of that ABI: the source's
    own toolchain file, the interpreter's headers and suffix. Raises Unavailable."""
    name = AARCH64[abi]
    interpreters.find(name)
    return {"CMAKE_TOOLCHAIN_FILE": Path(source) / "cmake" / "aarch64-linux-gnu.cmake",
            "Python_INCLUDE_DIR": interpreters.headers(name), "Python_SOABI": interpreters.recipe(name).soabi}


def cross_settings(target, source):
    """The backend's settings for a build for another architecture: the aarch64 definitions, and the tag, which
    the backend would otherwise take from this machine. Raises Unavailable."""
    if arch(target) == os.uname().machine:
        return []
    return [f"cmake.define.{name}={value}" for name, value in aarch64_definitions(source, target.abi).items()] + \
        [f"wheel.tags=cp313-{target.abi}-linux_{arch(target)}"]


def auditwheel(*args):
    done = backend.auditwheel(*args)
    if done.returncode != 0:
        raise BuildFailed(f"auditwheel {' '.join(map(str, args))} failed:\n{done.stdout[-3000:]}\n"
                          f"{done.stderr[-3000:]}")
    return done.stdout


def contents(path):
    with zipfile.ZipFile(path) as archive:
        return {n: archive.read(n) for n in archive.namelist()
                if not n.endswith("/") and not re.search(r"\.dist-info/(RECORD|WHEEL)$", n)}


def build_wheel(target, source, out, work):
    """The target's repaired wheel, built from the unpacked sdist at source, into out; returns its path.
    Raises Unavailable (a missing interpreter or toolchain) or BuildFailed."""
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    built = backend.wheel(source, work / "built", python=interpreter(target), env=backend.scrubbed(source),
                          build_dir=work / "cmake", config_settings=cross_settings(target, source))
    # auditwheel names the policies of its own machine's architecture only; unasked, it takes the oldest the
    # library meets, which must be the promised one.
    auditwheel("repair", "-w", work / "repaired", built)
    repaired = list((work / "repaired").glob("*.whl"))
    if len(repaired) != 1 or not repaired[0].name.endswith(f"-{target.platform_tag}.whl"):
        raise BuildFailed(f"{target.identifier}: auditwheel made {[p.name for p in repaired]}, where the tag "
                          f"{target.platform_tag} is promised")
    # Nothing grafted, nothing rewritten: the repaired wheel holds the built one's files, byte for byte.
    if contents(repaired[0]) != contents(built):
        raise BuildFailed(f"{target.identifier}: auditwheel changed the wheel's files (grafted a library in?)")
    final = Path(out) / repaired[0].name
    shutil.move(repaired[0], final)
    return final
