"""The commands the README and docs/ tell a person to run, run as written, read from their own text: each in
a fresh clone with a fresh venv, an empty HOME and a TMPDIR of its own, as tools/lanes/blocks.py runs them."""
import re

import pytest

from suite import LANE
from tools import ROOT, BuildFailed, lanes, run_bounded
from tools.lanes.blocks import QUICK_START, blocks, run_block, section_block, steps

pytestmark = pytest.mark.skipif(LANE.name != "packaging",
                                reason="the README's commands are run on the packaging lane alone (minutes each)")

# Every shell block of a text is run, but for the README's sections whose commands are run elsewhere, or cannot be
# run from a clone, each with the reason.
TEXTS = ("README.md", "docs/development.md", "docs/releasing.md")
RUN_ELSEWHERE = {
    ("README.md", "Install"): "pip install quarn installs a published release, whose wheels the release's own "
                              "checks install and run (docs/releasing.md)",
    ("README.md", "Test"): "the test command: CI runs it as written (.ci/run)",
    QUICK_START: "the plain lane runs it as written, as the whole lane (tools/lanes/blocks.py)",
    ("docs/releasing.md", "The release command"): "the release workflow's dist job runs these commands, which the "
                                                  "wheels lane runs as the job writes them "
                                                  "(test_the_release_command_is_the_dist_jobs)",
    ("docs/releasing.md", "Making a release"): "it pushes a tag to the project's own repository",
}
# The README's sections that must hold a block this test runs, so that a renamed or emptied section fails here
# rather than leaving its commands unrun.
MUST_RUN = {("README.md", "Install and run from a clone"), ("docs/development.md", "The package installed in place")}
# After the install from a clone, the README's example of use runs on what it installed.
USE = ("README.md", "Use")
INSTALLED_BY = ("README.md", "Install and run from a clone")


def to_run():
    return [(name, heading, number, text) for name in TEXTS
            for number, (heading, text) in enumerate(blocks(name)) if (name, heading) not in RUN_ELSEWHERE]


def test_every_block_is_run_here_or_said_where():
    run = {(name, heading) for name, heading, _, _ in to_run()}
    every = {(name, heading) for name in TEXTS for heading, _ in blocks(name)}
    assert MUST_RUN <= run, MUST_RUN - run
    # A reason for a section that holds no block any longer is stale.
    assert set(RUN_ELSEWHERE) <= every, set(RUN_ELSEWHERE) - every
    assert examples(), "the README's example of use is gone"
    # What the plain lane runs is this section's one block.
    assert lanes.LANES["plain"].command[-2:] == QUICK_START
    assert section_block(*QUICK_START)


def test_the_release_command_is_the_dist_jobs():
    # The release block's commands, in the order the dist job runs them; the folder it writes into is the
    # block's option ([--out DIR]) and the job's choice (--out dist).
    import yaml
    block, = [text for heading, text in blocks("docs/releasing.md") if heading == "The release command"]
    told = [re.sub(r"\s*#.*$", "", step).replace(" [--out DIR]", "").strip() for step in steps(block)]
    job = yaml.safe_load((ROOT / ".github" / "workflows" / "release.yml").read_text())["jobs"]["dist"]
    run = [line.strip().replace(" --out dist", "") for step in job["steps"] if "run" in step
           for line in step["run"].splitlines()]
    assert [line for line in run if line in told] == told, (told, run)


def examples():
    """The README's example of use: the Python blocks of its section."""
    name, heading = USE
    return [code for section, code in blocks(name, "python") if section == heading]


def expected_output(code):
    """What the example says it prints: the comment after each print()."""
    return [m.group(1).strip() for m in re.finditer(r"^print\(.*\)\s+#\s*(.+)$", code, re.M)]


@pytest.mark.long
@pytest.mark.parametrize("name, heading, number, text",
                         [pytest.param(*block, id=f"{block[0]}:{block[1]}:{block[2]}") for block in to_run()])
def test_the_block_runs_as_written_and_writes_only_where_it_says(tmp_path, name, heading, number, text):
    try:
        _, env, venv = run_block(text, tmp_path / "work", f"{name}, {heading}")
    except BuildFailed as e:
        pytest.fail(str(e))
    if (name, heading) == INSTALLED_BY:
        for code in examples():
            (tmp_path / "use").mkdir(exist_ok=True)
            shown = run_bounded([venv / "bin" / "python", "-P", "-c", code], cwd=tmp_path / "use", env=env,
                                timeout=300)
            assert shown.returncode == 0, shown.stderr[-3000:]
            assert expected_output(code) and shown.stdout.splitlines() == expected_output(code), shown.stdout
