"""One platform family's release wheels made as the release makes them, for the lane that tests those bytes: an
sdist of the tree, unpacked, and each of the family's targets built from it by the family's build_wheel.

    python3.13 -m tools.lanes.family_wheels windows|macos FOLDER

writes FOLDER/sdist/, FOLDER/dist/ (the wheels) and prints the wheels.
"""
import shutil
import sys
from pathlib import Path

from tools import BuildFailed, Unavailable, release
from tools.release import macos, windows

FAMILIES = {"windows": windows, "macos": macos}


def targets(family):
    """The targets of tools.release that the family builds: its platforms', less those it withholds."""
    return [t for t in release.TARGETS if t.platform in family.PLATFORMS and release.withheld(t) is None]


def built(family, folder):
    """The family's wheels from a fresh sdist of the tree, in folder/dist (the sdist in folder/sdist), each built
    as the release builds it (tools.release); returns {identifier: wheel}. Raises Unavailable or BuildFailed."""
    folder = Path(folder)
    shutil.rmtree(folder, ignore_errors=True)
    with release.release_environment(release.source_date_epoch()):
        source = release.unpacked(release.build_sdist(folder / "sdist"), folder / "source")
        return {t.identifier: release.build_target(t, source, folder / "dist", folder / "work" / t.identifier)
                for t in targets(family)}


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in FAMILIES:
        raise SystemExit(__doc__)
    try:
        for wheel in built(FAMILIES[sys.argv[1]], sys.argv[2]).values():
            print(wheel)
    except (Unavailable, BuildFailed) as e:
        raise SystemExit(str(e))
