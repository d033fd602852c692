"""Builds the other CPython 3.13 flavours the suite runs on, from Debian's pristine upstream tarball.

    python3.13 tests/interpreters.py release|debug|freethreaded|tsan

prints the path of that flavour's interpreter, building it first unless the
cache (outside the clone, keyed by version and flavour) already has it.
"""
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
# Executable names: the ABI flags are part of them.
EXECUTABLES = {"release": "python3.13", "debug": "python3.13d", "freethreaded": "python3.13t",
               "tsan": "python3.13t"}
BUILD_DEPENDENCIES = ["dpkg-dev", "xz-utils", "libssl-dev", "zlib1g-dev", "libffi-dev", "libbz2-dev",
                      "liblzma-dev", "libsqlite3-dev", "libreadline-dev", "libncurses-dev", "uuid-dev"]
SOURCES_ENTRY = Path("/etc/apt/sources.list.d/quarn-python-source.sources")


def cache_root():
    base = os.environ.get("QUARN_INTERPRETER_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quarn-interpreters")
    return Path(base)


def log(*words):
    print("[interpreters]", *words, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    log("+", " ".join(map(str, cmd)))
    subprocess.run(cmd, check=True, **kwargs)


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
    raise SystemExit("no Debian mirror found in the apt sources")


def apt_install(packages):
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if missing:
        run(["apt-get", "install", "-y", "-qq", *missing],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), stdout=subprocess.DEVNULL)


def fetch_tarball():
    """The upstream tarball of the stable suite's python3.13, downloaded once into the cache."""
    tarballs = cache_root() / "tarballs"
    found = sorted(tarballs.glob("python3.13_*.orig.tar.xz"))
    if found:
        return found[-1]
    uri, signed_by = debian_mirror()
    entry = f"Types: deb-src\nURIs: {uri}\nSuites: {SUITE}\nComponents: main\n"
    if signed_by:
        entry += f"Signed-By: {signed_by}\n"
    if not SOURCES_ENTRY.exists() or SOURCES_ENTRY.read_text() != entry:
        SOURCES_ENTRY.write_text(entry)
    run(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
    apt_install(BUILD_DEPENDENCIES)
    with tempfile.TemporaryDirectory() as scratch:
        run(["apt-get", "source", "--download-only", "-qq", f"python3.13/{SUITE}"], cwd=scratch,
            stdout=subprocess.DEVNULL)
        tarball = next(Path(scratch).glob("python3.13_*.orig.tar.xz"))
        tarballs.mkdir(parents=True, exist_ok=True)
        shutil.move(str(tarball), tarballs / tarball.name)
    return tarballs / tarball.name


def version_of(tarball):
    return re.match(r"python3\.13_(3\.13\.\d+)\.orig\.tar\.xz", tarball.name).group(1)


def installed(flavour):
    """The cached interpreter of flavour, or None."""
    for prefix in sorted(cache_root().glob(f"3.13.*-{flavour}")):
        python = prefix / "bin" / EXECUTABLES[flavour]
        if (prefix / ".complete").exists() and python.exists():
            return python
    return None


def build(flavour):
    python = installed(flavour)
    if python is not None:
        return python
    tarball = fetch_tarball()
    version = version_of(tarball)
    prefix = cache_root() / f"{version}-{flavour}"
    shutil.rmtree(prefix, ignore_errors=True)
    jobs = str(os.cpu_count() or 2)
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        with tarfile.open(tarball) as archive:
            archive.extractall(scratch, filter="data")
        source = next(Path(scratch).glob("Python-3.13.*"))
        run(["./configure", f"--prefix={prefix}", "--enable-shared", *FLAVOURS[flavour],
             f"LDFLAGS=-Wl,-rpath,{prefix}/lib"], cwd=source, stdout=subprocess.DEVNULL)
        run(["make", f"-j{jobs}"], cwd=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run(["make", "install"], cwd=source, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (prefix / ".complete").write_text(version + "\n")
    return prefix / "bin" / EXECUTABLES[flavour]


if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in FLAVOURS:
        raise SystemExit(__doc__)
    print(build(sys.argv[1]))
