"""The files a release publishes: the sdist, and every wheel built from it, by one command.

    python3.13 -m tools.release [--out DIR]     # into dist/ by default

TARGETS is the one list of the wheels promised: the release command builds
them, the packaging tests hold its output against it, and the workflows'
test checks that each one has a native job. The command builds the sdist
once, unpacks it into a fresh folder and builds every wheel from that
folder, never from the tree, through the builder of the wheel's platform
family (tools/release/linux.py and the like); every timestamp is the last
commit's, so two runs give the same bytes. A target that cannot be built or
tested here is withheld, with the reason, and not written.
"""
import argparse
import contextlib
import email.parser
import hashlib
import importlib
import os
import shutil
import sys
import tarfile
import tempfile
from pathlib import Path

from tools import BUILD_TIMEOUT, ROOT, BuildFailed, Unavailable, run_bounded
from tools.release import backend
from tools.release.targets import DISTRIBUTION, FAMILIES, PLATFORMS, TARGETS, Target, target

def builder(target):
    """The module that builds the target's platform family, or None when this tree has none yet."""
    try:
        return importlib.import_module(f"tools.release.{target.family}")
    except ModuleNotFoundError as e:
        if e.name != f"tools.release.{target.family}":
            raise
        return None


def withheld(target):
    """Why the target is not published, or None when it is. A builder withholds what it cannot build or test
    here in its WITHHELD table, keyed by identifier, platform or ABI."""
    module = builder(target)
    if module is None:
        return f"not built by this tree: tools/release/{target.family}.py is not there"
    table = getattr(module, "WITHHELD", {})
    return next((table[key] for key in (target.identifier, target.platform, target.abi) if key in table), None)


def published():
    return [t for t in TARGETS if withheld(t) is None]


def source_date_epoch():
    """The last commit's time, which every timestamp of a release is. Raises Unavailable outside a clone."""
    epoch = backend.source_date_epoch(ROOT, outside=None)
    if epoch is None:
        raise Unavailable(f"{ROOT} is not a git clone: a release takes its timestamps from the last commit")
    return epoch


@contextlib.contextmanager
def release_environment(epoch):
    """This process's environment, for every step and builder of a release while it lasts, as the backend's
    scrubber leaves it (tools.release.backend.scrubbed), SOURCE_DATE_EPOCH the epoch."""
    before = dict(os.environ)
    env = backend.scrubbed(ROOT, {**os.environ, "SOURCE_DATE_EPOCH": epoch})
    os.environ.clear()
    os.environ.update(env)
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


__all__ = ["DISTRIBUTION", "FAMILIES", "PLATFORMS", "TARGETS", "Target", "build_one", "build_sdist", "main",
           "published", "release", "release_environment", "target", "unpacked", "withheld"]
