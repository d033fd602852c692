"""musl CPython 3.13, built here from the tarball the other flavours use: with Debian's musl-gcc for x86_64, and
for aarch64 with the aarch64 lane's cross compiler over Debian's arm64 musl, run under qemu-user.

    python3.13 -m tools.platforms musl|musl-freethreaded|musl-aarch64|musl-aarch64-freethreaded

prints the interpreter (x86_64 or aarch64, --disable-gil or not), building it
into the interpreter cache on first use. Only the core, the pure-Python
standard library and ctypes are built (less what the snippets never import:
tools.interpreters.NOT_IMPORTED): musl's compilers see none of the
host's headers (its zlib, OpenSSL and the like are glibc builds), so the one
library configure is offered is a static libffi built for musl first, from
Debian's source package (autoreconf'd: its tarball has no configure script).
What the suite's snippets use (threading, _interpreters, subprocess, ctypes,
json, importlib) is all there; zlib, and so pip, is not.
"""
import os
import shutil
import tempfile
from pathlib import Path

from tools import TimedOut, Unavailable, interpreters, platforms, run_bounded
from tools.cache import cache_root, download_packages, fetch_tarball, made_once, run

# Each flavour's architecture and configure options of its own.
FLAVOURS = {"musl": ("x86_64", []), "musl-freethreaded": ("x86_64", ["--disable-gil"]),
            "musl-aarch64": ("aarch64", []), "musl-aarch64-freethreaded": ("aarch64", ["--disable-gil"])}


def architecture(flavour):
    return FLAVOURS[flavour][0]


def free_threaded(flavour):
    return "--disable-gil" in FLAVOURS[flavour][1]


def cross(flavour):
    return architecture(flavour) != os.uname().machine


# What each flavour's interpreter must say of itself: its extension suffix names musl, its architecture and ABI.
EXT_SUFFIXES = {f: f".cpython-313{'t' if free_threaded(f) else ''}-{architecture(f)}-linux-musl.so" for f in FLAVOURS}
# musl-gcc passes the host gcc's multiarch answer (x86_64-linux-gnu) through, and configure then refuses the
# triplet it computed (x86_64-linux-musl) as an internal error: the target has no multiarch answer to give.
# For aarch64 the cross compiler is given Debian's arm64 musl the way musl-gcc gives its own: by a specs file;
# without -mno-outline-atomics libgcc's atomics would ask glibc for __getauxval.
COMPILERS = {"x86_64": 'exec musl-gcc "$@"\n',
             "aarch64": 'exec aarch64-linux-gnu-gcc -mno-outline-atomics "$@" -specs {sysroot}/musl-gcc.specs\n'}
NO_MULTIARCH = '#!/bin/sh\nfor arg in "$@"; do [ "$arg" = --print-multiarch ] && exit 0; done\n'
# What configure cannot find out by running a program for another architecture.
CROSS_ANSWERS = "ac_cv_file__dev_ptmx=yes\nac_cv_file__dev_ptc=no\nac_cv_buggy_getaddrinfo=no\n"
PROBE = "import ctypes, sys, sysconfig; print(sys.version_info[:2] == (3, 13), sysconfig.get_config_var('EXT_SUFFIX'))"
AARCH64_PACKAGES = ["musl", "musl-dev"]


def aarch64_sysroot():
    """Debian's arm64 musl (its loader, libc and headers), unpacked into the cache on first use, with a specs
    file that points the cross compiler there. Call it under the cache's lock. Raises Unavailable."""
    sysroot = cache_root() / "musl-aarch64-sysroot"
    if (sysroot / ".complete").exists():
        return sysroot
    for program, package in (("apt-get", "apt"), ("dpkg-deb", "dpkg")):
        if shutil.which(program) is None:
            raise Unavailable(f"no aarch64 musl: {program} is missing (apt-get install {package})")
    shutil.rmtree(sysroot, ignore_errors=True)
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        download_packages(AARCH64_PACKAGES, scratch, "arm64", "no aarch64 musl")
        for deb in sorted(Path(scratch).glob("*.deb")):
            run(["dpkg-deb", "-x", deb, sysroot])
    # The loader is /lib/ld-musl-aarch64.so.1 to the programs; Debian's merged /usr has it under usr/lib.
    (sysroot / "lib").symlink_to("usr/lib")
    specs = (sysroot / "usr" / "lib" / "aarch64-linux-musl" / "musl-gcc.specs").read_text()
    # Its own paths, but the loader's, which is where the programs look for it when they run.
    (sysroot / "musl-gcc.specs").write_text(specs.replace("/usr/", f"{sysroot}/usr/"))
    (sysroot / ".complete").write_text("")
    return sysroot


def command(python, flavour):
    """How the flavour's interpreter is started here: itself, or under qemu-user for another architecture.
    Raises Unavailable."""
    if not cross(flavour):
        return [str(python)]
    return [platforms.qemu(), "-L", str(cache_root() / "musl-aarch64-sysroot"), str(python)]


def prefix_of(flavour, version):
    """Where the flavour's interpreter of that version is installed in the cache. Named by flavour first: the
    other flavours' and platforms' folders are found as 3.13.*-freethreaded, 3.13.*-aarch64 and the like,
    which a musl folder must never match."""
    return cache_root() / f"{flavour}-{version}"


def executable(prefix, flavour):
    return prefix / "bin" / abi_name(flavour)


def is_flavour(python, flavour):
    try:
        done = run_bounded([*command(python, flavour), "-S", "-c", PROBE], timeout=300)
    except (OSError, TimedOut):
        return False
    return done.returncode == 0 and done.stdout.split() == ["True", EXT_SUFFIXES[flavour]]


def recipe(flavour):
    """The flavour's configure options that name no temporary path: what its cache entry is made as."""
    return [*FLAVOURS[flavour][1], *host_options(flavour), *interpreters.LEFT_OUT, *interpreters.SNIPPETS_ONLY]


def cached(flavour):
    for prefix in sorted(cache_root().glob(f"{flavour}-3.13.*")):
        python = executable(prefix, flavour)
        if interpreters.complete_as(prefix, recipe(flavour)) and is_flavour(python, flavour):
            return python
    return None


# Programs the build needs beyond CPython's own: the compiler, and autoreconf's for libffi.
TOOLS = {"make": "make", "gcc": "gcc", **interpreters.LIBFFI_TOOLS}
TARGET_TOOLS = {"x86_64": {"musl-gcc": "musl-tools"},
                "aarch64": {"aarch64-linux-gnu-gcc": "gcc-aarch64-linux-gnu",
                            "qemu-aarch64-static": "qemu-user-static"}}


def host_options(flavour):
    """configure's options for a build for another architecture; none for this one's."""
    if not cross(flavour):
        return []
    return [f"--host={architecture(flavour)}-linux-musl", f"--build={os.uname().machine}-pc-linux-gnu"]


def configure_options(flavour, prefix, compiler, libraries, build_python):
    # Shared, so that a preloaded library can replace a symbol of libpython (the executable's own symbols come
    # first in every lookup); $ORIGIN keeps the tree runnable where it is copied. pkg-config offers only the
    # musl libffi: the host's libraries are glibc builds whose headers musl-gcc cannot see.
    build_python = [f"--with-build-python={build_python}"] if cross(flavour) else []
    return ["--enable-shared", f"--prefix={prefix}", *recipe(flavour), *build_python,
            f"CC={compiler}", f"PKG_CONFIG_LIBDIR={libraries}", "PKG_CONFIG_PATH=",
            "LDFLAGS=-Wl,-rpath,\\$$ORIGIN/../lib"]


def build_into(flavour, tarball, build_python):
    version = interpreters.version_of(tarball)
    prefix = prefix_of(flavour, version)
    shutil.rmtree(prefix, ignore_errors=True)
    sysroot = aarch64_sysroot() if architecture(flavour) == "aarch64" else None
    wrapper = cache_root() / f"musl-cc-{architecture(flavour)}"
    wrapper.write_text(NO_MULTIARCH + COMPILERS[architecture(flavour)].format(sysroot=sysroot))
    wrapper.chmod(0o755)
    log_file = cache_root() / f"{flavour}-{version}.log"
    log_file.unlink(missing_ok=True)
    what = f"CPython {version} {flavour}"
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        source = interpreters.unpacked(tarball, scratch)
        libraries = interpreters.build_libffi(scratch, wrapper, host_options(flavour), log_file, "libffi for musl")
        answers = Path(scratch) / "config.site"
        answers.write_text(CROSS_ANSWERS if cross(flavour) else "")
        interpreters.configure_and_make(what, source, configure_options(flavour, prefix, wrapper, libraries,
                                                                        build_python),
                                        log_file, env={**os.environ, "CONFIG_SITE": str(answers)})
    python = executable(prefix, flavour)
    if not is_flavour(python, flavour):
        raise Unavailable(f"the {what} built does not run or is not {flavour} (see {log_file})")
    interpreters.mark_complete(prefix, version, recipe(flavour))
    return python


def find(flavour="musl"):
    """The musl interpreter of that flavour, cached or built here. Raises Unavailable."""
    def make(build_python):
        needed = {**TOOLS, **TARGET_TOOLS[architecture(flavour)]}
        missing = sorted({package for program, package in needed.items() if shutil.which(program) is None})
        if missing:
            raise Unavailable(f"no {flavour} CPython 3.13: its build needs apt-get install {' '.join(missing)}")
        try:
            return build_into(flavour, fetch_tarball(), build_python)
        except Unavailable as e:
            raise Unavailable(f"no {flavour} CPython 3.13: {e}") from None
    # A cross build runs a CPython of the tarball's own version for what it cannot run of its own (freezing
    # the standard library's start-up modules, with the new standard library): the release flavour.
    return made_once(lambda: cached(flavour), make,
                     prepare=lambda: interpreters.find("release") if cross(flavour) else None)


def abi_name(flavour):
    """python3.13 or python3.13t: how the flavour's headers folder and libpython are named."""
    return "python3.13t" if free_threaded(flavour) else "python3.13"


def headers(python, flavour):
    """The include folder of the flavour's interpreter: Python.h and its own pyconfig.h."""
    return Path(python).parent.parent / "include" / abi_name(flavour)


def libpython(python, flavour):
    """The flavour's libpython: where an extension's undefined names are found at load."""
    return Path(python).parent.parent / "lib" / f"lib{abi_name(flavour)}.so"
