"""The other CPython 3.13 flavours the lanes run on: one the contributor names or has, else one built here.

    python3.13 -m tools.interpreters release|debug|freethreaded|tsan

prints the path of that flavour's interpreter. Each flavour is taken, in this
order, from its environment variable (QUARN_PYTHON_RELEASE, _DEBUG,
_FREETHREADED, _TSAN), from PATH under its usual name (python3.13d,
python3.13t; never the release, which must be a second interpreter beside the
machine's own), from the cache, or built into the cache from Debian's pristine
upstream tarball. The build changes nothing outside the cache (tools.cache).
Only missing build dependencies need root.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from tools import PIP_CACHE, ROOT, TimedOut, Unavailable, dependency_group, run_bounded
from tools.cache import cache_root, fetch_source, fetch_tarball, jobs, made_once, missing_packages, run, run_phase

FLAVOURS = {
    "release": [],
    "debug": ["--with-pydebug"],
    "freethreaded": ["--disable-gil"],
    "tsan": ["--disable-gil", "--with-thread-sanitizer"],
}
# What the suite needs on a flavour, a dependency group of pyproject.toml; a lane's own tools are its record's
# requirements (tools.lanes).
SUITE_GROUP = "test"
ENV_VARS = {flavour: f"QUARN_PYTHON_{flavour.upper()}" for flavour in FLAVOURS}
# Names a contributor's own builds usually have on PATH (Debian's python3.13-dbg, pyenv's 3.13t).
PATH_NAMES = {"debug": "python3.13d", "freethreaded": "python3.13t"}
# What each flavour must report of itself, so a wrong interpreter is never used.
PROBE = ("import sys, sysconfig; t = sysconfig.get_config_var('CONFIG_ARGS') or ''; "
         "print(sys.version_info[:2] == (3, 13), hasattr(sys, 'gettotalrefcount'), "
         "bool(sysconfig.get_config_var('Py_GIL_DISABLED')), 'thread-sanitizer' in t)")
EXPECTED = {"release": "True False False False", "debug": "True True False False",
            "freethreaded": "True False True False", "tsan": "True False True True"}
# Without the -dev packages the built interpreter lacks ssl and zlib, and pip cannot install the suite's needs.
BUILD_DEPENDENCIES = ["gcc", "make", "xz-utils", "libssl-dev", "zlib1g-dev", "libffi-dev", "libbz2-dev",
                      "liblzma-dev", "libsqlite3-dev", "libreadline-dev", "libncurses-dev", "uuid-dev"]


def free_threaded(flavour):
    return "--disable-gil" in FLAVOURS[flavour]


def how_to_get(flavour):
    ways = [f"set {ENV_VARS[flavour]} to a {flavour} CPython 3.13"]
    if flavour == "debug":
        ways.append("install Debian's python3.13-dbg (python3.13d on PATH)")
    if flavour == "freethreaded":
        ways.append("put a free-threaded 3.13 on PATH as python3.13t")
    ways.append(f"or build it: python3.13 -m tools.interpreters {flavour}")
    return "; ".join(ways)


def is_flavour(python, flavour):
    try:
        done = run_bounded([python, "-S", "-c", PROBE], timeout=120)
    except (OSError, TimedOut):
        return False
    return done.returncode == 0 and done.stdout.split() == EXPECTED[flavour].split()


def named(flavour):
    """The interpreter the contributor names or has on PATH, or None."""
    given = os.environ.get(ENV_VARS[flavour])
    if given:
        if not is_flavour(given, flavour):
            raise Unavailable(f"{ENV_VARS[flavour]}={given} is not a {flavour} CPython 3.13. "
                              f"To get one, {how_to_get(flavour)}")
        return Path(given)
    found = shutil.which(PATH_NAMES[flavour]) if flavour in PATH_NAMES else None
    return Path(found) if found and is_flavour(found, flavour) else None


def executable(prefix, flavour):
    # The TSan build runs from its build tree: nothing needs it installed.
    if flavour == "tsan":
        return prefix / "python"
    return prefix / "bin" / {"release": "python3.13", "debug": "python3.13d", "freethreaded": "python3.13t"}[flavour]


def mark_complete(prefix, version, recipe):
    """Written last: prefix holds a whole build of version, made as recipe (its configure options, less any
    temporary path) says."""
    (prefix / ".complete").write_text(json.dumps({"version": version, "recipe": list(recipe)}) + "\n")


def complete_as(prefix, recipe):
    """Whether prefix holds a whole build made as recipe says: one made otherwise (by an earlier tree of the
    project's, whose builds left other modules out, say) is not the build asked for, and is made again."""
    try:
        return json.loads((prefix / ".complete").read_text())["recipe"] == list(recipe)
    except (OSError, ValueError, TypeError, KeyError):
        return False


def cached(flavour):
    for prefix in sorted(cache_root().glob(f"3.13.*-{flavour}")):
        python = executable(prefix, flavour)
        if complete_as(prefix, configure_options(flavour, prefix)) and python.exists():
            return python
    return None


def version_of(tarball):
    return re.match(r"python3\.13_(3\.13\.\d+)\.orig\.tar\.xz", tarball.name).group(1)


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


# What no lane uses, left out of every flavour's build: CPython's own tests and their modules; pip in the
# installed tree (each lane's venv gets its own from ensurepip's wheel); debug information, which no check
# reads and which costs nearly a third of the compile (CFLAGS_NODIST: the interpreter's own objects only,
# not passed on to the extensions built for it).
LEFT_OUT = ["--disable-test-modules", "--without-ensurepip", "CFLAGS_NODIST=-g0"]
# The musl, free-threaded arm64 and ThreadSanitizer interpreters only run the suite's snippets and the wheel
# check, which use threading, subprocess, json, ctypes, importlib and _interpreters: the largest extension
# modules of the standard library, which they never import, are left out (pickle, datetime and decimal would
# fall back to their pure-Python forms), and the interpreter is optimised less. On 2 cores musl's make takes
# 44 s instead of 99 (72 s with the modules alone left out); what the snippets measure is the module.
NOT_IMPORTED = ["_decimal", "unicodedata", "pyexpat", "_elementtree", "_blake2", "_sha3", "_md5", "_sha1",
                "_multibytecodec", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp", "_codecs_kr",
                "_codecs_tw", "_asyncio", "_datetime", "_pickle", "_lsprof", "_zoneinfo", "_statistics", "cmath"]
SNIPPETS_ONLY = [*(f"py_cv_module_{name}=n/a" for name in NOT_IMPORTED), "OPT=-O1 -Wall"]


def unpacked(tarball, folder):
    """The CPython source tree of tarball, unpacked into folder."""
    with tarfile.open(tarball) as archive:
        archive.extractall(folder, filter="data")
    return next(Path(folder).glob("Python-3.13.*"))


# What autogen.sh runs: libffi's source package has no configure script.
LIBFFI_TOOLS = {"autoreconf": "autoconf", "aclocal": "automake", "libtoolize": "libtool"}


def fetch_libffi():
    """The upstream tarball of the stable suite's libffi (under the cache's lock)."""
    return fetch_source("libffi", "libffi_*.orig.tar.gz")


def build_libffi(scratch, compiler, host, log_file, what):
    """A static, position-independent libffi built by compiler under scratch, for the host given as configure's
    options (none: this machine); returns its pkg-config folder. CPython's _ctypes links it in, so the
    interpreter needs no libffi of the platform's when it runs."""
    with tarfile.open(fetch_libffi()) as archive:
        archive.extractall(scratch, filter="data")
    source = next(Path(scratch).glob("libffi-*"))
    prefix = Path(scratch) / "libffi"
    run_phase(f"{what}, autogen", ["./autogen.sh"], cwd=source, log_file=log_file)
    # CFLAGS given: unasked, configure tunes for the machine it runs on (-march). The static trampolines need
    # the kernel's headers, which musl-gcc does not see.
    run_phase(f"{what}, configure", ["./configure", *host, f"CC={compiler}", "CFLAGS=-O2", f"--prefix={prefix}",
                                     "--disable-shared", "--with-pic", "--disable-docs",
                                     "--disable-multi-os-directory", "--disable-exec-static-tramp"],
              cwd=source, log_file=log_file)
    run_phase(f"{what}, make", ["make", f"-j{jobs()}", "install"], cwd=source, log_file=log_file)
    return prefix / "lib" / "pkgconfig"


def configure_and_make(what, source, options, log_file, env=None, install=True):
    """CPython's configure, make and, unless install is off, make install in source: a phase each, which says
    what it does while it runs (tools.cache.run_phase), its output appended to log_file."""
    run_phase(f"{what}, configure", ["./configure", *options], cwd=source, log_file=log_file, env=env)
    run_phase(f"{what}, make", ["make", f"-j{jobs()}"], cwd=source, log_file=log_file, env=env)
    if install:
        run_phase(f"{what}, make install", ["make", "install"], cwd=source, log_file=log_file, env=env)


def configure_options(flavour, prefix):
    if flavour == "tsan":
        # Run in place, so linked statically: no library to find at run time. It runs only the racing
        # snippets, and ThreadSanitizer's own advice is -O1.
        return [*FLAVOURS[flavour], *LEFT_OUT, *SNIPPETS_ONLY]
    # $ORIGIN: the installed tree still runs when copied or moved elsewhere.
    return ["--enable-shared", f"--prefix={prefix}", *FLAVOURS[flavour], "LDFLAGS=-Wl,-rpath,\\$$ORIGIN/../lib",
            *LEFT_OUT]


def build_into(flavour, tarball):
    version = version_of(tarball)
    prefix = cache_root() / f"{version}-{flavour}"
    shutil.rmtree(prefix, ignore_errors=True)
    # The build's whole output, kept beside it (the phases print a line of it now and then).
    log_file = cache_root() / f"{version}-{flavour}.log"
    log_file.unlink(missing_ok=True)
    options = configure_options(flavour, prefix)
    what = f"CPython {version} {flavour}"
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        source = unpacked(tarball, scratch)
        if flavour == "tsan":
            source = source.rename(prefix)
        configure_and_make(what, source, options, log_file, install=flavour != "tsan")
        if flavour == "tsan":
            # Beside Python.h, as in an installed tree: CMake's FindPython reads the ABI flags there.
            shutil.copy(source / "pyconfig.h", source / "Include")
    mark_complete(prefix, version, options)
    return executable(prefix, flavour)


def find(flavour):
    """The flavour's interpreter: named, on PATH, cached or built here. Raises Unavailable."""
    def make():
        try:
            install_dependencies()
            return build_into(flavour, fetch_tarball())
        except Unavailable as e:
            raise Unavailable(f"no {flavour} CPython 3.13: {e}. To get one, {how_to_get(flavour)}") from None
    return named(flavour) or made_once(lambda: cached(flavour), make)


def venv(flavour, python=None):
    """A venv of the flavour's interpreter with the suite's requirements, made once and reused while they stay
    the same; returns its python. Raises Unavailable."""
    python = Path(python or find(flavour))
    requirements = dependency_group(SUITE_GROUP)
    key = hashlib.sha256("\n".join([str(python.resolve()), *requirements]).encode()).hexdigest()[:8]
    env_dir = ROOT / "build" / f"venv-{flavour}-{key}"
    venv_python = env_dir / "bin" / "python"
    if not (env_dir / ".complete").exists():
        shutil.rmtree(env_dir, ignore_errors=True)
        try:
            run([python, "-m", "venv", env_dir], stdout=subprocess.DEVNULL)
            # pip's cache below build/, not the user's. The group's requirements are given as such, so that the
            # interpreter's own pip takes them, however old (--group needs pip 25.1).
            run([venv_python, "-m", "pip", "install", "-q", *requirements],
                env={**os.environ, "PIP_CACHE_DIR": str(PIP_CACHE)})
        except subprocess.CalledProcessError as e:
            raise Unavailable(f"the {SUITE_GROUP} group does not install on the {flavour} interpreter ({e})") from None
        (env_dir / ".complete").write_text("")
    return venv_python


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in FLAVOURS:
        raise SystemExit(__doc__)
    try:
        print(find(sys.argv[1]))
    except Unavailable as e:
        raise SystemExit(str(e))
