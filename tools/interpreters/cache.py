"""The interpreter cache and what fills it: a lock, logging, and Debian's packages fetched by a private apt.

Nothing outside the cache is written: apt runs on a sources list, lists,
cache and package state of its own there, read from the machine's own apt
mirror, and needs no root.
"""
import contextlib
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tools import ChildFailed, Unavailable, lock_exclusively

# Debian's stable suite, whose python3.13 does not move.
SUITE = "trixie"


def cache_root():
    base = os.environ.get("QUARN_INTERPRETER_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quarn-interpreters")
    return Path(base)


def log(*words):
    print("[tools]", *words, file=sys.stderr, flush=True)


def run(cmd, timeout=1800, **kwargs):
    log("+", " ".join(map(str, cmd)))
    subprocess.run([str(c) for c in cmd], check=True, timeout=timeout, **kwargs)


def last_step(log_file):
    """What a build's log says it does now: the target of its last compile or link, or its last line."""
    try:
        with open(log_file, "rb") as f:
            f.seek(max(0, f.seek(0, os.SEEK_END) - 4096))
            lines = [line for line in f.read().decode(errors="replace").splitlines() if line.strip()]
    except OSError:
        return ""
    if not lines:
        return ""
    target = re.search(r" -o (\S+)", lines[-1])
    return target.group(1) if target else lines[-1].strip()[:100]


def run_phase(what, cmd, *, log_file, cwd=None, env=None, timeout=3600, every=20):
    """A long step of a build (configure, make) with its output appended to log_file: a line when it starts,
    one every `every` seconds with what it does now, one with its wall and CPU time when it ends. A failure,
    or a step past timeout (stopped then), raises tools.ChildFailed with the end of the log."""
    cmd = [str(c) for c in cmd]
    log(f"{what}: {' '.join(cmd)}  (output: {log_file})")
    started = time.monotonic()
    with open(log_file, "a") as out:
        out.write(f"\n+ {' '.join(cmd)}\n")
        out.flush()
        process = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, process_group=0)
        try:
            while (usage := ended(process, every)) is None:
                elapsed = time.monotonic() - started
                if elapsed > timeout:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                    raise ChildFailed(-9, cmd, f"stopped after {timeout} s", tail_of(log_file)) from None
                log(f"{what}: {elapsed:.0f} s, now {last_step(log_file)}")
        except BaseException:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            raise
    if process.returncode != 0:
        raise ChildFailed(process.returncode, cmd, "", tail_of(log_file))
    log(f"{what}: done in {time.monotonic() - started:.0f} s, {usage.ru_utime + usage.ru_stime:.0f} s of CPU")


def ended(process, within):
    """The resource usage of process and of what it waited for, once it has ended within `within` seconds; else
    None. Its own figures, not the whole process's: phases may run side by side in threads."""
    deadline = time.monotonic() + within
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            process.returncode = os.waitstatus_to_exitcode(status)
            return usage
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def cpu_used():
    """User and system time of this process and its waited-for children: what a step cost whatever else the
    machine runs meanwhile, as its wall time is not."""
    return sum(u.ru_utime + u.ru_stime for u in map(resource.getrusage, (resource.RUSAGE_SELF,
                                                                           resource.RUSAGE_CHILDREN)))


def tail_of(log_file, lines=40):
    try:
        return "\n".join(Path(log_file).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def jobs():
    """Cores this process may use (taskset counts; os.cpu_count() does not)."""
    return str(os.process_cpu_count() or 1)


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
                              text=True, timeout=60).stdout != "install ok installed"]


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


def fetch_source(package, archive):
    """The upstream tarball (named as the glob archive says) of the stable suite's source package, downloaded
    once into the cache. Raises Unavailable."""
    tarballs = cache_root() / "tarballs"
    found = sorted(tarballs.glob(archive))
    if found:
        return found[-1]
    if shutil.which("apt-get") is None:
        raise Unavailable(f"no apt-get here (not Debian) to download {package}'s source")
    apt = ["apt-get", *private_apt(cache_root() / "apt"), "-qq"]
    with tempfile.TemporaryDirectory(dir=cache_root()) as scratch:
        try:
            run([*apt, "update"], stdout=subprocess.DEVNULL)
            run([*apt, "source", "--download-only", f"{package}/{SUITE}"], cwd=scratch, stdout=subprocess.DEVNULL)
        except subprocess.CalledProcessError as e:
            raise Unavailable(f"downloading {package}'s source from the {SUITE} suite failed ({e})") from None
        tarball = next(Path(scratch).glob(archive))
        tarballs.mkdir(parents=True, exist_ok=True)
        shutil.move(str(tarball), tarballs / tarball.name)
    return tarballs / tarball.name


def made_once(find, make, prepare=None):
    """What find() returns, or else what make() makes under the cache's lock: make(prepare()) when prepare is
    given, which gets what make needs from other entries first, as making those takes the lock too. Every
    entry's marker (or the entry itself) is put in place last, so a whole entry is found without the lock,
    which another build may hold for minutes; find runs again under it, as another process may have made the
    entry meanwhile."""
    found = find()
    if found is not None:
        return found
    prepared = prepare() if prepare is not None else None
    with cache_lock():
        found = find()
        if found is not None:
            return found
        return make(prepared) if prepare is not None else make()


def python_tarball():
    """The python3.13 tarball, downloaded unless it is there already. For callers that do not hold the lock."""
    def find():
        found = sorted((cache_root() / "tarballs").glob(PYTHON_TARBALL))
        return found[-1] if found else None
    return made_once(find, fetch_tarball)


PYTHON_TARBALL = "python3.13_*.orig.tar.xz"


def fetch_tarball():
    """The upstream tarball of the stable suite's python3.13 (under the cache's lock)."""
    return fetch_source("python3.13", PYTHON_TARBALL)


def download_packages(packages, folder, architecture, what):
    """Debian's binary packages of the stable suite for another architecture, downloaded into folder by an apt
    of their own. Raises Unavailable, saying what they were for."""
    apt = ["apt-get", *private_apt(cache_root() / f"apt-{architecture}", "deb", architecture), "-qq"]
    try:
        run([*apt, "update"], stdout=subprocess.DEVNULL)
        run([*apt, "download", *packages], cwd=folder, stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError as e:
        raise Unavailable(f"{what}: downloading Debian's {architecture} packages failed ({e})") from None


@contextlib.contextmanager
def cache_lock():
    """One build or download at a time, across processes (apt's lists are not shared safely)."""
    try:
        cache_root().mkdir(parents=True, exist_ok=True)
        lock = open(cache_root() / ".lock", "a")
    except OSError as e:
        raise Unavailable(f"the interpreter cache {cache_root()} cannot be written ({e.strerror}); "
                          "set QUARN_INTERPRETER_CACHE to a folder of yours") from None
    with lock:
        lock_exclusively(lock)
        yield


