"""musl CPython 3.13, built here with Debian's musl-gcc from the tarball the other flavours use.

    python3.13 -m tools.platforms musl|musl-freethreaded

prints the interpreter (the default build, or --disable-gil), building it
into the interpreter cache on first use. Only the core, the pure-Python
standard library and ctypes are built: musl-gcc sees none of the host's
headers (its zlib, OpenSSL and the like are glibc builds), so the one library
configure is offered is a static libffi built for musl first, from Debian's
source package (autoreconf'd: its tarball has no configure script). What the
suite's snippets use (threading, _interpreters, subprocess, ctypes, json,
importlib) is all there; zlib, and so pip, is not.
"""
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from tools import TimedOut, Unavailable, run_bounded
from tools.cache import SUITE, cache_lock, cache_root, fetch_tarball, jobs, private_apt, run, run_phase
from tools.interpreters import version_of

FLAVOURS = {"musl": [], "musl-freethreaded": ["--disable-gil"]}
ARCHITECTURE = "x86_64"
TRIPLET = f"{ARCHITECTURE}-linux-musl"
# What each flavour's interpreter must say of itself: its extension suffix names musl, and its ABI.
EXT_SUFFIXES = {"musl": f".cpython-313-{TRIPLET}.so", "musl-freethreaded": f".cpython-313t-{TRIPLET}.so"}
# musl-gcc passes the host gcc's multiarch answer (x86_64-linux-gnu) through, and configure then refuses the
# triplet it computed (x86_64-linux-musl) as an internal error: the target has no multiarch answer to give.
COMPILER = """#!/bin/sh
for arg in "$@"; do [ "$arg" = --print-multiarch ] && exit 0; done
exec musl-gcc "$@"
"""
PROBE = "import ctypes, sys, sysconfig; print(sys.version_info[:2] == (3, 13), sysconfig.get_config_var('EXT_SUFFIX'))"


def executable(prefix, flavour):
    return prefix / "bin" / abi_name(flavour)


def is_flavour(python, flavour):
    try:
        done = run_bounded([python, "-S", "-c", PROBE], timeout=120)
    except (OSError, TimedOut):
        return False
    return done.returncode == 0 and done.stdout.split() == ["True", EXT_SUFFIXES[flavour]]


def cached(flavour):
    for prefix in sorted(cache_root().glob(f"3.13.*-{flavour}")):
        python = executable(prefix, flavour)
        if (prefix / ".complete").exists() and is_flavour(python, flavour):
            return python
    return None


# Programs the build needs beyond CPython's own: musl-gcc, and autoreconf's for libffi.
TOOLS = {"musl-gcc": "musl-tools", "make": "make", "gcc": "gcc", "autoreconf": "autoconf", "aclocal": "automake",
         "libtoolize": "libtool"}


def fetch_libffi():
    """The upstream tarball of the stable suite's libffi, downloaded once into the cache (under its lock)."""
    tarballs = cache_root() / "tarballs"
    found = sorted(tarballs.glob("libffi_*.orig.tar.gz"))
    if found:
        return found[-1]
    apt = ["apt-get", *private_apt(cache_root() / "apt"), "-qq"]
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        try:
            run([*apt, "update"], stdout=subprocess.DEVNULL)
            run([*apt, "source", "--download-only", f"libffi/{SUITE}"], cwd=scratch, stdout=subprocess.DEVNULL)
        except subprocess.CalledProcessError as e:
            raise Unavailable(f"downloading libffi's source from the {SUITE} suite failed ({e})") from None
        tarball = next(Path(scratch).glob("libffi_*.orig.tar.gz"))
        tarballs.mkdir(parents=True, exist_ok=True)
        shutil.move(str(tarball), tarballs / tarball.name)
    return tarballs / tarball.name


def build_libffi(scratch, compiler, log_file):
    """A static, position-independent libffi for musl under scratch; returns its pkg-config folder."""
    with tarfile.open(fetch_libffi()) as archive:
        archive.extractall(scratch, filter="data")
    source = next(Path(scratch).glob("libffi-*"))
    prefix = Path(scratch) / "libffi"
    run_phase("libffi for musl, autogen", ["./autogen.sh"], cwd=source, log_file=log_file)
    # CFLAGS given: unasked, configure tunes for the machine it runs on (-march). The static trampolines need
    # the kernel's headers, which musl-gcc does not see.
    run_phase("libffi for musl, configure", ["./configure", f"CC={compiler}", "CFLAGS=-O2", f"--prefix={prefix}",
                                             "--disable-shared", "--with-pic", "--disable-docs",
                                             "--disable-multi-os-directory", "--disable-exec-static-tramp"],
              cwd=source, log_file=log_file)
    run_phase("libffi for musl, make", ["make", f"-j{jobs()}", "install"], cwd=source, log_file=log_file)
    return prefix / "lib" / "pkgconfig"


def configure_options(flavour, prefix, compiler, libraries):
    # Shared, so that a preloaded library can replace a symbol of libpython (the executable's own symbols come
    # first in every lookup); $ORIGIN keeps the tree runnable where it is copied. pkg-config offers only the
    # musl libffi: the host's libraries are glibc builds whose headers musl-gcc cannot see.
    return ["--enable-shared", f"--prefix={prefix}", *FLAVOURS[flavour], "--disable-test-modules",
            "--without-ensurepip", f"CC={compiler}", f"PKG_CONFIG_LIBDIR={libraries}", "PKG_CONFIG_PATH=",
            "LDFLAGS=-Wl,-rpath,\\$$ORIGIN/../lib"]


def build_into(flavour, tarball):
    version = version_of(tarball)
    prefix = cache_root() / f"{version}-{flavour}"
    shutil.rmtree(prefix, ignore_errors=True)
    wrapper = cache_root() / "musl-cc"
    wrapper.write_text(COMPILER)
    wrapper.chmod(0o755)
    log_file = cache_root() / f"{version}-{flavour}.log"
    log_file.unlink(missing_ok=True)
    what = f"CPython {version} {flavour}"
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        with tarfile.open(tarball) as archive:
            archive.extractall(scratch, filter="data")
        source = next(Path(scratch).glob("Python-3.13.*"))
        libraries = build_libffi(scratch, wrapper, log_file)
        run_phase(f"{what}, configure", ["./configure", *configure_options(flavour, prefix, wrapper, libraries)],
                  cwd=source, log_file=log_file)
        run_phase(f"{what}, make", ["make", f"-j{jobs()}"], cwd=source, log_file=log_file)
        run_phase(f"{what}, make install", ["make", "install"], cwd=source, log_file=log_file)
    python = executable(prefix, flavour)
    if not is_flavour(python, flavour):
        raise Unavailable(f"the {what} built does not run or is not {flavour} (see {log_file})")
    (prefix / ".complete").write_text(version + "\n")
    return python


def find(flavour="musl"):
    """The musl interpreter of that flavour, cached or built here. Raises Unavailable."""
    with cache_lock():
        python = cached(flavour)
        if python is not None:
            return python
        missing = sorted({package for program, package in TOOLS.items() if shutil.which(program) is None})
        if missing:
            raise Unavailable(f"no {flavour} CPython 3.13: its build needs apt-get install {' '.join(missing)}")
        try:
            return build_into(flavour, fetch_tarball())
        except Unavailable as e:
            raise Unavailable(f"no {flavour} CPython 3.13: {e}") from None


def abi_name(flavour):
    """python3.13 or python3.13t: how the flavour's headers folder and libpython are named."""
    return "python3.13t" if "--disable-gil" in FLAVOURS[flavour] else "python3.13"


def headers(python, flavour):
    """The include folder of the flavour's interpreter: Python.h and its own pyconfig.h."""
    return Path(python).parent.parent / "include" / abi_name(flavour)


def libpython(python, flavour):
    """The flavour's libpython: where an extension's undefined names are found at load."""
    return Path(python).parent.parent / "lib" / f"lib{abi_name(flavour)}.so"
