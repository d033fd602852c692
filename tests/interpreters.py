"""The other CPython 3.13 flavours the suite runs on: one the contributor names or has, else one built here.

    python3.13 tests/interpreters.py release|debug|freethreaded|tsan

prints the path of that flavour's interpreter. Each flavour is taken, in this
order, from its environment variable (QUARN_PYTHON_RELEASE, _DEBUG,
_FREETHREADED, _TSAN), from PATH under its usual name (python3.13d,
python3.13t; never the release, which must be a second interpreter beside the
machine's own), from the cache, or built into the cache from Debian's pristine
upstream tarball. The build changes nothing outside the cache: apt runs on a
private sources list, lists and cache folders there, and the tarball's
download needs no root. Only missing build dependencies need root.
"""
import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

# Debian's stable suite, whose python3.13 does not move.
SUITE = "trixie"
FLAVOURS = {
    "release": [],
    "debug": ["--with-pydebug"],
    "freethreaded": ["--disable-gil"],
    "tsan": ["--disable-gil", "--with-thread-sanitizer"],
}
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


class Unavailable(Exception):
    """The flavour cannot be had here; the message says why and how to get it."""


def cache_root():
    base = os.environ.get("QUARN_INTERPRETER_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quarn-interpreters")
    return Path(base)


def log(*words):
    print("[interpreters]", *words, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    log("+", " ".join(map(str, cmd)))
    subprocess.run(cmd, check=True, **kwargs)


def jobs():
    """Cores this process may use (taskset counts; os.cpu_count() does not)."""
    return str(len(os.sched_getaffinity(0)))


def how_to_get(flavour):
    ways = [f"set {ENV_VARS[flavour]} to a {flavour} CPython 3.13"]
    if flavour == "debug":
        ways.append("install Debian's python3.13-dbg (python3.13d on PATH)")
    if flavour == "freethreaded":
        ways.append("put a free-threaded 3.13 on PATH as python3.13t")
    ways.append(f"or build it: python3.13 tests/interpreters.py {flavour}")
    return "; ".join(ways)


def is_flavour(python, flavour):
    done = subprocess.run([str(python), "-S", "-c", PROBE], capture_output=True, text=True)
    return done.returncode == 0 and done.stdout.split() == EXPECTED[flavour].split()


def named(flavour):
    """The interpreter the contributor names or has on PATH, or None."""
    given = os.environ.get(ENV_VARS[flavour])
    if given:
        if not is_flavour(given, flavour):
            raise Unavailable(f"{ENV_VARS[flavour]}={given} is not a {flavour} CPython 3.13")
        return Path(given)
    found = shutil.which(PATH_NAMES[flavour]) if flavour in PATH_NAMES else None
    return Path(found) if found and is_flavour(found, flavour) else None


def executable(prefix, flavour):
    # The TSan build runs from its build tree: nothing needs it installed.
    if flavour == "tsan":
        return prefix / "python"
    return prefix / "bin" / {"release": "python3.13", "debug": "python3.13d", "freethreaded": "python3.13t"}[flavour]


def cached(flavour):
    for prefix in sorted(cache_root().glob(f"3.13.*-{flavour}")):
        python = executable(prefix, flavour)
        if (prefix / ".complete").exists() and python.exists():
            return python
    return None


def debian_mirror():
    """The Debian mirror the machine's apt already uses: the URIs line of its sources."""
    for path in sorted(Path("/etc/apt").glob("sources.list.d/*.sources")):
        for stanza in path.read_text().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+):\s*(.+)$", stanza, re.M))
            uris = fields.get("URIs", "").split()
            if "deb" in fields.get("Types", "").split() and uris and "security" not in fields.get("Suites", ""):
                return uris[0], fields.get("Signed-By")
    one_line = Path("/etc/apt/sources.list")
    for line in one_line.read_text().splitlines() if one_line.exists() else []:
        words = line.split()
        if words[:1] == ["deb"] and "security" not in line:
            return next(w for w in words[1:] if "://" in w), None
    return None, None


def missing_packages(packages):
    return [p for p in packages
            if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                              text=True).stdout != "install ok installed"]


def private_apt(root, kind="deb-src", architecture=None):
    """apt options for a sources list, lists, cache and package state of its own under root:
    nothing under /etc/apt or /var/lib is read for packages or written."""
    uri, signed_by = debian_mirror()
    if uri is None:
        raise Unavailable("no Debian mirror in the machine's apt sources")
    options = [f"signed-by={signed_by}"] if signed_by else []
    options += [f"arch={architecture}"] if architecture else []
    sources = root / "sources.list"
    (root / "lists" / "partial").mkdir(parents=True, exist_ok=True)
    (root / "cache" / "archives" / "partial").mkdir(parents=True, exist_ok=True)
    (root / "status").touch()
    sources.write_text(f"{kind} {'[' + ' '.join(options) + '] ' if options else ''}{uri} {SUITE} main\n")
    # As root apt would hand the download to its _apt user, who cannot write a private cache.
    chosen = ["-o", "APT::Sandbox::User=root", "-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=-",
              "-o", f"Dir::State::Lists={root / 'lists'}", "-o", f"Dir::Cache={root / 'cache'}",
              "-o", f"Dir::State::status={root / 'status'}"]
    if architecture:
        chosen += ["-o", f"APT::Architecture={architecture}", "-o", f"APT::Architectures::={architecture}"]
    return chosen


def fetch_tarball():
    """The upstream tarball of the stable suite's python3.13, downloaded once into the cache."""
    tarballs = cache_root() / "tarballs"
    found = sorted(tarballs.glob("python3.13_*.orig.tar.xz"))
    if found:
        return found[-1]
    if shutil.which("apt-get") is None:
        raise Unavailable("no apt-get here (not Debian) to download CPython's source")
    apt = ["apt-get", *private_apt(cache_root() / "apt"), "-qq"]
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        try:
            run([*apt, "update"], stdout=subprocess.DEVNULL)
            run([*apt, "source", "--download-only", f"python3.13/{SUITE}"], cwd=scratch, stdout=subprocess.DEVNULL)
        except subprocess.CalledProcessError as e:
            raise Unavailable(f"downloading python3.13's source from the {SUITE} suite failed ({e})") from None
        tarball = next(Path(scratch).glob("python3.13_*.orig.tar.xz"))
        tarballs.mkdir(parents=True, exist_ok=True)
        shutil.move(str(tarball), tarballs / tarball.name)
    return tarballs / tarball.name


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


def configure_options(flavour, prefix):
    if flavour == "tsan":
        # Run in place, so linked statically: no library to find at run time.
        return FLAVOURS[flavour]
    # $ORIGIN: the installed tree still runs when copied or moved elsewhere.
    return ["--enable-shared", f"--prefix={prefix}", *FLAVOURS[flavour], "LDFLAGS=-Wl,-rpath,\\$$ORIGIN/../lib"]


def build_into(flavour, tarball):
    version = version_of(tarball)
    prefix = cache_root() / f"{version}-{flavour}"
    shutil.rmtree(prefix, ignore_errors=True)
    # The suite needs neither CPython's own tests nor their modules.
    options = [*configure_options(flavour, prefix), "--disable-test-modules"]
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        with tarfile.open(tarball) as archive:
            archive.extractall(scratch, filter="data")
        source = next(Path(scratch).glob("Python-3.13.*"))
        if flavour == "tsan":
            source = source.rename(prefix)
        run(["./configure", *options], cwd=source, stdout=subprocess.DEVNULL)
        run(["make", f"-j{jobs()}"], cwd=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if flavour == "tsan":
            # Beside Python.h, as in an installed tree: CMake's FindPython reads the ABI flags there.
            shutil.copy(source / "pyconfig.h", source / "Include")
        else:
            run(["make", "install"], cwd=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (prefix / ".complete").write_text(version + "\n")
    return executable(prefix, flavour)


@contextlib.contextmanager
def cache_lock():
    """One build or download at a time, across processes (apt's lists are not shared safely)."""
    try:
        cache_root().mkdir(parents=True, exist_ok=True)
        lock = open(cache_root() / ".lock", "w")
    except OSError as e:
        raise Unavailable(f"the interpreter cache {cache_root()} cannot be written ({e.strerror}); "
                          "set QUARN_INTERPRETER_CACHE to a folder of yours") from None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


# Debian's own arm64 CPython of the stable suite, unpacked into a folder: the
# fastest aarch64 interpreter to be had (seconds, against minutes for a cross
# build), run under qemu-user by tests/test_platforms.py.
AARCH64_PACKAGES = ["libc6", "libgcc-s1", "libexpat1", "zlib1g", "libffi8", "libbz2-1.0", "liblzma5", "libuuid1",
                    "libssl3t64", "libzstd1", "libsqlite3-0", "libncursesw6", "libtinfo6", "libreadline8t64",
                    "libdb5.3t64", "python3.13-minimal", "libpython3.13-minimal", "libpython3.13-stdlib",
                    "libpython3.13", "libpython3.13-dev"]
# Debian's executable has libpython linked in, where no preload can replace a
# symbol of it; this launcher runs the same interpreter from libpython3.13.so.
LAUNCHER = "#include <Python.h>\nint main(int argc, char **argv) { return Py_BytesMain(argc, argv); }\n"


def aarch64_headers(sysroot):
    """The arm64 headers in one folder, pyconfig.h the architecture's own (Debian splits it out)."""
    headers = sysroot / "quarn-include"
    if not (headers / "pyconfig.h").exists():
        shutil.copytree(sysroot / "usr" / "include" / "python3.13", headers, dirs_exist_ok=True)
        shutil.copy(sysroot / "usr" / "include" / "aarch64-linux-gnu" / "python3.13" / "pyconfig.h", headers)
    return headers


def aarch64_sysroot():
    """(sysroot, launcher) of the arm64 interpreter, unpacked into the cache on first use. Raises Unavailable."""
    with cache_lock():
        for sysroot in sorted(cache_root().glob("3.13.*-aarch64")):
            if (sysroot / ".complete").exists():
                return sysroot, sysroot / "usr" / "bin" / "python3.13-shared"
        for program, package in (("apt-get", "apt"), ("dpkg-deb", "dpkg"), ("aarch64-linux-gnu-gcc", "gcc-aarch64-linux-gnu")):
            if shutil.which(program) is None:
                raise Unavailable(f"no aarch64 interpreter: {program} is missing (apt-get install {package})")
        state = cache_root() / "apt-arm64"
        apt = ["apt-get", *private_apt(state, "deb", "arm64"), "-qq"]
        with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
            try:
                run([*apt, "update"], stdout=subprocess.DEVNULL)
                run([*apt, "download", *AARCH64_PACKAGES], cwd=scratch, stdout=subprocess.DEVNULL)
            except subprocess.CalledProcessError as e:
                raise Unavailable(f"no aarch64 interpreter: downloading Debian's arm64 python3.13 failed ({e})") from None
            version = re.match(r"libpython3\.13_(3\.13\.\d+)", next(Path(scratch).glob("libpython3.13_*.deb")).name).group(1)
            sysroot = cache_root() / f"{version}-aarch64"
            shutil.rmtree(sysroot, ignore_errors=True)
            log(f"+ dpkg-deb -x ... {sysroot}")
            for deb in sorted(Path(scratch).glob("*.deb")):
                subprocess.run(["dpkg-deb", "-x", deb, sysroot], check=True)
        # Debian's merged /usr: the loader and libraries are found through /lib.
        for link in ("lib", "bin"):
            if not (sysroot / link).exists():
                (sysroot / link).symlink_to(f"usr/{link}")
        (sysroot / "launcher.c").write_text(LAUNCHER)
        run(["aarch64-linux-gnu-gcc", "-O2", f"-I{aarch64_headers(sysroot)}", sysroot / "launcher.c", "-o",
             sysroot / "usr" / "bin" / "python3.13-shared", f"-L{sysroot / 'usr' / 'lib' / 'aarch64-linux-gnu'}",
             "-lpython3.13", "-Wl,--allow-shlib-undefined"])
        (sysroot / ".complete").write_text(version + "\n")
        return sysroot, sysroot / "usr" / "bin" / "python3.13-shared"


def find(flavour):
    """The flavour's interpreter: named, on PATH, cached or built here. Raises Unavailable."""
    python = named(flavour)
    if python is not None:
        return python
    with cache_lock():
        python = cached(flavour)
        if python is not None:
            return python
        try:
            install_dependencies()
            return build_into(flavour, fetch_tarball())
        except Unavailable as e:
            raise Unavailable(f"no {flavour} CPython 3.13: {e}. To get one, {how_to_get(flavour)}") from None


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in FLAVOURS:
        raise SystemExit(__doc__)
    try:
        print(find(sys.argv[1]))
    except Unavailable as e:
        raise SystemExit(str(e))
