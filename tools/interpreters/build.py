"""The one build of a CPython recipe from the tarball: unpacked, its libffi first where the platform's cannot be
used, configured, made and installed (or run in place), checked to be the recipe's, then marked complete.

musl's compilers see none of the host's headers (its zlib, OpenSSL and the like are glibc builds), and a cross
build cannot link the build machine's libraries: for those, the one library configure is offered is a static
libffi built for the target first, from Debian's source package (autoreconf'd: it has no configure script), so
ctypes works; zlib, and so pip, is not there. The musl aarch64 builds use the aarch64 cross compiler over
Debian's arm64 musl, given to it the way musl-gcc gives its own: by a specs file.
"""
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from tools import Unavailable
from tools.interpreters.recipes import HOST, entry, executable, mark_complete
from tools.interpreters.runners import AARCH64_LIBC, is_recipe
from tools.interpreters.cache import (cache_root, download_packages, fetch_source, fetch_tarball, jobs,
                                      missing_packages, run, run_phase)

# What no lane uses, left out of every build: CPython's own tests and their modules; pip in the installed tree
# (each lane's venv gets its own from ensurepip's wheel); debug information, which no check reads and which
# costs nearly a third of the compile (CFLAGS_NODIST: the interpreter's own objects only, not passed on to the
# extensions built for it).
LEFT_OUT = ["--disable-test-modules", "--without-ensurepip", "CFLAGS_NODIST=-g0"]
# The trimmed interpreters only run the suite's snippets and the wheel check, which use threading, subprocess,
# json, ctypes, importlib and _interpreters: the largest extension modules of the standard library, which they
# never import, are left out (pickle, datetime and decimal would fall back to their pure-Python forms), and the
# interpreter is optimised less. On 2 cores musl's make takes 44 s instead of 99; what the snippets measure is
# the module.
NOT_IMPORTED = ["_decimal", "unicodedata", "pyexpat", "_elementtree", "_blake2", "_sha3", "_md5", "_sha1",
                "_multibytecodec", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp", "_codecs_kr",
                "_codecs_tw", "_asyncio", "_datetime", "_pickle", "_lsprof", "_zoneinfo", "_statistics", "cmath"]
TRIMMED = [*(f"py_cv_module_{name}=n/a" for name in NOT_IMPORTED), "OPT=-O1 -Wall"]
# Without the -dev packages a host build lacks ssl and zlib, and pip cannot install the suite's needs.
BUILD_DEPENDENCIES = ["gcc", "make", "xz-utils", "libssl-dev", "zlib1g-dev", "libffi-dev", "libbz2-dev",
                      "liblzma-dev", "libsqlite3-dev", "libreadline-dev", "libncurses-dev", "uuid-dev"]
# What autogen.sh runs: libffi's source package has no configure script.
LIBFFI_TOOLS = {"autoreconf": "autoconf", "aclocal": "automake", "libtoolize": "libtool"}
# The target's compiler of each cross or musl build, and its Debian package.
COMPILERS = {("x86_64", "musl"): ("musl-gcc", "musl-tools"),
             ("aarch64", "musl"): ("aarch64-linux-gnu-gcc", "gcc-aarch64-linux-gnu"),
             ("aarch64", "gnu"): ("aarch64-linux-gnu-gcc", "gcc-aarch64-linux-gnu")}
# musl-gcc passes the host gcc's multiarch answer (x86_64-linux-gnu) through, and configure then refuses the
# triplet it computed (x86_64-linux-musl) as an internal error: the target has no multiarch answer to give.
# Without -mno-outline-atomics libgcc's atomics would ask glibc for __getauxval.
MUSL_WRAPPERS = {"x86_64": 'exec musl-gcc "$@"\n',
                 "aarch64": 'exec aarch64-linux-gnu-gcc -mno-outline-atomics "$@" -specs {sysroot}/musl-gcc.specs\n'}
NO_MULTIARCH = '#!/bin/sh\nfor arg in "$@"; do [ "$arg" = --print-multiarch ] && exit 0; done\n'
# What configure cannot find out by running a program for another architecture.
CROSS_ANSWERS = "ac_cv_file__dev_ptmx=yes\nac_cv_file__dev_ptc=no\nac_cv_buggy_getaddrinfo=no\n"
MUSL_AARCH64_PACKAGES = ["musl", "musl-dev"]


def own_libffi(recipe):
    """Whether the build links a libffi built for it: the host's is a glibc build of this architecture."""
    return recipe.cross or recipe.libc == "musl"


def host_options(recipe):
    if not recipe.cross:
        return []
    return [f"--host={recipe.arch}-linux-{recipe.libc}", f"--build={HOST}-pc-linux-gnu"]


def configure_options(recipe, prefix):
    """configure's options for the recipe installed at prefix, less those the build adds that name its compiler
    wrapper or its build python: what its entry is recorded as made with."""
    options = [*recipe.options, *host_options(recipe), *LEFT_OUT, *(TRIMMED if recipe.trimmed else [])]
    # Shared, so that a preloaded library can replace a symbol of libpython (the executable's own symbols come
    # first in every lookup); $ORIGIN keeps the tree runnable where it is copied. The in-place build is linked
    # statically: no library to find at run time.
    if not recipe.in_place:
        options += ["--enable-shared", f"--prefix={prefix}", "LDFLAGS=-Wl,-rpath,\\$$ORIGIN/../lib"]
    return options


def musl_aarch64_sysroot():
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
        download_packages(MUSL_AARCH64_PACKAGES, scratch, "arm64", "no aarch64 musl")
        for deb in sorted(Path(scratch).glob("*.deb")):
            run(["dpkg-deb", "-x", deb, sysroot])
    # The loader is /lib/ld-musl-aarch64.so.1 to the programs; Debian's merged /usr has it under usr/lib.
    (sysroot / "lib").symlink_to("usr/lib")
    specs = (sysroot / "usr" / "lib" / "aarch64-linux-musl" / "musl-gcc.specs").read_text()
    # Its own paths, but the loader's, which is where the programs look for it when they run.
    (sysroot / "musl-gcc.specs").write_text(specs.replace("/usr/", f"{sysroot}/usr/"))
    (sysroot / ".complete").write_text("")
    return sysroot


def compiler(recipe, folder):
    """The C compiler configure is given (None: its own choice), a wrapper written into folder for musl."""
    if recipe.libc != "musl":
        return COMPILERS[(recipe.arch, recipe.libc)][0] if recipe.cross else None
    sysroot = musl_aarch64_sysroot() if recipe.arch == "aarch64" else None
    wrapper = Path(folder) / "musl-cc"
    wrapper.write_text(NO_MULTIARCH + MUSL_WRAPPERS[recipe.arch].format(sysroot=sysroot))
    wrapper.chmod(0o755)
    return wrapper


def check_tools(recipe):
    """What the build needs that is missing, as Unavailable: the host build's Debian packages are installed (as
    root), the other builds' programs named."""
    if not recipe.cross and recipe.libc == "gnu":
        install_dependencies()
    needed = {"make": "make", "gcc": "gcc", **(LIBFFI_TOOLS if own_libffi(recipe) else {})}
    if own_libffi(recipe):
        program, package = COMPILERS[(recipe.arch, recipe.libc)]
        needed[program] = package
    if recipe.cross:
        needed["qemu-aarch64-static"] = "qemu-user-static"
    missing = sorted({package for program, package in needed.items() if shutil.which(program) is None})
    if recipe.cross and recipe.libc == "gnu" and not AARCH64_LIBC.is_dir():
        missing.append("g++-aarch64-linux-gnu")
    if missing:
        raise Unavailable(f"its build needs apt-get install {' '.join(missing)}")


def install_dependencies():
    if shutil.which("dpkg-query") is None:
        raise Unavailable("no dpkg here (not Debian) to check the build's dependencies")
    missing = missing_packages(BUILD_DEPENDENCIES)
    if not missing:
        return
    if os.geteuid() != 0:
        raise Unavailable(f"the build needs Debian packages that only root can install: "
                          f"sudo apt-get install {' '.join(missing)}")
    run(["apt-get", "install", "-y", "-qq", *missing],
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)


def version_of(tarball):
    return re.match(r"python3\.13_(3\.13\.\d+)\.orig\.tar\.xz", Path(tarball).name).group(1)


def unpacked(tarball, folder):
    """The CPython source tree of tarball, unpacked into folder."""
    with tarfile.open(tarball) as archive:
        archive.extractall(folder, filter="data")
    return next(Path(folder).glob("Python-3.13.*"))


def build_libffi(scratch, cc, host, log_file, what):
    """A static, position-independent libffi built by cc under scratch, for the host given as configure's options;
    returns its pkg-config folder. CPython's _ctypes links it in, so the interpreter needs no libffi of the
    platform's when it runs."""
    with tarfile.open(fetch_source("libffi", "libffi_*.orig.tar.gz")) as archive:
        archive.extractall(scratch, filter="data")
    source = next(Path(scratch).glob("libffi-*"))
    prefix = Path(scratch) / "libffi"
    run_phase(f"{what}, autogen", ["./autogen.sh"], cwd=source, log_file=log_file)
    # CFLAGS given: unasked, configure tunes for the machine it runs on (-march). The static trampolines need
    # the kernel's headers, which musl-gcc does not see.
    run_phase(f"{what}, configure", ["./configure", *host, f"CC={cc}", "CFLAGS=-O2", f"--prefix={prefix}",
                                     "--disable-shared", "--with-pic", "--disable-docs",
                                     "--disable-multi-os-directory", "--disable-exec-static-tramp"],
              cwd=source, log_file=log_file)
    run_phase(f"{what}, make", ["make", f"-j{jobs()}", "install"], cwd=source, log_file=log_file)
    return prefix / "lib" / "pkgconfig"


def configure_and_make(what, source, options, log_file, env=None, install=True):
    """CPython's configure, make and, unless install is off, make install in source: a phase each, which says
    what it does while it runs (tools.interpreters.cache.run_phase), its output appended to log_file."""
    run_phase(f"{what}, configure", ["./configure", *options], cwd=source, log_file=log_file, env=env)
    run_phase(f"{what}, make", ["make", f"-j{jobs()}"], cwd=source, log_file=log_file, env=env)
    if install:
        run_phase(f"{what}, make install", ["make", "install"], cwd=source, log_file=log_file, env=env)


def build_into(recipe, build_python=None):
    """The recipe built into its entry from the tarball (under the cache's lock); returns its interpreter.
    Raises Unavailable."""
    check_tools(recipe)
    tarball = fetch_tarball()
    version = version_of(tarball)
    prefix = entry(recipe.name)
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.mkdir(parents=True)
    # The build's whole output, kept beside it (the phases print a line of it now and then).
    log_file = prefix.parent / f"{recipe.name}.log"
    log_file.unlink(missing_ok=True)
    what = f"CPython {version} {recipe.name}"
    env = dict(os.environ)
    options = list(configure_options(recipe, prefix))
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        source = unpacked(tarball, scratch)
        cc = compiler(recipe, prefix)
        if own_libffi(recipe):
            libraries = build_libffi(scratch, cc, host_options(recipe)[:1], log_file, f"libffi for {recipe.name}")
            # pkg-config offers only that libffi: the build machine's libraries are not the target's.
            env.update(PKG_CONFIG_LIBDIR=str(libraries), PKG_CONFIG_PATH="")
        if recipe.cross:
            (Path(scratch) / "config.site").write_text(CROSS_ANSWERS)
            env["CONFIG_SITE"] = str(Path(scratch) / "config.site")
            options.append(f"--with-build-python={build_python}")
        options += [f"CC={cc}"] if recipe.libc == "musl" else []
        if recipe.in_place:
            prefix.rmdir()
            source = source.rename(prefix)
        configure_and_make(what, source, options, log_file, env=env, install=not recipe.in_place)
        if recipe.in_place:
            # Beside Python.h, as in an installed tree: CMake's FindPython reads the ABI flags there.
            shutil.copy(source / "pyconfig.h", source / "Include")
    python = executable(recipe.name, prefix)
    if not is_recipe(recipe.name, python):
        raise Unavailable(f"the {what} built does not run or is not {recipe.name} (see {log_file})")
    mark_complete(prefix, version, configure_options(recipe, prefix))
    return python

