"""The release workflow's dist job, run here as GitHub runs it on a tag push: its run: steps, read from
.github/workflows/release.yml and run as written, in a fresh clone of the last commit, with a fresh venv's
python3.13 first on PATH (a venv of the interpreter running this), as root like the job's container.

    python3.13 -m tools.lanes.dist_job [FOLDER]    # into build/dist-job by default; prints where dist/ is

What the job gets from GitHub is given here: GITHUB_WORKSPACE (the clone), CI and GITHUB_ACTIONS, and the
expressions its steps use (the tag, github.ref_name, is v and the clone's version), each step's `if:` read
the same way; an expression or condition it cannot read stops the run. The steps the job takes from actions
(the checkout, the upload) are not run: the clone stands for the checkout, and FOLDER/clone/dist is what the
upload would take. Two things differ from the runner, so that the run leaves this machine as it was: git's
global configuration is a file of the run (GIT_CONFIG_GLOBAL), and the interpreter cache is the machine's, as
a runner whose cache was restored would have it. FOLDER/dist-job.json records what ran: each step's name,
its text, its exit status and time, the clone's commit, the python3.13 the steps found first, the user.
"""
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

from tools import ROOT, BuildFailed, Unavailable, outside_env, run_bounded, tail

WORKFLOW = Path(".github") / "workflows" / "release.yml"
JOB = "dist"
RECORD = "dist-job.json"
# The shells GitHub starts a run: step with on Linux: without `shell:`, and with `shell: bash`.
SHELLS = {None: ["bash", "-e"], "bash": ["bash", "--noprofile", "--norc", "-eo", "pipefail"]}
EXPRESSION = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")
COMPARISON = re.compile(r"([\w.]+)\s*(==|!=)\s*'([^']*)'")


def job(workflow_text):
    """The dist job of the workflow's text, parsed. Raises Unavailable without PyYAML."""
    try:
        import yaml
    except ImportError:
        raise Unavailable("PyYAML is not installed: the wheels lane installs it (tools/lanes/__init__.py)") from None
    return yaml.safe_load(workflow_text)["jobs"][JOB]


def expanded(text, context):
    """text with each ${{ NAME }} replaced by the context's value. Raises BuildFailed on any other expression."""
    def value(match):
        if match.group(1) not in context:
            raise BuildFailed(f"the {JOB} job uses ${{{{ {match.group(1)} }}}}, which this run does not give")
        return context[match.group(1)]
    return EXPRESSION.sub(value, str(text))


def holds(condition, context):
    """A step's `if:` of comparisons of context names with strings, joined by &&, as GitHub compares (ignoring
    case). Raises BuildFailed on any other condition."""
    if condition is None:
        return True
    text = str(condition).strip()
    text = EXPRESSION.fullmatch(text).group(1) if EXPRESSION.fullmatch(text) else text
    result = True
    for part in text.split("&&"):
        compared = COMPARISON.fullmatch(part.strip())
        if not compared or compared.group(1) not in context:
            raise BuildFailed(f"the {JOB} job has a condition this run cannot read: {condition!r}")
        name, op, expected = compared.groups()
        same = context[name].casefold() == expected.casefold()
        result = result and (same if op == "==" else not same)
    return result


def run_steps(dist_job, context):
    """(name, shell command, run text, env) of each run: step that runs in this context, in order."""
    default_shell = ((dist_job.get("defaults") or {}).get("run") or {}).get("shell")
    steps = []
    for number, step in enumerate(dist_job["steps"], 1):
        if "run" not in step or not holds(step.get("if"), context):
            continue
        shell = step.get("shell", default_shell)
        if shell not in SHELLS:
            raise BuildFailed(f"the {JOB} job's step {number} runs in {shell!r}, which this run does not start")
        env = {k: expanded(v, context) for scope in (dist_job, step) for k, v in (scope.get("env") or {}).items()}
        steps.append((step.get("name", f"step {number}"), SHELLS[shell], expanded(step["run"], context), env))
    return steps


def version_of(clone):
    import tomllib
    with open(clone / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def fresh_clone(folder):
    """A clone of the last commit into folder/clone; raises BuildFailed when the tree has changes a clone would
    not carry (the job would then not run what the tree holds)."""
    changed = run_bounded(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"], timeout=60)
    if changed.returncode != 0 or changed.stdout.strip():
        raise BuildFailed(f"the {JOB} job runs on a clone of the last commit, and the tree has changes it would not "
                          f"carry: commit them first\n{changed.stdout}{changed.stderr}")
    clone = folder / "clone"
    done = run_bounded(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone], timeout=300)
    if done.returncode != 0:
        raise BuildFailed(f"git clone of {ROOT} failed:\n{done.stderr}")
    return clone


def run(folder):
    """The dist job's run steps in a fresh clone under folder (emptied first); returns the clone's dist/. Raises
    Unavailable (not root; no PyYAML) or BuildFailed (a step failed; an expression it cannot read)."""
    if os.geteuid() != 0:
        raise Unavailable(f"the {JOB} job runs as root, as its container does: run it as root")
    folder = Path(folder).resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    clone = fresh_clone(folder)
    dist_job = job((clone / WORKFLOW).read_text())
    context = {"github.event_name": "push", "github.ref_type": "tag", "github.ref_name": f"v{version_of(clone)}"}
    steps = run_steps(dist_job, context)
    venv = folder / "venv"
    done = run_bounded([sys.executable, "-m", "venv", venv], timeout=300)
    if done.returncode != 0:
        raise BuildFailed(f"no venv of {sys.executable}:\n{done.stderr}")
    base = outside_env()
    env = {**base, "PATH": os.pathsep.join([str(venv / "bin"), base.get("PATH", "")]), "CI": "true",
           "GITHUB_ACTIONS": "true", "GITHUB_WORKSPACE": str(clone), "GIT_CONFIG_GLOBAL": str(folder / "gitconfig")}
    found = run_bounded(["bash", "-c", "command -v python3.13"], timeout=60, env=env).stdout.strip()
    record = {"commit": run_bounded(["git", "-C", clone, "rev-parse", "HEAD"], timeout=60).stdout.strip(),
              "python3.13": found, "venv": str(venv), "uid": os.geteuid(), "steps": []}
    # The job's own limit, over all its steps.
    deadline = time.monotonic() + 60 * int(dist_job.get("timeout-minutes", 360))
    for number, (name, shell, text, step_env) in enumerate(steps, 1):
        # As the runner does: the text in a script file, which the shell is given.
        script = folder / "steps" / f"{number}.sh"
        script.parent.mkdir(exist_ok=True)
        script.write_text(text)
        started = time.monotonic()
        done = run_bounded([*shell, script], timeout=max(1, deadline - started), cwd=clone, env={**env, **step_env})
        seconds = round(time.monotonic() - started)
        record["steps"].append({"name": name, "run": text, "returncode": done.returncode, "seconds": seconds})
        (folder / RECORD).write_text(json.dumps(record, indent=2) + "\n")
        print(f"{JOB} job: {name}: exit {done.returncode} ({seconds} s)", flush=True)
        if done.returncode != 0:
            raise BuildFailed(f"the {JOB} job's step {name!r} exited {done.returncode}:\n{tail(done.stdout)}\n"
                              f"{tail(done.stderr)}")
    return clone / upload_path(dist_job)


def upload_path(dist_job):
    """The folder the job's upload-artifact step takes: what it hands to the check and publish jobs."""
    uploads = [s for s in dist_job["steps"] if str(s.get("uses", "")).startswith("actions/upload-artifact@")]
    if len(uploads) != 1 or not (uploads[0].get("with") or {}).get("path"):
        raise BuildFailed(f"the {JOB} job does not upload one folder: {uploads}")
    return uploads[0]["with"]["path"]


if __name__ == "__main__":
    if len(sys.argv) > 2:
        raise SystemExit(__doc__)
    try:
        print(run(Path(sys.argv[1]) if len(sys.argv) == 2 else ROOT / "build" / "dist-job"))
    except (Unavailable, BuildFailed) as e:
        raise SystemExit(str(e))
