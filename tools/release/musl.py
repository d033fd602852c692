"""The musllinux wheels of a release, built from the unpacked sdist by the host's compilers for a musl CPython.

The library links no libc and asks the loader for CPython's names only, so
the host's gcc (for aarch64, Debian's cross gcc) builds it as it
builds the manylinux one; what makes it musl's is the interpreter it is
built for: the musl CPython's own headers (its pyconfig.h) and extension
suffix, and the tag. auditwheel here offers only glibc's policies for a
repair, so the tag is given to the backend and the wheel is then held to
what musllinux_1_1, the oldest policy, allows: no library needed, no name
that musl's libpython does not export.
"""
import shutil
from pathlib import Path

from tools import BuildFailed, Unavailable, interpreters
from tools.release import backend, elf, linux

# Every musllinux target is built and tested here.
WITHHELD = {}
# The musl interpreter (tools.interpreters) whose headers and suffix each target is built for.
FLAVOURS = {"cp313-musllinux_x86_64": "musl", "cp313t-musllinux_x86_64": "musl-freethreaded",
            "cp313-musllinux_aarch64": "musl-aarch64", "cp313t-musllinux_aarch64": "musl-aarch64-freethreaded"}


def flavour(target):
    return FLAVOURS[target.identifier]


def cmake_defines(source, name):
    """CMake's definitions ({name: value}) for a build of the project at source for the musl interpreter of
    that name: a cross build (the host's interpreter says nothing of the target's), with that interpreter's
    headers and suffix; for another architecture, by the source's aarch64 toolchain file. Raises Unavailable."""
    recipe = interpreters.recipe(name)
    interpreters.find(name)
    if recipe.cross:
        system = {"CMAKE_TOOLCHAIN_FILE": Path(source) / "cmake" / "aarch64-linux-gnu.cmake"}
    else:
        system = {"CMAKE_SYSTEM_NAME": "Linux", "CMAKE_SYSTEM_PROCESSOR": recipe.arch}
    return {**system, "Python_INCLUDE_DIR": interpreters.headers(name), "Python_SOABI": recipe.soabi}


def auditwheel_show(built):
    done = backend.auditwheel("show", built)
    if done.returncode != 0:
        raise BuildFailed(f"auditwheel show {built} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return " ".join(done.stdout.split())


def policy_faults(library, libpython):
    """What keeps the library from the oldest musllinux policy: a library it needs, or a name it asks for
    that musl's libpython does not export. Empty when it meets it."""
    found, offered = elf.read(library), set(elf.read(libpython).exports)
    return [f"needs {n}" for n in found.needed] + [f"asks for {n}" for n in found.undefined if n not in offered]


def build_wheel(target, source, out, work):
    """The target's wheel, built from the unpacked sdist at source, into out; returns its path.
    Raises Unavailable (no musl interpreter of the target's flavour) or BuildFailed."""
    reason = next((WITHHELD[k] for k in (target.identifier, target.platform, target.abi) if k in WITHHELD), None)
    if reason:
        raise Unavailable(f"{target.identifier} is withheld: {reason}")
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    name = flavour(target)
    settings = [f"cmake.define.{k}={v}" for k, v in cmake_defines(source, name).items()]
    # Built by its ABI's interpreter, as the manylinux wheels are: the backend asks FindPython for the
    # free-threaded ABI only on a free-threaded interpreter.
    built = backend.wheel(source, work / "built", python=linux.interpreter(target), env=backend.scrubbed(source),
                          build_dir=work / "cmake", config_settings=[*settings, f"wheel.tags=cp313-{target.abi}-"
                                                                                f"{target.platform_tag}"])
    library = backend.extracted_library(built, work / "library")
    if library.name != f"vostrimel{interpreters.recipe(name).ext_suffix}":
        raise BuildFailed(f"{target.identifier}: the wheel's library is named {library.name}")
    faults = policy_faults(library, interpreters.libpython(name))
    if faults:
        raise BuildFailed(f"{target.identifier}: the library is not musllinux_1_1's: {'; '.join(faults)}")
    # auditwheel's own reading, which must find nothing to graft.
    shown = auditwheel_show(built)
    if "requires no external shared libraries" not in shown:
        raise BuildFailed(f"{target.identifier}: auditwheel show says: {shown}")
    Path(out).mkdir(parents=True, exist_ok=True)
    final = Path(out) / built.name
    shutil.move(built, final)
    return final
