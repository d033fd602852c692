"""What the macOS bundles are cross-built with, by the release and the macos lane: every stand-in in one place.

    python3.13 -m tools.release.macos_tools arm64|x86_64 MINOS [freethreaded]

prints the folder of that architecture's pieces: c++ (zig's clang, which
brings macOS's libc and libc++ headers), cc (Debian's clang, which only
drives the link, with lld's Mach-O linker), sdk/ (a stand-in for Apple's SDK)
and include/ (CPython's headers with a macOS pyconfig.h from CPython's own
configure; include-freethreaded/ the same for a --disable-gil build, made on
request from the first: see free_threaded_pyconfig). Nothing of Apple's is
needed.

Two kinds of piece, kept apart so that no cached piece names a program that
may be gone: the headers, made once into the interpreter cache, name
nothing outside themselves; the wrappers and the SDK, which name this
interpreter's zig and the machine's clang and lld, are made in the clone's
build folder, and made again whenever what they name is not what the
interpreter asking for them would name, or is gone.
"""
import json
import os
import re
import shlex
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

from tools import ChildFailed, Unavailable, build_root, find_program, folder_lock
from tools.interpreters.cache import cache_root, python_tarball, run_phase
from tools.release.targets import PLATFORMS

# Each architecture as zig's and configure's target triples name it, and
# the Darwin release of its oldest macOS (11 is Darwin 20, 10.13 Darwin 17),
# which configure reads to leave _XOPEN_SOURCE undefined, as on a Mac.
ARCHS = {"arm64": ("aarch64", {"11.0": "20.0.0"}), "x86_64": ("x86_64", {"10.13": "17.0.0"})}
# ld64.lld sets LC_BUILD_VERSION only from -platform_version, which clang
# passes only to a linker it believes is ld64 609 or newer.
LINKER_VERSION = "609"
# What configure cannot find out when it cannot run what it builds.
CONFIG_SITE = "ac_cv_file__dev_ptmx=no\nac_cv_file__dev_ptc=no\nac_cv_buggy_getaddrinfo=no\n"


def deployment_targets():
    """{arch: minos} as the release's macOS wheels are tagged (tools/release/targets.py): the oldest macOS each
    architecture's CPython 3.13 supports."""
    found = (re.fullmatch(r"macosx_(\d+)_(\d+)_(\w+)", tag) for _, tag, _, _ in PLATFORMS)
    return {m.group(3): f"{m.group(1)}.{m.group(2)}" for m in found if m}


def zig_lib():
    try:
        import ziglang
    except ImportError:
        raise Unavailable("zig is not installed: python3.13 -m nox -s macos installs it (ziglang, "
                          "the macos lane's requirement in tools/lanes/__init__.py)") from None
    return Path(ziglang.__file__).parent / "lib"


def zig_program():
    """zig itself, as the ziglang package holds it: run directly, not by `python -m ziglang`, which starts an
    interpreter first, 80 ms for each of the thousand compiles of CPython's configure."""
    return zig_lib().parent / "zig"


def script(path, command):
    path.write_text(f"#!/bin/sh\nexec {command} \"$@\"\n")
    path.chmod(0o755)
    return path


def compile_only(path, command):
    """A wrapper of command that compiles and preprocesses but refuses to link: nothing here is linked by zig (cc
    links the bundles), and a link would make zig build macOS's libc++ for the target first, minutes of work that
    nothing uses. CMake's compiler identification, refused its link, identifies from an object file instead."""
    path.write_text("#!/bin/sh\n"
                    "for a in \"$@\"; do case $a in -c|-E|-S|-M|-MM|-fsyntax-only)\n"
                    "    exec " + command + " \"$@\";; esac; done\n"
                    "for a in \"$@\"; do case $a in -*) ;; *.c|*.cc|*.cpp|*.cxx|*.o|*.a)\n"
                    "    echo \"$0 compiles only: cc links the bundles\" >&2; exit 1;; esac; done\n"
                    "exec " + command + " \"$@\"\n")
    path.chmod(0o755)
    return path


def stand_in_sdk(folder, minos):
    """zig's macOS headers and libSystem.tbd, and the settings clang reads, in the layout of Apple's SDK."""
    (folder / "usr" / "lib").mkdir(parents=True)
    (folder / "usr" / "include").symlink_to(zig_lib() / "libc" / "include" / "any-darwin-any")
    # zig's stub lists arm64e, which lld 14 rejects, but not plain arm64, which the bundles are.
    stub = (zig_lib() / "libc" / "darwin" / "libSystem.tbd").read_text()

    def arm64(targets):
        names = [t.strip() for t in targets.group(1).replace("\n", " ").split(",")]
        names = ["arm64-macos" if t == "arm64e-macos" else t for t in names if t == "arm64e-macos"
                 or not t.startswith("arm64e")]
        return f"targets: [ {', '.join(names)} ]"
    (folder / "usr" / "lib" / "libSystem.tbd").write_text(re.sub(r"targets:\s*\[([^\]]*)\]", arm64, stub))
    # Both clangs need these three: zig's the canonical name, Debian's the two versions.
    (folder / "SDKSettings.json").write_text(
        f'{{"CanonicalName": "macosx{minos}", "Version": "{minos}", "MaximumDeploymentTarget": "{minos}.99"}}\n')


def darwin_configure(source, release):
    """CPython's configure, taught that an apple-darwin host is Darwin of that release: it knows no darwin
    cross build (iOS is the only Apple host it takes)."""
    path = source / "configure"
    text = path.read_text()
    for anchor, case in (("\t*-*-vxworks*)\n\t    ac_sys_system=VxWorks",
                          f"\t*-apple-darwin*)\n\t    ac_sys_system=Darwin\n\t    darwin_release={release}\n\t    ;;\n"),
                         ("\t*-*-vxworks*)\n\t\t_host_ident=$host_cpu",
                          "\t*-apple-darwin*)\n\t\t_host_ident=$host_cpu\n\t\t;;\n"),
                         ("\tac_sys_release=\n", "")):
        if text.count(anchor) != 1:
            raise Unavailable(f"CPython's configure has changed: cannot teach it a darwin host ({anchor!r})")
        text = text.replace(anchor, case + anchor if case else "\tac_sys_release=${darwin_release-}\n")
    path.write_text(text)


# The one line of configure's pyconfig.h that --disable-gil changes.
GIL_LINE = "/* #undef Py_GIL_DISABLED */\n"
FREE_THREADED_LINE = "#define Py_GIL_DISABLED 1\n"


def free_threaded_pyconfig(text):
    """The pyconfig.h that configure --disable-gil writes, from the one it writes without: the two differ in
    Py_GIL_DISABLED alone (the macos lane holds this against the Linux flavours' own pair), so one configure
    run per architecture is enough."""
    if text.count(GIL_LINE) != 1:
        raise Unavailable(f"CPython's pyconfig.h has changed: no single {GIL_LINE.strip()!r} to define")
    return text.replace(GIL_LINE, FREE_THREADED_LINE)


def macos_pyconfig(folder, arch, minos, cc):
    """pyconfig.h of CPython 3.13 for macOS on arch, from CPython's own configure run with zig."""
    triple, releases = ARCHS[arch]
    tarball = python_tarball()
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        with tarfile.open(tarball) as archive:
            archive.extractall(scratch, filter="data")
        source = next(Path(scratch).glob("Python-3.13.*"))
        darwin_configure(source, releases[minos])
        (Path(scratch) / "config.site").write_text(CONFIG_SITE)
        try:
            run_phase(f"pyconfig.h for macOS {arch}, configure",
                      [source / "configure", f"--host={triple}-apple-darwin", "--build=x86_64-linux-gnu",
                       f"--with-build-python={sys.executable}", f"CC={cc}"], cwd=scratch,
                      log_file=folder / "configure.log", timeout=1800,
                      env=dict(os.environ, CONFIG_SITE=str(Path(scratch) / "config.site")))
        except ChildFailed as e:
            raise Unavailable(f"CPython's configure failed for macOS {arch}: {e}") from None
        shutil.copytree(source / "Include", folder / "include")
        shutil.copy(Path(scratch) / "pyconfig.h", folder / "include")


def macos_tools(arch, minos, folder=None, freethreaded=False):
    """The folder of arch's compilers, stand-in SDK and headers (include/; with freethreaded, also
    include-freethreaded/); raises Unavailable. folder (by default the clone's build folder of this interpreter)
    gets the wrappers; the headers come from the interpreter cache."""
    # Its real path: the wrappers name it, and a build folder reached through a link (a copy of the tree that
    # shares the clone's) would have them name a path that goes with the copy.
    folder = Path(folder or build_root() / f"macos-tools-{arch}-{minos}").resolve()
    with folder_lock(folder):
        wanted = dependencies(arch, minos)
        if not current(folder, wanted):
            make_wrappers(folder, arch, minos, wanted)
        gil_headers = None
        for flavour in (False, True) if freethreaded else (False,):
            suffix = "-freethreaded" if flavour else ""
            headers = cache_root() / f"macos-{arch}-{minos}{suffix}"
            # One maker per architecture; the two architectures are made side by side.
            with folder_lock(headers):
                if not (headers / ".complete").exists():
                    make_headers(headers, arch, minos, folder / "zig-cc", gil_headers)
            gil_headers = headers
            include = folder / f"include{suffix}"
            if not include.is_symlink() or include.resolve() != (headers / "include").resolve():
                include.unlink(missing_ok=True)
                include.symlink_to(headers / "include")
    return folder


def dependencies(arch, minos):
    """What the wrappers and the SDK name: zig, its library and its cache (in the interpreter cache), clang and
    lld."""
    clang = find_program("clang", "apt-get install clang")
    lld = shutil.which("ld64.lld") or next(iter(sorted(Path("/usr/bin").glob("ld64.lld-*"))), None)
    if lld is None:
        raise Unavailable("lld's Mach-O linker is not installed: apt-get install lld")
    # "c++": what its wrapper does, so that a folder made before it refused to link is made again.
    return {"arch": arch, "minos": minos, "c++": "compiles only", "zig": str(zig_program()), "zig lib": str(zig_lib()),
            "zig cache": str(cache_root() / "zig-cache"), "clang": str(Path(clang).resolve()),
            "lld": str(Path(lld).resolve())}


def current(folder, wanted):
    """Whether folder's wrappers name what they would be made with now, all of it still there."""
    try:
        made = json.loads((folder / ".complete").read_text())
    except (OSError, ValueError):
        return False
    return made == wanted and all(Path(wanted[k]).exists() for k in ("zig", "zig lib", "clang", "lld"))


def make_wrappers(folder, arch, minos, wanted):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    triple, _ = ARCHS[arch]
    # zig keeps its compiled runtime pieces in a cache of its own: that one lives in the interpreter cache.
    zig_cache, zig, clang = (shlex.quote(wanted[k]) for k in ("zig cache", "zig", "clang"))
    run_zig = f"env ZIG_GLOBAL_CACHE_DIR={zig_cache} ZIG_LOCAL_CACHE_DIR={zig_cache} {zig}"
    script(folder / "zig-cc", f"{run_zig} cc -target {triple}-macos.{minos}")
    compile_only(folder / "c++", f"{run_zig} c++ -target {triple}-macos.{minos}")
    (folder / "ld64.lld").symlink_to(wanted["lld"])
    script(folder / "cc", f"{clang} --target={arch}-apple-macos{minos} -mlinker-version={LINKER_VERSION} "
                          f"-fuse-ld={shlex.quote(str(folder / 'ld64.lld'))}")
    stand_in_sdk(folder / "sdk", minos)
    (folder / ".complete").write_text(json.dumps(wanted, indent=1) + "\n")


def make_headers(folder, arch, minos, zig_cc, gil_headers=None):
    """CPython's headers and a macOS pyconfig.h: nothing that a later build needs zig or this interpreter for.
    With gil_headers (the GIL build's, made already), the free-threaded ones made from them."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    if gil_headers is None:
        macos_pyconfig(folder, arch, minos, zig_cc)
    else:
        shutil.copytree(gil_headers / "include", folder / "include")
        pyconfig = folder / "include" / "pyconfig.h"
        pyconfig.write_text(free_threaded_pyconfig(pyconfig.read_text()))
    (folder / ".complete").write_text("")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ARCHS or sys.argv[2] not in ARCHS[sys.argv[1]][1] \
            or sys.argv[3:] not in ([], ["freethreaded"]):
        raise SystemExit(__doc__)
    try:
        print(macos_tools(sys.argv[1], sys.argv[2], freethreaded=len(sys.argv) == 4))
    except Unavailable as e:
        raise SystemExit(str(e))
