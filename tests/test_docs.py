"""What the README tells a user holds: the wheels it lists are those a release publishes, and the documents it
points maintainers to hold the figures only as commands that print them."""
import re

import pytest

from suite import LANE
from tools import ROOT, release

pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the project's texts are checked on the plain lane")

# A row of the README's wheel table: its platform tag, and the CPythons it is built for.
WHEEL_ROW = re.compile(r"^\| [^|]+ \| `([\w.]+)` \| ([\d.t, ]+) \|$", re.M)
ABI = {"3.13": "cp313", "3.13t": "cp313t"}


def test_the_readme_lists_the_wheels_a_release_publishes():
    listed = {(ABI[version.strip()], tag) for tag, versions in WHEEL_ROW.findall((ROOT / "README.md").read_text())
              for version in versions.split(",")}
    assert listed == {(target.abi, target.platform_tag) for target in release.published()}


# Figures that go stale when written by hand: a time, a test count.
STALE = re.compile(r"\b\d+ (?:passed|failed|skipped)\b|\b\d+(?:\.\d+)? ?(?:s|min|minutes|seconds)\b(?! of CPU)")


@pytest.mark.parametrize("name", ["README.md", "docs/testing.md", "docs/development.md", "docs/design.md"])
def test_no_hand_copied_times_or_counts(name):
    # What a run takes is printed by the commands these texts name, never copied into them.
    text = (ROOT / name).read_text()
    found = [m.group(0) for m in STALE.finditer(text)]
    assert found == [], found
