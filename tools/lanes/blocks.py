"""The shell blocks the README and docs/ tell a person to run, read from their text and run as written.

    python3.13 -m tools.lanes.blocks FILE SECTION [ARG ...]    # the plain lane: README.md's Quick start

A block runs in a fresh clone of the tree (its tracked files as they stand, uncommitted changes included), with a
fresh venv (one the block makes itself, or one made for it and activated), an empty HOME and a TMPDIR of its own.
It fails when any of its steps fails, and when it leaves anything in HOME or TMPDIR: what a block may write
outside the clone and its venv is only pip's cache, and only where the block does not keep pip from caching, in a
folder of its own (PIP_CACHE_DIR). ARGs are added to the block's last step (the Quick start's pytest), as
`nox -s plain -- ARG ...` gives them.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from tools import ROOT, BuildFailed, TimedOut, outside_env, run_bounded

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
HEADING = re.compile(r"^#{1,6} (.+)$", re.M)
# The section the plain lane runs: the Quick start, whose last step is the plain suite.
QUICK_START = ("README.md", "Quick start for contributors")
# A block runs for minutes at most (the Quick start's whole suite, on 2 cores, is the longest).
TIMEOUT = 2400


def blocks(name, language="sh", root=ROOT):
    """[(section heading, text)] of each fenced block of that language in the text, in order."""
    text = (Path(root) / name).read_text()
    headings = [(m.start(), m.group(1).strip()) for m in HEADING.finditer(text)]
    found = []
    for fence in FENCE.finditer(text):
        if fence.group(1) == language:
            heading = [title for start, title in headings if start < fence.start()]
            found.append((heading[-1] if heading else "", fence.group(2)))
    return found


def section_block(name, heading, root=ROOT):
    """The one shell block of that section. Raises BuildFailed when it has none or several."""
    found = [text for section, text in blocks(name, root=root) if section == heading]
    if len(found) != 1:
        raise BuildFailed(f"{name}'s section {heading!r} holds {len(found)} shell blocks, not one")
    return found[0]


def steps(text):
    """The block's commands, one a line (a line ending in a backslash goes on on the next)."""
    return [line for line in text.replace("\\\n", " ").splitlines() if line.strip()]


def script(text, extra=()):
    """The block as one shell script that stops at the first step that fails, saying which: a failure inside an
    `a && b` list ends the script too (set -e would go on). extra: arguments added to its last step."""
    lines = []
    commands = steps(text)
    if extra and commands:
        commands[-1] += " " + shlex.join(extra)
    for number, step in enumerate(commands, 1):
        said = shlex.quote(f"step {number} failed: {step}")
        lines += [step, f'status=$?; if [ $status -ne 0 ]; then echo {said} "(exit status $status)" >&2; '
                        f'exit $status; fi']
    return "\n".join(lines) + "\n"


def keeps_pip_from_caching(text):
    pips = [step for step in steps(text) if re.search(r"\bpip install\b", step)]
    return all(step.count("pip install") == step.count("--no-cache-dir") for step in pips)


def fresh_clone(folder, root=ROOT):
    """A clone of the tree at root with its uncommitted changes and its new files (those git does not ignore)."""
    run_bounded(["git", "clone", "--quiet", "--no-hardlinks", root, folder], timeout=300, check=True)
    changes = run_bounded(["git", "-C", root, "diff", "HEAD", "--binary"], timeout=120, check=True).stdout
    if changes:
        subprocess.run(["git", "-C", folder, "apply", "--whitespace=nowarn"], input=changes, text=True,
                       check=True, timeout=120)
    new = run_bounded(["git", "-C", root, "ls-files", "--others", "--exclude-standard", "-z"], timeout=120,
                      check=True).stdout
    for name in filter(None, new.split("\0")):
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes((Path(root) / name).read_bytes())
    return folder


def base_python():
    return getattr(sys, "_base_executable", sys.executable)


def machine(folder):
    """A folder with the `python3.13` a new contributor's machine has: this interpreter's base, by that name."""
    folder.mkdir()
    launcher = folder / "python3.13"
    launcher.write_text(f"#!/bin/sh\nexec '{base_python()}' \"$@\"\n")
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


def run_block(text, work, what, extra=(), capture=True, root=ROOT):
    """The block run as written in work (a folder not yet made): a fresh clone of root at work/clone, the venv
    and the empty HOME and TMPDIR beside it. Returns (the finished run, its environment, the venv or None);
    raises BuildFailed when a step fails or the block leaves anything in HOME or TMPDIR. capture=False: its
    output goes to this process's own."""
    work.mkdir(parents=True)
    clone = fresh_clone(work / "clone", root)
    pip_cache = None if keeps_pip_from_caching(text) else work / "pip-cache"
    # A block that makes its own venv runs without one; the others are given a fresh one, activated.
    venv = None
    if not re.search(r"-m venv\b", text):
        venv = work / "venv"
        run_bounded([base_python(), "-m", "venv", venv], timeout=300, check=True)
    env = block_env(work, venv, pip_cache)
    output = {} if capture else {"stdout": None, "stderr": None}
    done = run_bounded(["bash", "--noprofile", "--norc", "-c", script(text, extra)], cwd=clone, env=env,
                       timeout=TIMEOUT, **output)
    if done.returncode != 0:
        said = f"\n{(done.stdout or '')[-6000:]}\n{(done.stderr or '')[-6000:]}" if capture else ""
        raise BuildFailed(f"{what} failed (exit status {done.returncode}){said}")
    for name, variable in (("home", "HOME"), ("tmp", "TMPDIR")):
        if left_in(work / name):
            raise BuildFailed(f"{what} left files in its {variable} ({', '.join(left_in(work / name)[:10])})")
    return done, env, venv


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    name, heading, extra = argv[0], argv[1], argv[2:]
    what = f"{name}'s block of {heading!r}"
    work = ROOT / "build" / "blocks" / re.sub(r"\W+", "-", heading).strip("-").lower()
    shutil.rmtree(work, ignore_errors=True)
    try:
        run_block(section_block(name, heading), work, what, extra, capture=False)
    except (BuildFailed, TimedOut) as e:
        raise SystemExit(str(e)) from None
    print(f"{what} ran as written in a fresh clone ({work / 'clone'}); nothing was left in its HOME or TMPDIR")


if __name__ == "__main__":
    main(sys.argv[1:])
