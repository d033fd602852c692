"""The files a release publishes: the sdist, and every wheel built from it, by one command.

    python3.13 -m tools.release [--out DIR]     # into dist/ by default

TARGETS is the one list of the wheels promised: the release command builds
them, the packaging tests hold its output against it, and the workflows'
test checks that each one has a native job. The command builds the sdist
once, unpacks it into a fresh folder and builds every wheel from that
folder, never from the tree, through the builder of the wheel's platform
family (tools/wheel_linux.py and the like); every timestamp is the last
commit's, so two runs give the same bytes. A target that cannot be built or
tested here is withheld, with the reason, and not written.
"""
import argparse
import contextlib
import dataclasses
import email.parser
import hashlib
import importlib
import os
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

from tools import ROOT, Unavailable, run_bounded
from tools import build
from tools.build import BUILD_TIMEOUT, HOST_SETTINGS, BuildFailed

# The project's distribution name, as wheel file names spell it.
DISTRIBUTION = "quarn"


@dataclasses.dataclass(frozen=True)
class Target:
    """One wheel a release publishes."""
    abi: str                        # "cp313" or "cp313t": the interpreter flavour it is built for and tagged with
    platform: str                   # the platform as a build identifier names it: "manylinux_x86_64", "win_amd64"
    platform_tag: str               # the wheel's platform tag, compressed tags joined by "."
    runner: str                     # the GitHub runner that runs it natively
    container: str | None = None    # the container image its native job runs in, where the runner's own OS is not
                                    # the wheel's (musl)

    @property
    def identifier(self):
        """As cibuildwheel names a build: cp313t-macosx_arm64."""
        return f"{self.abi}-{self.platform}"

    @property
    def family(self):
        """The builder's module in tools/: wheel_linux, wheel_musl, wheel_windows or wheel_macos."""
        return f"wheel_{FAMILIES[self.platform.split('_')[0]]}"

    @property
    def free_threaded(self):
        return self.abi.endswith("t")

    def filename(self, version):
        return f"{DISTRIBUTION}-{version}-cp313-{self.abi}-{self.platform_tag}.whl"


# The platform families, as a build identifier's platform begins, and the builder module of each.
FAMILIES = {"manylinux": "linux", "musllinux": "musl", "win": "windows", "macosx": "macos"}

# Each platform once: its tag after repair (the oldest policy the library meets; the oldest macOS each
# architecture's CPython 3.13 supports, which the macOS builds take as their deployment target) and its runner.
PLATFORMS = (
    ("manylinux_x86_64", "manylinux1_x86_64.manylinux_2_5_x86_64", "ubuntu-latest", None),
    ("manylinux_aarch64", "manylinux2014_aarch64.manylinux_2_17_aarch64", "ubuntu-24.04-arm", None),
    ("musllinux_x86_64", "musllinux_1_1_x86_64", "ubuntu-latest", "python:3.13-alpine"),
    ("musllinux_aarch64", "musllinux_1_1_aarch64", "ubuntu-24.04-arm", "python:3.13-alpine"),
    ("win_amd64", "win_amd64", "windows-latest", None),
    # arm64 macOS: the labels before macos-15 are retired (docs/releasing.md, "Runner labels").
    ("macosx_arm64", "macosx_11_0_arm64", "macos-15", None),
    # GitHub's last x86_64 macOS runner, until it retires in August 2027; macos-26-intel (there since February
    # 2026) follows it. docs/releasing.md says when the labels were last checked and where retirements are
    # announced.
    ("macosx_x86_64", "macosx_10_13_x86_64", "macos-15-intel", None),
)

TARGETS = tuple(Target(abi, platform, tag, runner, container)
                for platform, tag, runner, container in PLATFORMS for abi in ("cp313", "cp313t"))


def target(identifier):
    """The target of that identifier (cp313-manylinux_aarch64). Raises KeyError."""
    found = {t.identifier: t for t in TARGETS}
    if identifier not in found:
        raise KeyError(f"no target {identifier!r}; the targets are {', '.join(found)}")
    return found[identifier]


def builder(target):
    """The module that builds the target's platform family, or None when this tree has none yet."""
    try:
        return importlib.import_module(f"tools.{target.family}")
    except ModuleNotFoundError as e:
        if e.name != f"tools.{target.family}":
            raise
        return None


def withheld(target):
    """Why the target is not published, or None when it is. A builder withholds what it cannot build or test
    here in its WITHHELD table, keyed by identifier, platform or ABI."""
    module = builder(target)
    if module is None:
        return f"not built by this tree: tools/{target.family}.py is not there"
    table = getattr(module, "WITHHELD", {})
    return next((table[key] for key in (target.identifier, target.platform, target.abi) if key in table), None)


def published():
    return [t for t in TARGETS if withheld(t) is None]


def source_date_epoch():
    """The last commit's time, which every timestamp of a release is. Raises Unavailable outside a clone."""
    epoch = build.source_date_epoch(ROOT, outside=None)
    if epoch is None:
        raise Unavailable(f"{ROOT} is not a git clone: a release takes its timestamps from the last commit")
    return epoch


# What a release never takes from its caller's environment, so that it is the same whoever runs it: what no
# build for another platform takes (the compilers, their flags, the backend's target), and the caller's build
# type, Python path and pip settings.
CALLERS_SETTINGS = (*HOST_SETTINGS, "CMAKE_BUILD_TYPE", "PYTHONPATH", "PYTHONHOME", "PIP_CONFIG_SETTINGS")


@contextlib.contextmanager
def release_environment(epoch):
    """This process's environment, for every step and builder of a release while it lasts: none of the
    caller's compiler flags or backend settings, and SOURCE_DATE_EPOCH the epoch. Builders run their children
    with it (os.environ), so they need not be told."""
    before = dict(os.environ)
    for name in [*CALLERS_SETTINGS, *(k for k in os.environ if k.startswith("SKBUILD_"))]:
        os.environ.pop(name, None)
    os.environ["SOURCE_DATE_EPOCH"] = epoch
    try:
        yield
    finally:
        os.environ.clear()
        os.environ.update(before)


def build_sdist(out):
    """The sdist of the tree, into out; returns its path. Raises BuildFailed."""
    done = run_bounded([sys.executable, "-m", "build", "--sdist", "--no-isolation", "-o", out, ROOT],
                       timeout=BUILD_TIMEOUT, cwd=ROOT)
    sdists = list(Path(out).glob("*.tar.gz"))
    if done.returncode != 0 or len(sdists) != 1:
        raise BuildFailed(f"the sdist failed to build:\n{done.stdout[-5000:]}\n{done.stderr[-5000:]}")
    return sdists[0]


def unpacked(sdist, folder):
    """The sdist unpacked into folder (made afresh); returns its one top folder, the source of every wheel."""
    shutil.rmtree(folder, ignore_errors=True)
    with tarfile.open(sdist) as archive:
        archive.extractall(folder, filter="data")
    tops = list(Path(folder).iterdir())
    if len(tops) != 1 or not (tops[0] / "PKG-INFO").is_file():
        raise BuildFailed(f"{sdist.name} does not unpack into one folder with a PKG-INFO: {tops}")
    return tops[0]


def version_of(source):
    with open(Path(source) / "PKG-INFO", encoding="utf-8") as f:
        return email.parser.Parser().parse(f, headersonly=True)["Version"]


def build_target(target, source, out, work):
    """The target's wheel built from the unpacked sdist at source into out by its family's builder; returns its
    path, checked to be the promised file. Raises Unavailable or BuildFailed."""
    built = builder(target).build_wheel(target, Path(source), Path(out), Path(work))
    expected = target.filename(version_of(source))
    if Path(built).name != expected or Path(built).parent != Path(out):
        raise BuildFailed(f"{target.identifier}: the builder made {built}, where {Path(out) / expected} is promised")
    return Path(built)


def build_one(identifier, out, work):
    """One target's wheel, from an sdist of the tree built and unpacked under work, as the release builds it
    (a lane that tests one platform's bytes needs no other wheel). Raises Unavailable or BuildFailed."""
    chosen, work = target(identifier), Path(work)
    reason = withheld(chosen)
    if reason:
        raise Unavailable(f"{identifier} is withheld: {reason}")
    shutil.rmtree(work, ignore_errors=True)
    Path(out).mkdir(parents=True, exist_ok=True)
    with release_environment(source_date_epoch()):
        source = unpacked(build_sdist(work / "sdist"), work / "source")
        return build_target(chosen, source, out, work / chosen.identifier)


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def release(out, work):
    """Every published file into out (emptied of an earlier release's files first). Returns (written, failed):
    the paths written, and {identifier: the Unavailable or BuildFailed} for each published target that could
    not be built."""
    out, work = Path(out), Path(work)
    epoch = source_date_epoch()
    out.mkdir(parents=True, exist_ok=True)
    for old in [*out.glob(f"{DISTRIBUTION}-*.whl"), *out.glob(f"{DISTRIBUTION}-*.tar.gz")]:
        old.unlink()
    print(f"SOURCE_DATE_EPOCH={epoch} (the last commit's time)", flush=True)
    with release_environment(epoch):
        sdist = build_sdist(out)
        source = unpacked(sdist, work / "source")
        written, failed = [sdist], {}
        for each in TARGETS:
            reason = withheld(each)
            if reason:
                print(f"withheld {each.identifier}: {reason}", flush=True)
                continue
            try:
                written.append(build_target(each, source, out, work / each.identifier))
            except (Unavailable, BuildFailed) as e:
                failed[each.identifier] = e
    return written, failed


def publish(out):
    """The release into out, in a scratch folder of its own under build/, a line printed per file written;
    returns {identifier: the Unavailable or BuildFailed} of the published targets missing. Raises Unavailable
    or BuildFailed when nothing could be built (no clone, no sdist)."""
    (ROOT / "build").mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="release-", dir=ROOT / "build") as work:
        written, failed = release(Path(out).resolve(), work)
    for path in written:
        print(f"{path.name}  {path.stat().st_size}  sha256:{sha256(path)}", flush=True)
    return failed


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3.13 -m tools.release", description=__doc__.split("\n")[0])
    parser.add_argument("--out", type=Path, default=ROOT / "dist", help="where the files go (default: dist/)")
    args = parser.parse_args(argv)
    try:
        failed = publish(args.out)
    except (Unavailable, BuildFailed) as e:
        print(f"release failed: {e}", file=sys.stderr)
        return 1
    for identifier, why in failed.items():
        print(f"missing {identifier}: {why}", file=sys.stderr)
    if failed:
        print(f"release failed: {len(failed)} promised wheel(s) missing: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
