"""How tools/lanes/blocks.py runs a text's shell block: step by step, in a fresh clone of the tree as it stands,
failing on a failed step and on anything left in HOME or TMPDIR; held to small planted trees."""
import re
import subprocess
import sys

import pytest

from suite import LANE
from tools import ROOT, BuildFailed, run_bounded
from tools.lanes.blocks import keeps_pip_from_caching, run_block, script

pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the blocks' runner is checked on the plain lane")


@pytest.mark.parametrize("block, stops_at", [("false && true\ntouch after", 1),
                                             ("true\nfalse | cat && false\ntouch after", 2),
                                             ("true && true\ntouch after", None)])
def test_a_block_stops_at_its_first_failing_step(tmp_path, block, stops_at):
    # The blocks chain commands with &&, where set -e would carry on past a failure to the next line.
    done = run_bounded(["bash", "--noprofile", "--norc", "-c", script(block)], cwd=tmp_path, timeout=60)
    assert (tmp_path / "after").exists() == (stops_at is None), done.stderr
    assert (done.returncode == 0) == (stops_at is None)
    assert stops_at is None or f"step {stops_at} failed: " in done.stderr, done.stderr


@pytest.mark.parametrize("block, keeps", [("python3.13 -m pip install --no-cache-dir --group test", True),
                                          ("python3.13 -m pip install . && python3.13 -m pip install --no-cache-dir x",
                                           False),
                                          ("python3.13 -m pytest", True)])
def test_only_a_block_that_keeps_pip_from_caching_is_given_no_cache(block, keeps):
    assert keeps_pip_from_caching(block) == keeps


@pytest.fixture
def tree(tmp_path):
    """A small repository with a commit, an uncommitted change and a new file git does not ignore."""
    root = tmp_path / "tree"
    root.mkdir()
    git = ["git", "-C", root, "-c", "user.name=t", "-c", "user.email=t@t"]
    (root / "README.md").write_text("committed\n")
    for cmd in (["init", "-q"], ["add", "README.md"], ["commit", "-q", "-m", "one"]):
        subprocess.run([*git, *cmd], check=True, capture_output=True)
    (root / "README.md").write_text("changed\n")
    (root / "new.txt").write_text("new\n")
    return root


IN_VENV = 'python -c "import sys; assert sys.prefix != sys.base_prefix, sys.prefix"'
# (block, arguments for its last step, what the failure says: None when it passes)
CASES = {
    "the tree as it stands": ("grep -qx changed README.md && test -f new.txt", (), None),
    "a venv is given": (f'test -n "$VIRTUAL_ENV" && {IN_VENV}', (), None),
    "python3.13 is this machine's": ('python3.13 -c "import sys; assert sys.version_info[:2] == (3, 13)"', (),
                                     None),
    "a failing step": ("true\nfalse\ntrue", (), "exit status 1"),
    "written into HOME": ('touch "$HOME/.settings"', (), "left files in its HOME (.settings)"),
    "left in TMPDIR": ("mktemp >/dev/null", (), "left files in its TMPDIR"),
    "arguments for the last step": ("true\n" + 'python3.13 -c "import sys; assert sys.argv[1:] == [\'-k\', \'a b\']"',
                                    ("-k", "a b"), None),
    "arguments the last step refuses": ('python3.13 -c "import sys; assert sys.argv[1:] == []"', ("-x",),
                                        "exit status 1"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_block_runs_in_a_fresh_clone_and_fails_on_what_it_leaves(tree, tmp_path, case):
    block, extra, complaint = CASES[case]
    if complaint is None:
        run_block(block, tmp_path / "work", case, extra, root=tree)
    else:
        with pytest.raises(BuildFailed, match=re.escape(complaint)):
            run_block(block, tmp_path / "work", case, extra, root=tree)


def test_a_block_that_makes_its_own_venv_is_given_none(tree, tmp_path):
    block = f'test -z "$VIRTUAL_ENV"\npython3.13 -m venv --without-pip .venv && . .venv/bin/activate\n{IN_VENV}'
    run_block(block, tmp_path / "work", "own venv", root=tree)
    assert not (tmp_path / "work" / "venv").exists()


def test_a_section_without_one_block_is_refused_before_anything_runs():
    done = run_bounded([sys.executable, "-m", "tools.lanes.blocks", "README.md", "No such section"], cwd=ROOT,
                       timeout=60)
    assert done.returncode != 0 and "holds 0 shell blocks" in done.stderr, done.stderr
    assert not (ROOT / "build" / "blocks" / "no-such-section").exists()
