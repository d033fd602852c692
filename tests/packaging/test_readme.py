"""The commands the README and docs/ tell a person to run, run as written, read from their own text.

Each block runs in a fresh clone of the tree (its tracked files as they stand, uncommitted changes included), with
a fresh venv (one the block makes itself, or one made for it and activated), an empty HOME and a TMPDIR of its own.
A block fails when any of its steps fails, and when it leaves anything in HOME or TMPDIR: what a block may write
outside the clone and its venv is only pip's cache, and only where the block does not keep pip from caching, in a
folder of its own here (PIP_CACHE_DIR)."""
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import run_checked
from suite import LANE
from tools import ROOT, outside_env, run_bounded

pytestmark = pytest.mark.skipif(LANE.name != "packaging",
                                reason="the README's commands are run on the packaging lane alone (minutes each)")

# Every shell block of a text is run, but for the README's sections whose commands are run elsewhere, or cannot be
# run from a clone, each with the reason.
TEXTS = ("README.md", "docs/development.md", "docs/releasing.md")
RUN_ELSEWHERE = {
    ("README.md", "Install"): "pip install quarn installs a published release, whose wheels the release's own "
                              "checks install and run (docs/releasing.md)",
    ("README.md", "Test"): "the test command: CI runs it as written (.ci/run)",
    ("docs/releasing.md", "The release command"): "the release workflow's dist job runs these commands, which the "
                                                  "wheels lane runs as the job writes them "
                                                  "(test_the_release_command_is_the_dist_jobs)",
    ("docs/releasing.md", "Making a release"): "it pushes a tag to the project's own repository",
}
# The README's sections that must hold a block this test runs, so that a renamed or emptied section fails here
# rather than leaving its commands unrun.
MUST_RUN = {("README.md", "Install and run from a clone"), ("README.md", "Quick start for contributors"),
            ("docs/development.md", "The package installed in place")}
# After the install from a clone, the README's example of use runs on what it installed.
USE = ("README.md", "Use")
INSTALLED_BY = ("README.md", "Install and run from a clone")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
HEADING = re.compile(r"^#{1,6} (.+)$", re.M)


def blocks(name, language="sh"):
    """[(section heading, text)] of each fenced block of that language in the text, in order."""
    text = (ROOT / name).read_text()
    headings = [(m.start(), m.group(1).strip()) for m in HEADING.finditer(text)]
    found = []
    for fence in FENCE.finditer(text):
        if fence.group(1) == language:
            heading = [title for start, title in headings if start < fence.start()]
            found.append((heading[-1] if heading else "", fence.group(2)))
    return found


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


def steps(text):
    """The block's commands, one a line (a line ending in a backslash goes on on the next)."""
    return [line for line in text.replace("\\\n", " ").splitlines() if line.strip()]


def script(text):
    """The block as one shell script that stops at the first step that fails, saying which: a failure inside an
    `a && b` list ends the script too (set -e would go on)."""
    lines = []
    for number, step in enumerate(steps(text), 1):
        said = shlex.quote(f"step {number} failed: {step}")
        lines += [step, f'status=$?; if [ $status -ne 0 ]; then echo {said} "(exit status $status)" >&2; '
                        f'exit $status; fi']
    return "\n".join(lines) + "\n"


def keeps_pip_from_caching(text):
    pips = [step for step in steps(text) if re.search(r"\bpip install\b", step)]
    return all(step.count("pip install") == step.count("--no-cache-dir") for step in pips)


def fresh_clone(folder):
    """A clone of this tree with its uncommitted changes and its new files (those git does not ignore)."""
    run_checked("git", "clone", "--quiet", "--no-hardlinks", ROOT, folder, timeout=300)
    changes = run_bounded(["git", "-C", ROOT, "diff", "HEAD", "--binary"], timeout=120, check=True).stdout
    if changes:
        subprocess.run(["git", "-C", folder, "apply", "--whitespace=nowarn"], input=changes, text=True,
                       check=True, timeout=120)
    new = run_bounded(["git", "-C", ROOT, "ls-files", "--others", "--exclude-standard", "-z"], timeout=120,
                      check=True).stdout
    for name in filter(None, new.split("\0")):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes((ROOT / name).read_bytes())
    return folder


def machine(folder):
    """A folder with the `python3.13` a new contributor's machine has: this interpreter's base, by that name."""
    folder.mkdir()
    launcher = folder / "python3.13"
    launcher.write_text(f"#!/bin/sh\nexec '{getattr(sys, '_base_executable', sys.executable)}' \"$@\"\n")
    launcher.chmod(0o755)
    return folder


def block_env(work, venv=None, pip_cache=None):
    """This machine's environment as a person's shell has it: no lane, CI, cache or interpreter settings of the
    suite's, an empty HOME, a TMPDIR of its own, python3.13 on PATH and the venv, if one is given, activated."""
    env = {k: v for k, v in outside_env().items()
           if not k.startswith(("QUARN_", "XDG_")) and k not in ("CI", "PIP_CACHE_DIR", "HOME", "TMPDIR")}
    for name in ("home", "tmp"):
        (work / name).mkdir()
    path = [str(machine(work / "machine"))]
    if venv is not None:
        path.insert(0, str(venv / "bin"))
        env["VIRTUAL_ENV"] = str(venv)
    # What lives in the real HOME is no part of an empty one: its tools (pyenv's shims, rustup's proxies, which
    # pip asks for rustc's version and which then write their settings into HOME) leave PATH with it.
    path += [entry for entry in env["PATH"].split(os.pathsep) if not Path(entry).is_relative_to(Path.home())]
    env.update(HOME=str(work / "home"), TMPDIR=str(work / "tmp"), PATH=os.pathsep.join(path))
    if pip_cache is not None:
        env["PIP_CACHE_DIR"] = str(pip_cache)
    return env


def left_in(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def expected_output(code):
    """What the example says it prints: the comment after each print()."""
    return [m.group(1).strip() for m in re.finditer(r"^print\(.*\)\s+#\s*(.+)$", code, re.M)]


@pytest.mark.long
@pytest.mark.parametrize("name, heading, number, text",
                         [pytest.param(*block, id=f"{block[0]}:{block[1]}:{block[2]}") for block in to_run()])
def test_the_block_runs_as_written_and_writes_only_where_it_says(tmp_path, name, heading, number, text):
    clone = fresh_clone(tmp_path / "clone")
    pip_cache = None if keeps_pip_from_caching(text) else tmp_path / "pip-cache"
    # A block that makes its own venv runs without one; the others are given a fresh one, activated.
    venv = None
    if not re.search(r"-m venv\b", text):
        venv = tmp_path / "venv"
        run_checked(getattr(sys, "_base_executable", sys.executable), "-m", "venv", venv, timeout=300)
    env = block_env(tmp_path, venv, pip_cache)
    done = run_bounded(["bash", "--noprofile", "--norc", "-c", script(text)], cwd=clone, env=env, timeout=2400)
    assert done.returncode == 0, f"{name}, {heading}:\n{done.stdout[-6000:]}\n{done.stderr[-6000:]}"
    if (name, heading) == INSTALLED_BY:
        for code in examples():
            (tmp_path / "use").mkdir(exist_ok=True)
            shown = run_bounded([venv / "bin" / "python", "-P", "-c", code], cwd=tmp_path / "use", env=env,
                                timeout=300)
            assert shown.returncode == 0, shown.stderr[-3000:]
            assert expected_output(code) and shown.stdout.splitlines() == expected_output(code), shown.stdout
    assert left_in(tmp_path / "home") == [], f"{name}, {heading} wrote into HOME"
    assert left_in(tmp_path / "tmp") == [], f"{name}, {heading} left files in TMPDIR"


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
