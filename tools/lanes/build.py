"""The suite's build driver: the project configured and built by CMake, its libraries laid out for import, copies
of it, and the flags and runtimes the lanes build with.

    python3.13 -m tools.lanes.build BUILD_DIR [FLAGS]

builds the product and the test-only modules into BUILD_DIR as the suite does.
"""
import filecmp
import hashlib
import os
import shutil
import sys
from pathlib import Path

from tools import BUILD_TIMEOUT, ROOT, BuildFailed, TimedOut, find_program, folder_lock, run_bounded

# The ThreadSanitizer lane's build, made by its tests against the ThreadSanitizer interpreter. The builds the
# suite makes for the lanes are their records' (tools.lanes).
TSAN_FLAGS = "-fsanitize=thread -fno-omit-frame-pointer"
# What a copy of the project leaves out: what builds and runs put there.
NOT_COPIED = ("build", ".git", "__pycache__", ".pytest_cache", ".hypothesis", ".nox", "wheelhouse", "dist")
REQUIREMENTS = "pip install --group test (pip 25.1 or newer)"


def build_tool(name):
    return find_program(name, REQUIREMENTS)


def compiler(name):
    return find_program(name, f"install the compiler that provides {name}")


# Each platform's own compilers (C, C++), where a build names none: MSVC on Windows (its environment set, as
# a Developer Command Prompt sets it), Apple's clang on macOS, gcc elsewhere.
NATIVE_COMPILERS = {"win32": ("cl", "cl"), "darwin": ("clang", "clang++")}.get(sys.platform, ("gcc", "g++"))


def cmake_build(source, build_dir, *, cc=NATIVE_COMPILERS[0], cxx=NATIVE_COMPILERS[1], flags="", testing=True,
                werror=True, defines=(), python=sys.executable, build_type="RelWithDebInfo"):
    """Configure and build the project at source into build_dir, for python; returns build_dir.

    The flags given replace the environment's CFLAGS and CXXFLAGS: a lane's
    build is the same whoever runs it."""
    build_dir = Path(build_dir)
    configure = [
        build_tool("cmake"), "-S", str(source), "-B", str(build_dir), "-G", "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={build_tool('ninja')}",
        f"-DPython_EXECUTABLE={python}",
        f"-DCMAKE_C_COMPILER={compiler(cc)}",
        f"-DCMAKE_CXX_COMPILER={compiler(cxx)}",
        f"-DCMAKE_BUILD_TYPE={build_type}",
        f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
        f"-DCMAKE_SHARED_LINKER_FLAGS={flags}", f"-DCMAKE_MODULE_LINKER_FLAGS={flags}",
        f"-DVOSTRIMEL_TESTING={'ON' if testing else 'OFF'}",
        f"-DVOSTRIMEL_WERROR={'ON' if werror else 'OFF'}",
        *defines,
    ]
    with folder_lock(build_dir):
        for cmd in (configure, [build_tool("cmake"), "--build", str(build_dir)]):
            try:
                done = run_bounded(cmd, timeout=BUILD_TIMEOUT)
            except TimedOut as e:
                raise BuildFailed(str(e)) from None
            if done.returncode != 0:
                raise BuildFailed(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")
    return build_dir


def put(source, destination):
    """Copy by rename: a process that has the old library mapped keeps it intact.

    (Copying over it in place would rewrite pages under a running snippet of
    another test session, which then crashes.)"""
    # The same bytes need no copy; on Windows a library that a process has loaded cannot be replaced at all.
    if Path(destination).exists() and filecmp.cmp(source, destination, shallow=False):
        return
    partial = Path(f"{destination}.{os.getpid()}.partial")
    shutil.copy(source, partial)
    os.replace(partial, destination)


def lay_out(build_dir, suffix, product=None):
    """Put a build's libraries where the import system finds them, beside a copy of the package; (site, product).

    suffix is the extension suffix of the interpreter the build is for;
    product, when given, is a library built elsewhere (a wheel's) laid out
    in place of the build's own, in a site of its own: the build's own site
    keeps the build's library for whoever else runs on it."""
    build_dir = Path(build_dir)
    site = build_dir / "site"
    if product is not None:
        site = build_dir / f"site-given-{hashlib.sha256(str(Path(product).resolve()).encode()).hexdigest()[:8]}"
    (site / "quarn").mkdir(parents=True, exist_ok=True)
    put(ROOT / "quarn" / "__init__.py", site / "quarn" / "__init__.py")
    laid = site / "quarn" / f"vostrimel{suffix}"
    put(product or build_dir / f"vostrimel{suffix}", laid)
    put(build_dir / f"_quarn_testing{suffix}", site / f"_quarn_testing{suffix}")
    # Beside the product, so that importing it takes the same steps.
    put(build_dir / f"_quarn_baseline{suffix}", site / "quarn" / f"_quarn_baseline{suffix}")
    return site, laid


def clean_copy(destination):
    """The project's files as a clone has them, without anything built."""
    shutil.copytree(ROOT, destination, ignore=shutil.ignore_patterns(*NOT_COPIED))
    return Path(destination)


def packager_flags():
    """The compiler and linker flags a Debian package build would use, hardening all on, as the environment a
    packager builds with: CFLAGS, CXXFLAGS (the preprocessor's flags joined to both) and LDFLAGS.
    Raises Unavailable."""
    dpkg_buildflags = find_program("dpkg-buildflags", "apt-get install dpkg-dev")
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    flags = {name: run_bounded([dpkg_buildflags, "--get", name], timeout=60, env=env, check=True).stdout.strip()
             for name in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS")}
    return {"CFLAGS": f"{flags['CFLAGS']} {flags['CPPFLAGS']}", "CXXFLAGS": f"{flags['CXXFLAGS']} {flags['CPPFLAGS']}",
            "LDFLAGS": flags["LDFLAGS"]}


def asan_runtime():
    return run_bounded(["g++", "-print-file-name=libasan.so"], timeout=60, check=True).stdout.strip()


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


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    try:
        print(cmake_build(ROOT, sys.argv[1], flags=sys.argv[2] if len(sys.argv) == 3 else ""))
    except Exception as e:
        raise SystemExit(str(e))
