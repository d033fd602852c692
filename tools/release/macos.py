"""The macOS wheels of a release, arm64 and x86_64, GIL and free-threaded: cross-built from the unpacked sdist.

    python3.13 -m tools.release.macos SDIST_FOLDER OUT

builds the cp313 macosx arm64 wheel from an unpacked sdist into OUT and prints its path.

The build is the macos lane's: the sdist's own toolchain file, the pieces of
tools/release/macos_tools.py for the target's architecture and oldest macOS (read from its
platform tag), their macOS pyconfig.h (configured --disable-gil for cp313t),
MinSizeRel (pyproject.toml), and the tag forced, since the backend runs on
Linux and would tag the wheel for it.
"""
import re
import shutil
import sys
from pathlib import Path

from tools import ROOT
from tools.release import backend, macos_tools

ARCHS = {"macosx_arm64": "arm64", "macosx_x86_64": "x86_64"}
# The platforms of tools.release this family builds.
PLATFORMS = tuple(ARCHS)
SOABI = {"cp313": "cpython-313-darwin", "cp313t": "cpython-313t-darwin"}
# Every macOS target is built here; none is withheld.
WITHHELD = {}


def library(abi):
    """Where the bundle of a wheel of that ABI lies in it."""
    return f"quarn/vostrimel.{SOABI[abi]}.so"


def deployment_target(target):
    """The oldest macOS of target, as its platform tag names it: macosx_11_0_arm64 -> 11.0."""
    found = re.fullmatch(r"macosx_(\d+)_(\d+)_\w+", target.platform_tag)
    if found is None:
        raise ValueError(f"{target.platform_tag} names no macOS version")
    return f"{found.group(1)}.{found.group(2)}"


def definitions(tools, source=ROOT, abi="cp313"):
    """The CMake definitions of a bundle build of the project at source, with the pieces in tools (a folder of
    tools.release.macos_tools.macos_tools)."""
    return {"CMAKE_TOOLCHAIN_FILE": Path(source) / "cmake" / "macos.cmake",
            "Python_INCLUDE_DIR": Path(tools) / ("include-freethreaded" if abi == "cp313t" else "include"),
            "Python_SOABI": SOABI[abi]}


def toolchain_env(tools, arch, minos):
    """What the toolchain file, and every try_compile it runs, reads from the environment."""
    return {"VOSTRIMEL_MACOS_TOOLS": str(tools), "VOSTRIMEL_MACOS_ARCH": arch, "VOSTRIMEL_MACOS_MINOS": minos}


def build_wheel(target, source, out, work, python=sys.executable):
    """The wheel of target (a tools.release.targets.Target of this family) built from the unpacked sdist at source into
    out; work is scratch space, cleared first. Raises Unavailable (zig, clang, lld or CPython's source missing)
    or BuildFailed."""
    if target.platform not in ARCHS or target.identifier in WITHHELD:
        raise ValueError(f"{target.identifier} is not a macOS wheel built here")
    arch, minos = ARCHS[target.platform], deployment_target(target)
    tools = macos_tools.macos_tools(arch, minos, freethreaded=target.abi == "cp313t")
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    defines = definitions(tools, source, target.abi)
    settings = {"cmake.toolchain-file": defines.pop("CMAKE_TOOLCHAIN_FILE"),
                # The backend's hints name the Linux interpreter running it: the definitions name the target's.
                "cmake.python-hints": "false",
                **{f"cmake.define.{name}": value for name, value in defines.items()},
                "wheel.tags": f"cp313-{target.abi}-{target.platform_tag}"}
    env = backend.scrubbed(source, **toolchain_env(tools, arch, minos))
    return backend.delivered(backend.wheel(source, work / "wheel", python=python, env=env, build_dir=work / "cmake",
                                           config_settings=[f"{k}={v}" for k, v in settings.items()]), out)


if __name__ == "__main__":
    backend.family_main(sys.modules[__name__], "cp313-macosx_arm64")
