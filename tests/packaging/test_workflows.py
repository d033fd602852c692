"""The GitHub workflows: actionlint (with shellcheck) and zizmor pass on them; every published wheel has a native
job that installs it and runs the wheel check; every lane runs in CI, and the native lane on every other
platform a wheel names; the publish job waits on every check and publishes as trusted; every action is pinned.

Each check reads the parsed workflows as GitHub runs them (a job per matrix combination, a step where its
condition holds), so that it also fails when a job or step is planted out of a copy of them."""
import copy
import hashlib
import itertools
import os
import re
import sys
import sysconfig

import pytest

from suite import LANE, obtain
from tools import ROOT, find_program, outside_env, run_bounded, unavailable
from tools.lanes import dist_job
from tools import BuildFailed
from tools.release import DISTRIBUTION, published

pytestmark = pytest.mark.skipif(LANE.name != "packaging",
                                reason="the workflows are checked on the packaging lane, which installs their linters")

WORKFLOWS = ROOT / ".github" / "workflows"
MUSL_CHECK = ".github/musl-check.sh"
# What runs the wheel check: the script itself, or the container's script that runs it.
RUNS_WHEEL_CHECK = re.compile(r"tests/wheel_check\.py|" + re.escape(MUSL_CHECK))
PUBLISH_ACTION = "pypa/gh-action-pypi-publish"
FLAVOUR = {"cp313": "3.13", "cp313t": "3.13t"}
# The runner's OS, as the runner context names it.
RUNNER_OS = (("windows", "Windows"), ("macos", "macOS"), ("ubuntu", "Linux"))




def tool(name):
    return obtain(find_program, name, "python3.13 -m nox -s packaging installs it (tools/lanes/__init__.py)")


@pytest.fixture(scope="module")
def workflows():
    """{file name: parsed workflow}."""
    try:
        import yaml
    except ImportError:
        unavailable("PyYAML is not installed: python3.13 -m nox -s packaging installs it (tools/lanes/__init__.py)",
                    pytest.skip, pytest.fail)
    return {path.name: yaml.safe_load(path.read_text()) for path in sorted(WORKFLOWS.glob("*.yml"))}


# --- reading a workflow as GitHub runs it -----------------------------------------------------------------

def combinations(job):
    """The matrix combinations of a job, GitHub's way: the product of the matrix's lists, each include entry
    added to every combination whose original values it leaves alone (or made a combination of its own),
    excludes taken out. A job without a matrix runs once."""
    matrix = dict((job.get("strategy") or {}).get("matrix") or {})
    include, exclude = matrix.pop("include", []), matrix.pop("exclude", [])
    base = [dict(zip(matrix, values)) for values in itertools.product(*matrix.values())] if matrix else []
    combos = [dict(c) for c in base]
    for entry in include:
        extended = False
        for original, combo in zip(base, combos):
            if all(original.get(k, v) == v for k, v in entry.items()):
                combo.update(entry)
                extended = True
        if not extended:
            combos.append(dict(entry))
    return [c for c in combos if not any(all(c.get(k) == v for k, v in e.items()) for e in exclude)] or [{}]


MATRIX_VALUE = re.compile(r"\$\{\{\s*matrix\.([\w-]+)\s*\}\}")


def substituted(text, combo):
    """text with each ${{ matrix.KEY }} replaced by the combination's value (empty when it has none)."""
    return MATRIX_VALUE.sub(lambda m: str(combo.get(m.group(1), "")), str(text))


TOKEN = re.compile(r"\s*(&&|\|\||==|!=|!|\(|\)|'[^']*'|[A-Za-z_][\w.-]*)")


def holds(condition, context):
    """A step's or job's `if:` on the context given ({"matrix.x": ..., "runner.os": ...}), for the expressions
    these workflows use: names, 'strings', !, ==, != (case-insensitive, as GitHub compares), &&, ||, ( )."""
    if condition is None:
        return True
    text = str(condition).strip()
    text = text[3:-2] if text.startswith("${{") and text.endswith("}}") else text
    tokens = TOKEN.findall(text)
    assert "".join(tokens) == re.sub(r"\s+", "", text), f"cannot read the condition {condition!r}"
    position = 0

    def peek():
        return tokens[position] if position < len(tokens) else None

    def take():
        nonlocal position
        position += 1
        return tokens[position - 1]

    def value(token):
        if token.startswith("'"):
            return token[1:-1]
        return {"true": True, "false": False, "null": None}.get(token, context.get(token))

    def unary():
        token = take()
        if token == "!":
            return not unary()
        if token == "(":
            inner = either()
            assert take() == ")", condition
            return inner
        return value(token)

    def comparison():
        left = unary()
        while peek() in ("==", "!="):
            op, right = take(), unary()
            same = str(left).casefold() == str(right).casefold()
            left = same if op == "==" else not same
        return left

    def both():
        left = comparison()
        while peek() == "&&":
            take()
            right = comparison()
            left = left and right
        return left

    def either():
        left = both()
        while peek() == "||":
            take()
            right = both()
            left = left or right
        return left

    result = either()
    assert position == len(tokens), f"cannot read the condition {condition!r}"
    return bool(result)


def runner_os(runner):
    return next((name for prefix, name in RUNNER_OS if runner.startswith(prefix)), None)


ENV_VALUE = re.compile(r"\$\{(\w+)\}|\$(\w+)")


def runs(workflow, job, combo):
    """(runner, [(step, its run text)]) of the steps that run in this combination: the matrix values filled
    into each step's inputs and run text, and the run text's environment variables replaced by their values."""
    runner = substituted(job.get("runs-on", ""), combo)
    context = {**{f"matrix.{k}": v for k, v in combo.items()}, "runner.os": runner_os(runner)}
    steps = []
    for step in job.get("steps", []):
        if not holds(step.get("if"), context):
            continue
        env = {k: substituted(v, combo) for scope in (workflow, job, step) for k, v in (scope.get("env") or {}).items()}
        text = substituted(step.get("run", ""), combo)
        text = ENV_VALUE.sub(lambda m: env.get(m.group(1) or m.group(2), m.group(0)), text)
        inputs = {k: substituted(v, combo) for k, v in (step.get("with") or {}).items()}
        steps.append(({**step, "with": inputs}, text))
    return runner, steps


def instances(workflow):
    """(job id, combination, runner, steps) of every job GitHub would start, its condition aside."""
    for job_id, job in workflow["jobs"].items():
        for combo in combinations(job):
            runner, steps = runs(workflow, job, combo)
            yield job_id, combo, runner, steps


NOX = re.compile(r"\bnox\b([^\n;&|]*)")


def sessions_run(text):
    """The sessions a run text starts with nox -s/--session NAME..."""
    found = set()
    for arguments in NOX.findall(text):
        words = arguments.replace('"', " ").replace("'", " ").split()
        taking = False
        for word in words:
            if word == "--":
                break
            if word in ("-s", "--session", "--sessions"):
                taking = True
            elif word.startswith("-"):
                taking = False
            elif taking:
                found.add(word)
    return found


# --- the checks: each returns what is missing, empty when nothing is --------------------------------------

def missing_sessions(ci, sessions):
    """The sessions that no job of ci.yml runs."""
    run = {s for _, _, _, steps in instances(ci) for _, text in steps for s in sessions_run(text)}
    return sorted(set(sessions) - run)


def runners_without_native_lane(ci, targets):
    """The runners a published wheel names, other than the lanes' own, where ci.yml runs no native lane."""
    lanes_runner = {runner for _, _, runner, steps in instances(ci)
                    if any(sessions_run(text) - {"native"} for _, text in steps)}
    native = {runner for _, _, runner, steps in instances(ci) if any("native" in sessions_run(t) for _, t in steps)}
    return sorted({t.runner for t in targets} - lanes_runner - native)


def uses(step, action):
    return str(step.get("uses", "")).split("@")[0] == action


def installs_and_checks(steps, target):
    """Whether the steps install target's wheel from dist/ into that platform's CPython of its flavour (the
    setup-python one, or the container's) and then run the wheel check."""
    wheel = f"dist/quarn-*-cp313-{target.abi}-{target.platform_tag}.whl"
    flavour = FLAVOUR[target.abi]
    for i, (step, text) in enumerate(steps):
        text = text.replace('"', "")
        if target.container:
            installed = f"{MUSL_CHECK} {flavour} {wheel}" in text and "docker run" in text and target.container in text
        else:
            installed = wheel in text and "pip install" in text and any(
                uses(before, "actions/setup-python") and str(before["with"].get("python-version")) == flavour
                for before, _ in steps[:i])
        if installed and any(RUNS_WHEEL_CHECK.search(later) for _, later in steps[i:]):
            return True
    return False


def unchecked_targets(release, targets):
    """The published wheels that no job of release.yml installs on their own runner and checks."""
    covered = {t.identifier for _, _, runner, steps in instances(release) for t in targets
               if runner == t.runner and installs_and_checks(steps, t)}
    return [t.identifier for t in targets if t.identifier not in covered]


INSTALLED = re.compile(r"dist/quarn-\*-([\w.-]+?)\.whl")


def checks_of_no_published_wheel(release, targets):
    """The wheels release.yml installs that the release does not publish (a withheld one's job would find no
    file in dist/)."""
    published_tails = {f"cp313-{t.abi}-{t.platform_tag}" for t in targets}
    installed = {tail for _, _, _, steps in instances(release) for _, text in steps
                 for tail in INSTALLED.findall(text.replace('"', ""))}
    return sorted(installed - published_tails)


def needs(job):
    given = job.get("needs") or []
    return [given] if isinstance(given, str) else list(given)


def publishing_jobs(release):
    """The ids of the jobs that publish."""
    return [j for j, job in release["jobs"].items() if any(uses(s, PUBLISH_ACTION) for s in job.get("steps", []))]


def unguarded_check_jobs(release):
    """The jobs that run the wheel check which a publish job does not wait on, directly or through others."""
    jobs = release["jobs"]
    publishing = publishing_jobs(release)
    assert publishing, "no job publishes"
    checking = {j for j, job in jobs.items()
                if any(RUNS_WHEEL_CHECK.search(str(s.get("run", ""))) for s in job.get("steps", []))}
    unguarded = set()
    for publisher in publishing:
        waited = set()
        pending = list(needs(jobs[publisher]))
        while pending:
            name = pending.pop()
            if name not in waited and name in jobs:
                waited.add(name)
                pending.extend(needs(jobs[name]))
        unguarded |= checking - waited
    return sorted(unguarded)


# --- the tests ---------------------------------------------------------------------------------------------

def nox_sessions():
    listed = run_bounded([sys.executable, "-m", "nox", "-l"], cwd=ROOT, env=outside_env(), timeout=300)
    assert listed.returncode == 0, listed.stderr
    sessions = re.findall(r"^[*-] (\S+) -> ", listed.stdout, re.M)
    assert "plain" in sessions, listed.stdout
    # The mutation check is run by hand, and `ahead` is no lane: it serves a bare nox's run of them all.
    return [s for s in sessions if s not in ("mutation", "ahead")]


def test_every_lane_runs_in_ci(workflows):
    # A session ci.yml runs that nox does not list yet (a lane still on another branch) is no error.
    assert missing_sessions(workflows["ci.yml"], nox_sessions()) == []


def test_every_platform_a_wheel_names_runs_the_native_lane(workflows):
    assert runners_without_native_lane(workflows["ci.yml"], published()) == []


def test_every_published_wheel_is_installed_and_checked_on_its_platform(workflows):
    assert published()
    assert unchecked_targets(workflows["release.yml"], published()) == []


def test_no_job_checks_a_wheel_that_is_not_published(workflows):
    assert checks_of_no_published_wheel(workflows["release.yml"], published()) == []


def test_publishing_waits_on_every_check(workflows):
    assert unguarded_check_jobs(workflows["release.yml"]) == []


def test_the_container_check_installs_its_wheel_and_runs_the_wheel_check():
    # The musl jobs' steps hand the wheel to this script: it must install that wheel and check it.
    script = (ROOT / MUSL_CHECK).read_text()
    assert re.search(r'-m pip install --no-index --no-deps "\$wheel"\n"\$python" tests/wheel_check\.py\n$', script)


# Where each publishing job uploads: its environment, its trusted publisher's index (None: PyPI, the action's
# default) and the runs it publishes from, as (event, ref type, the dispatch's `publish` input).
PUBLISHERS = {
    "pypi": (None, [("push", "tag", None)]),
    "testpypi": ("${{ vars.TESTPYPI_REPOSITORY_URL }}", [("workflow_dispatch", "branch", "testpypi"),
                                                          ("workflow_dispatch", "tag", "testpypi")]),
}
# Every kind of run the workflow starts on.
RUN_KINDS = [(event, ref, choice) for event, ref in [("push", "tag"), ("workflow_dispatch", "branch"),
                                                     ("workflow_dispatch", "tag")]
             for choice in ([None] if event == "push" else ["none", "testpypi"])]


def run_context(event, ref, choice):
    return {"github.event_name": event, "github.ref_type": ref, "inputs.publish": choice}


def test_the_rehearsal_is_a_choice_when_run_by_hand(workflows):
    # PyYAML reads the key `on` as True.
    triggers = workflows["release.yml"].get("on", workflows["release.yml"].get(True))
    assert triggers["push"] == {"tags": ["v*"]}
    choice = triggers["workflow_dispatch"]["inputs"]["publish"]
    assert choice["type"] == "choice" and choice["options"] == ["none", "testpypi"] and choice["default"] == "none"


def test_each_index_has_its_trusted_publishing_job(workflows):
    jobs = workflows["release.yml"]["jobs"]
    environments = {jobs[j]["environment"]["name"]: j for j in publishing_jobs(workflows["release.yml"])}
    assert sorted(environments) == sorted(PUBLISHERS) and len(environments) == len(publishing_jobs(workflows["release.yml"]))
    for environment, (index, publishes_on) in PUBLISHERS.items():
        job = jobs[environments[environment]]
        assert job["permissions"] == {"id-token": "write"}
        publish = next(s for s in job["steps"] if uses(s, PUBLISH_ACTION))
        given = publish.get("with") or {}
        assert given.get("attestations") is True
        assert given.get("repository-url") == index
        assert not {"password", "user"} & set(given)
        # A tag push publishes to PyPI alone; a run by hand to TestPyPI when asked, else nowhere.
        assert [kind for kind in RUN_KINDS if holds(job["if"], run_context(*kind))] == publishes_on, environment


# The rehearsal's index is a repository variable: unset, the job stops before the upload, which would otherwise
# go to the action's default, PyPI itself.
@pytest.mark.parametrize("index, stops", [("", True), ("https://index.example/legacy/", False)])
def test_the_rehearsal_stops_without_its_index(workflows, tmp_path, index, stops):
    jobs = workflows["release.yml"]["jobs"]
    job = next(jobs[j] for j in publishing_jobs(workflows["release.yml"]) if jobs[j]["environment"]["name"] == "testpypi")
    steps = job["steps"]
    publish = next(i for i, s in enumerate(steps) if uses(s, PUBLISH_ACTION))
    guard = next(s for s in steps[:publish] if s.get("env", {}).get("INDEX") == "${{ vars.TESTPYPI_REPOSITORY_URL }}")
    script = tmp_path / "guard.sh"
    script.write_text(guard["run"])
    done = run_bounded(["bash", "-e", str(script)], env={**os.environ, "INDEX": index}, timeout=60)
    assert (done.returncode != 0) == stops, done.stderr


# The runner labels GitHub has retired: a job that names one never starts (and a publish job waiting on it never
# runs). Each with the day it stopped running jobs and its announcement (actions/runner-images issues, where
# GitHub announces every retirement, with its brownouts; docs/releasing.md says when this was last checked).
# A label's larger sizes go with it.
RETIRED_RUNNERS = {
    "macos-12": ("2024-12-03", "actions/runner-images#10721"),
    "ubuntu-20.04": ("2025-04-15", "actions/runner-images#11101"),
    "windows-2019": ("2025-06-30", "actions/runner-images#12045"),
    "macos-13": ("2025-12-04", "actions/runner-images#13046"),
    "macos-14": ("2026-11-02", "actions/runner-images#13518"),
}


def retired(label):
    """(label, the day it was retired) when GitHub has retired the label, or None."""
    base = re.sub(r"-x?large$", "", str(label))
    return (label, RETIRED_RUNNERS[base][0]) if base in RETIRED_RUNNERS else None


def labels(runner):
    """The labels a runs-on value names: a label, a list of them, or a group with labels."""
    if isinstance(runner, dict):
        runner = runner.get("labels", [])
    return [runner] if isinstance(runner, str) else list(runner)


def retired_runners(workflow):
    """(job id, label, the day it was retired) of every job GitHub would start on a retired runner label."""
    found = set()
    for job_id, job in workflow["jobs"].items():
        for combo in combinations(job):
            for label in labels(job.get("runs-on", "")):
                gone = retired(substituted(label, combo))
                if gone:
                    found.add((job_id, *gone))
    return sorted(found)


@pytest.mark.parametrize("name", ["ci.yml", "release.yml"])
def test_no_job_runs_on_a_retired_runner(workflows, name):
    assert retired_runners(workflows[name]) == []


def test_no_published_wheel_names_a_retired_runner():
    # Target.runner is what the workflows' jobs are held to (above).
    assert [(t.identifier, t.runner) for t in published() if retired(t.runner)] == []


@pytest.mark.parametrize("label, expected", [
    ("macos-14", ("macos-14", "2026-11-02")), ("macos-13-xlarge", ("macos-13-xlarge", "2025-12-04")),
    ("windows-2019", ("windows-2019", "2025-06-30")), ("macos-15", None), ("macos-15-intel", None),
    ("macos-26-intel", None), ("ubuntu-24.04-arm", None), ("ubuntu-latest", None)])
def test_retired_labels_are_told_from_current_ones(label, expected):
    assert retired(label) == expected


# --- publishing only what was checked: the check jobs' records and the publish jobs' comparison, run -------

UPLOAD, DOWNLOAD = "actions/upload-artifact", "actions/download-artifact"
RECORDS = "checked-"


def bash(text, cwd, env):
    """A step's run text as `shell: bash` runs it on GitHub's runners."""
    return run_bounded(["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c", text], cwd=cwd,
                       env=outside_env(**env), timeout=120)


def step_env(workflow, job, step, combo):
    return {k: substituted(v, combo) for scope in (workflow, job, step) for k, v in (scope.get("env") or {}).items()}


def checks_recorded(release, dist, workspace):
    """Each check job GitHub would start, run here but for its install and wheel check (those need the wheel's own
    platform): its other run steps in a workspace of its own holding dist/'s files, then what its uploads named
    checked-* would carry. Returns {file name: bytes} of every record, as the publish jobs download them
    (merge-multiple: one folder)."""
    records = {}
    for number, (job_id, job) in enumerate(release["jobs"].items()):
        if not any(RUNS_WHEEL_CHECK.search(str(s.get("run", ""))) for s in job.get("steps", [])):
            continue
        for index, combo in enumerate(combinations(job)):
            folder = workspace / f"{job_id}-{index}"
            (folder / "dist").mkdir(parents=True)
            for name, data in dist.items():
                (folder / "dist" / name).write_bytes(data)
            context = {**{f"matrix.{k}": v for k, v in combo.items()},
                       "runner.os": runner_os(substituted(job.get("runs-on", ""), combo))}
            for step in job["steps"]:
                if not holds(step.get("if"), context):
                    continue
                text = substituted(step.get("run", ""), combo)
                if text and not RUNS_WHEEL_CHECK.search(text):
                    done = bash(text, folder, step_env(release, job, step, combo))
                    assert done.returncode == 0, (job_id, combo, done.stdout + done.stderr)
                elif uses(step, UPLOAD) and substituted(step["with"]["name"], combo).startswith(RECORDS):
                    for path in (folder / substituted(step["with"]["path"], combo)).iterdir():
                        records[path.name] = path.read_bytes()
    return records


def publish_run(release, job_id, dist, records, workspace):
    """The publish job's run steps before its upload, in a workspace holding what its downloads fetch: dist/
    (the artifact dist) and the check jobs' records (the artifacts checked-*, merged). Returns the last step's
    result, or None when no step runs."""
    job = release["jobs"][job_id]
    upload = next(i for i, s in enumerate(job["steps"]) if uses(s, PUBLISH_ACTION))
    done = None
    for step in job["steps"][:upload]:
        given = step.get("with") or {}
        if uses(step, DOWNLOAD):
            fetched = dist if given.get("name") == "dist" else records if str(given.get("pattern", "")).startswith(
                RECORDS) and given.get("merge-multiple") is True else None
            assert fetched is not None, f"{job_id}: a download of what? {given}"
            folder = workspace / given["path"]
            folder.mkdir(parents=True, exist_ok=True)
            for name, data in fetched.items():
                (folder / name).write_bytes(data)
        elif step.get("run"):
            done = bash(step["run"], workspace, step_env(release, job, step, {}))
            if done.returncode != 0:
                return done
    return done


def release_files():
    """{file name: bytes} of a release's files, each different."""
    names = [f"{DISTRIBUTION}-0.1.0.tar.gz", *(t.filename("0.1.0") for t in published())]
    return {name: f"{name} {n}\n".encode() * (n + 1) for n, name in enumerate(names)}


WINDOWS_FREE_THREADED = f"{DISTRIBUTION}-0.1.0-cp313-cp313t-win_amd64.whl"
ARM64_MACOS = f"{DISTRIBUTION}-0.1.0-cp313-cp313-macosx_11_0_arm64.whl"


def drop_check(identifier):
    def drop(w):
        include = w["jobs"]["check"]["strategy"]["matrix"]["include"]
        include.remove(next(e for e in include if e["target"] == identifier))
    return drop


def drop_comparison(job_id):
    return lambda w: w["jobs"][job_id].update(steps=[s for s in w["jobs"][job_id]["steps"] if "run" not in s])


def changed(name):
    def change(dist):
        dist[name] = dist[name] + b"changed after its check"
    return change


# What happens between the checks and the upload, and whether the publish job then refuses: (a change to the
# workflow, a change to dist/ after the checks recorded it, the file it must name, or None when it publishes).
PUBLISHED_OR_REFUSED = {
    "as the checks left it": (None, None, None),
    "a file no check covered": (None, lambda dist: dist.update({WINDOWS_FREE_THREADED: b"never checked"}),
                                WINDOWS_FREE_THREADED),
    "a wheel changed after its check": (None, changed(ARM64_MACOS), ARM64_MACOS),
    "the sdist changed after its check": (None, changed(f"{DISTRIBUTION}-0.1.0.tar.gz"),
                                          f"{DISTRIBUTION}-0.1.0.tar.gz"),
    "a wheel whose check job is gone": (drop_check("cp313-macosx_arm64"), None, ARM64_MACOS),
    "the sdist's check job is gone": (lambda w: w["jobs"].pop("check-sdist"), None,
                                      f"{DISTRIBUTION}-0.1.0.tar.gz"),
}


@pytest.mark.parametrize("case", sorted(PUBLISHED_OR_REFUSED))
@pytest.mark.parametrize("publisher", ["publish", "publish-testpypi"])
def test_the_publish_jobs_refuse_what_no_check_covered(workflows, publisher, case, tmp_path):
    plant, change, refused = PUBLISHED_OR_REFUSED[case]
    release = copy.deepcopy(workflows["release.yml"])
    assert publisher in publishing_jobs(release)
    if plant:
        plant(release)
    dist = release_files()
    records = checks_recorded(release, dist, tmp_path / "checks")
    if change:
        change(dist)
    done = publish_run(release, publisher, dist, records, tmp_path / "publish")
    assert done is not None, f"{publisher} runs nothing before its upload"
    if refused:
        assert done.returncode != 0 and f"no check covered {refused} " in done.stderr, done.stdout + done.stderr
    else:
        assert done.returncode == 0, done.stdout + done.stderr


def test_every_check_records_the_file_it_checked(workflows, tmp_path):
    # One record per check job, each the sha256 and name of its own file, as sha256sum writes them.
    dist = release_files()
    records = checks_recorded(workflows["release.yml"], dist, tmp_path)
    assert sorted(records) == sorted([f"{t.identifier}.sha256" for t in published()] + ["sdist.sha256"])
    lines = sorted(line for data in records.values() for line in data.decode().splitlines())
    assert lines == sorted(f"{hashlib.sha256(data).hexdigest()}  {name}" for name, data in dist.items())


@pytest.mark.parametrize("publisher", ["publish", "publish-testpypi"])
def test_without_the_comparison_an_unchecked_file_would_be_published(workflows, publisher, tmp_path):
    # What the test above catches: with the comparing step taken out, nothing stops the upload.
    release = copy.deepcopy(workflows["release.yml"])
    drop_comparison(publisher)(release)
    dist = release_files()
    records = checks_recorded(release, dist, tmp_path / "checks")
    dist[WINDOWS_FREE_THREADED] = b"never checked"
    assert publish_run(release, publisher, dist, records, tmp_path / "publish") is None


# --- the dist job as the wheels lane runs it (tools/lanes/dist_job.py) ----------------------------------------

def test_the_dist_job_runs_its_run_steps_as_written_on_a_tag_push(workflows):
    job = workflows["release.yml"]["jobs"]["dist"]
    tag = {"github.event_name": "push", "github.ref_type": "tag", "github.ref_name": "v0.1.0"}
    steps = dist_job.run_steps(job, tag)
    assert [text for _, _, text, _ in steps] == [s["run"] for s in job["steps"] if "run" in s]
    assert {tuple(shell) for _, shell, _, _ in steps} == {("bash", "-e")}
    assert [env for _, _, _, env in steps if env] == [{"TAG": "v0.1.0"}]
    # By hand from a branch, the tag's check is left out.
    branch = {**tag, "github.event_name": "workflow_dispatch", "github.ref_type": "branch", "github.ref_name": "main"}
    assert [name for name, *_ in dist_job.run_steps(job, branch)] == [
        s["name"] for s in job["steps"] if "run" in s and "if" not in s]
    assert dist_job.upload_path(job) == "dist/"


@pytest.mark.parametrize("change, message", [
    (lambda job: job["steps"].append({"run": "echo ${{ secrets.TOKEN }}"}), "secrets.TOKEN"),
    (lambda job: job["steps"].append({"if": "github.actor == 'me'", "run": "true"}), "cannot read"),
    (lambda job: job["steps"].append({"if": "contains(github.ref, 'v')", "run": "true"}), "cannot read"),
    (lambda job: job["steps"].append({"shell": "pwsh", "run": "true"}), "'pwsh'"),
    (lambda job: job["steps"].append({"uses": "actions/upload-artifact@" + "0" * 40, "with": {"path": "x"}}),
     "does not upload one folder")])
def test_the_dist_job_run_stops_at_what_it_cannot_read(workflows, change, message):
    job = copy.deepcopy(workflows["release.yml"]["jobs"]["dist"])
    change(job)
    tag = {"github.event_name": "push", "github.ref_type": "tag", "github.ref_name": "v0.1.0"}
    with pytest.raises(BuildFailed, match=re.escape(message)):
        dist_job.run_steps(job, tag)
        dist_job.upload_path(job)


# Each planted removal (of a job, a step, a matrix entry, a need; of a published wheel) must make its check report
# what went with it.
PLANTED = {
    "a lane's job": ("ci.yml", lambda w: w["jobs"]["lane"]["strategy"]["matrix"]["lane"].remove("packaging"),
                     lambda w: missing_sessions(w, nox_sessions()), ["packaging"]),
    "the native jobs": ("ci.yml", lambda w: w["jobs"].pop("native"),
                        lambda w: missing_sessions(w, nox_sessions()), ["native"]),
    "the Windows native job": ("ci.yml",
                               lambda w: w["jobs"]["native"]["strategy"]["matrix"]["runner"].remove("windows-latest"),
                               lambda w: runners_without_native_lane(w, published()), ["windows-latest"]),
    "the MSVC step": ("ci.yml",
                      lambda w: w["jobs"]["native"]["steps"].remove(
                          next(s for s in w["jobs"]["native"]["steps"] if s.get("if") == "runner.os == 'Windows'")),
                      lambda w: runners_without_native_lane(w, published()), ["windows-latest"]),
    "one wheel's check": ("release.yml",
                          lambda w: w["jobs"]["check"]["strategy"]["matrix"]["include"].remove(
                              next(e for e in w["jobs"]["check"]["strategy"]["matrix"]["include"]
                                   if e["target"] == "cp313t-macosx_arm64")),
                          lambda w: unchecked_targets(w, published()), ["cp313t-macosx_arm64"]),
    "the check jobs": ("release.yml", lambda w: w["jobs"].pop("check"),
                       lambda w: unchecked_targets(w, published()), [t.identifier for t in published()]),
    "the container step": ("release.yml",
                           lambda w: w["jobs"]["check"]["steps"].remove(
                               next(s for s in w["jobs"]["check"]["steps"] if MUSL_CHECK in s.get("run", ""))),
                           lambda w: unchecked_targets(w, published()),
                           [t.identifier for t in published() if t.container]),
    "the free-threaded interpreter": ("release.yml",
                                      lambda w: next(s for s in w["jobs"]["check"]["steps"]
                                                     if uses(s, "actions/setup-python"))["with"].update(
                                          {"python-version": "3.13"}),
                                      lambda w: unchecked_targets(w, published()),
                                      [t.identifier for t in published() if t.abi == "cp313t" and not t.container]),
    "a withheld wheel": ("release.yml", lambda w: None,
                         lambda w: checks_of_no_published_wheel(w, [t for t in published()
                                                                    if t.identifier != "cp313t-macosx_arm64"]),
                         ["cp313-cp313t-macosx_11_0_arm64"]),
    "a retired arm64 macOS runner": ("ci.yml", lambda w: w["jobs"]["native"]["strategy"]["matrix"]["runner"].append(
        "macos-14"), retired_runners, [("native", "macos-14", "2026-11-02")]),
    "a retired runner in an include entry": ("release.yml", lambda w: next(
        e for e in w["jobs"]["check"]["strategy"]["matrix"]["include"] if e["target"] == "cp313-macosx_arm64").update(
        runner="macos-13"), retired_runners, [("check", "macos-13", "2025-12-04")]),
    "a retired runner named directly": ("release.yml", lambda w: w["jobs"]["dist"].update(
                                        {"runs-on": ["ubuntu-20.04"]}), retired_runners,
                                        [("dist", "ubuntu-20.04", "2025-04-15")]),
    "publishing's wait on the checks": ("release.yml", lambda w: w["jobs"]["publish"].update(needs=["dist"]),
                                        unguarded_check_jobs, ["check", "check-sdist"]),
    "publishing's wait on the sdist's check": ("release.yml", lambda w: w["jobs"]["publish"].update(
        needs=["dist", "check"]), unguarded_check_jobs, ["check-sdist"]),
    "the rehearsal's wait on the checks": ("release.yml", lambda w: w["jobs"]["publish-testpypi"].update(
        needs=["dist", "check-sdist"]), unguarded_check_jobs, ["check"]),
}


@pytest.mark.parametrize("plant", sorted(PLANTED))
def test_a_planted_removal_is_reported(workflows, plant):
    name, remove, check, expected = PLANTED[plant]
    planted = copy.deepcopy(workflows[name])
    remove(planted)
    assert check(planted) == expected


# A job's timeout-minutes: at least this, and below GitHub's default of six hours, which is what a job without
# one gets when a step hangs.
TIMEOUT_RANGE = range(15, 360)


def jobs_without_a_timeout(workflow):
    """(job id, its timeout-minutes) of each job whose timeout is missing, not a number of minutes, or out of
    TIMEOUT_RANGE."""
    return [(job_id, job.get("timeout-minutes")) for job_id, job in workflow["jobs"].items()
            if type(job.get("timeout-minutes")) is not int or job["timeout-minutes"] not in TIMEOUT_RANGE]


@pytest.mark.parametrize("name", ["ci.yml", "release.yml"])
def test_every_job_has_a_timeout(workflows, name):
    assert workflows[name]["jobs"]
    assert jobs_without_a_timeout(workflows[name]) == []


@pytest.mark.parametrize("timeout, reported", [(None, True), (60, False), (15, False), (14, True), (360, True),
                                               ("${{ matrix.minutes }}", True), (True, True)])
def test_a_missing_or_useless_timeout_is_reported(workflows, timeout, reported):
    planted = copy.deepcopy(workflows["release.yml"])
    planted["jobs"]["check"].pop("timeout-minutes")
    if timeout is not None:
        planted["jobs"]["check"]["timeout-minutes"] = timeout
    assert jobs_without_a_timeout(planted) == ([("check", timeout)] if reported else [])


def hardening_problems(name, workflow):
    """What in a parsed workflow goes against the project's hardening: an action not pinned by its commit, a
    default grant of permissions or a job without its own, a checkout that keeps its credentials, a cache in
    the release."""
    problems = [] if workflow.get("permissions") == {} else ["the top-level permissions are not {}"]
    for job_id, job in workflow["jobs"].items():
        problems += [] if "permissions" in job else [f"{job_id}: no permissions of its own"]
        for step in job.get("steps", []):
            action = str(step.get("uses", ""))
            if action and not re.fullmatch(r"[\w.-]+/[\w./-]+@[0-9a-f]{40}", action):
                problems.append(f"{job_id}: {action} is not pinned by its commit")
            if uses(step, "actions/checkout") and (step.get("with") or {}).get("persist-credentials") is not False:
                problems.append(f"{job_id}: a checkout keeps its credentials")
            if name == "release.yml" and uses(step, "actions/cache"):
                problems.append(f"{job_id}: a cache in the release")
    return problems


@pytest.mark.parametrize("name", ["ci.yml", "release.yml"])
def test_hardened(workflows, name):
    assert hardening_problems(name, workflows[name]) == []
    # Each commit's version beside it, for whoever updates it.
    lines = [line.strip() for line in (WORKFLOWS / name).read_text().splitlines() if re.match(r"\s*(-\s+)?uses:", line)]
    assert lines and [line for line in lines if not re.search(r"@[0-9a-f]{40} # v\d[\w.]*$", line)] == []


# The first release of each pinned action that declares node24: GitHub removed node20 from its runners in
# September 2026, so an action on it no longer runs (actions/download-artifact 6.0.0 still declared node20; 7.0.0
# was its first on node24). None: no JavaScript action (the publish action runs in a container). An action added
# to a workflow is added here with its runtime.
NODE24_SINCE = {
    "actions/checkout": (5, 0, 0),
    "actions/setup-python": (6, 0, 0),
    "actions/cache": (5, 0, 0),
    "actions/upload-artifact": (6, 0, 0),
    "actions/download-artifact": (7, 0, 0),
    PUBLISH_ACTION: None,
}
PINNED = re.compile(r"uses:\s*([\w.-]+/[\w./-]+)@[0-9a-f]{40} # v(\d+(?:\.\d+)*)$")


def node20_pins(text):
    """(action, version) of each action pinned in the workflow's text at a release before its first on node24,
    or of no known runtime; the version is the comment beside its commit (test_hardened holds every pin to one)."""
    found = []
    for line in text.splitlines():
        pinned = PINNED.search(line.strip())
        if not pinned:
            continue
        action, version = pinned.group(1), tuple(int(n) for n in f"{pinned.group(2)}.0.0".split(".")[:3])
        if action not in NODE24_SINCE or (NODE24_SINCE[action] and version < NODE24_SINCE[action]):
            found.append((action, pinned.group(2)))
    return found


@pytest.mark.parametrize("name", ["ci.yml", "release.yml"])
def test_every_action_is_pinned_at_a_release_on_node24(name):
    text = (WORKFLOWS / name).read_text()
    # The reader finds the pins at all.
    assert len([line for line in text.splitlines() if PINNED.search(line.strip())]) == text.count("uses:") > 0
    assert node20_pins(text) == []


@pytest.mark.parametrize("line, expected", [
    ("- uses: actions/download-artifact@018cc2cf5baa6db3ef3c5f8a56943fffe632ef53 # v6.0.0",
     [("actions/download-artifact", "6.0.0")]),
    ("- uses: actions/checkout@11bd71901bbe5b1630ceea73d27597364c9af683 # v4.2.2", [("actions/checkout", "4.2.2")]),
    ("- uses: someone/else@3e5f45b2cfb9172054b4087a40e8e0b5a5461e7c # v9", [("someone/else", "9")]),
    ("- uses: actions/download-artifact@3e5f45b2cfb9172054b4087a40e8e0b5a5461e7c # v8.0.1", []),
    ("- uses: actions/download-artifact@3e5f45b2cfb9172054b4087a40e8e0b5a5461e7c # v7", [])])
def test_a_node20_pin_is_reported(line, expected):
    assert node20_pins(f"    steps:\n      {line}\n") == expected


def first_step(workflow, job_id, action):
    return next(s for s in workflow["jobs"][job_id]["steps"] if uses(s, action))


HARDENING_PLANTED = {
    "an action by its tag": ("ci.yml", lambda w: first_step(w, "native", "actions/setup-python").update(
        uses="actions/setup-python@v6"), "native: actions/setup-python@v6 is not pinned by its commit"),
    "a default grant": ("release.yml", lambda w: w.update(permissions="read-all"),
                        "the top-level permissions are not {}"),
    "a job without permissions": ("release.yml", lambda w: w["jobs"]["check"].pop("permissions"),
                                  "check: no permissions of its own"),
    "a checkout keeping its credentials": ("release.yml",
                                           lambda w: first_step(w, "dist", "actions/checkout").pop("with"),
                                           "dist: a checkout keeps its credentials"),
    "a cache in the release": ("release.yml", lambda w: w["jobs"]["dist"]["steps"].insert(0, {
        "uses": "actions/cache@cdf6c1fa76f9f475f3d7449005a359c84ca0f306"}), "dist: a cache in the release"),
}


@pytest.mark.parametrize("plant", sorted(HARDENING_PLANTED))
def test_a_hardening_lapse_is_reported(workflows, plant):
    name, lapse, expected = HARDENING_PLANTED[plant]
    planted = copy.deepcopy(workflows[name])
    lapse(planted)
    assert hardening_problems(name, planted) == [expected]


def linters_env():
    # actionlint runs shellcheck on every run: step, when it finds one on PATH.
    return outside_env(PATH=os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", "")]))


def lint(linter, folder):
    """actionlint (its shellcheck found on PATH) or zizmor, offline, run on the workflows in folder."""
    if linter == "actionlint":
        tool("shellcheck")
        command = [tool("actionlint"), *sorted(folder.glob("*.yml"))]
    else:
        command = [tool("zizmor"), "--offline", folder]
    return run_bounded(command, cwd=folder, env=linters_env(), timeout=300)


@pytest.mark.parametrize("linter", ["actionlint", "zizmor"])
def test_the_linters_pass(linter):
    done = lint(linter, WORKFLOWS)
    assert done.returncode == 0, done.stdout + done.stderr


def test_shellcheck_passes_on_the_container_script():
    done = run_bounded([tool("shellcheck"), ROOT / MUSL_CHECK], cwd=ROOT, env=linters_env(), timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# A lapse planted in a copy of a workflow, and what the linter that must catch it says: (file, text, its
# replacement, linter, what its report names).
LINTED_LAPSES = {
    "an unquoted variable": ("ci.yml", 'python3.13 -m nox -s "$LANE"', "python3.13 -m nox -s $LANE", "actionlint",
                             "SC2086"),
    "an action by its tag": ("release.yml", "actions/checkout@93cb6efe18208431cddfb8368fd83d5badbf9bfd # v5.0.1",
                             "actions/checkout@v5", "zizmor", "unpinned-uses"),
    "the tag expanded into a script": ("release.yml", '[ "$TAG" = "v$version" ]',
                                       '[ "${{ github.ref_name }}" = "v$version" ]', "zizmor", "template-injection"),
    "a checkout keeping its credentials": ("release.yml", "        with:\n          persist-credentials: false\n", "",
                                           "zizmor", "artipacked"),
}


@pytest.mark.parametrize("lapse", sorted(LINTED_LAPSES))
def test_a_planted_lapse_fails_its_linter(lapse, tmp_path):
    name, old, new, linter, named = LINTED_LAPSES[lapse]
    text = (WORKFLOWS / name).read_text()
    assert old in text
    folder = tmp_path / ".github" / "workflows"
    folder.mkdir(parents=True)
    (folder / name).write_text(text.replace(old, new, 1))
    done = lint(linter, folder)
    assert done.returncode != 0 and named in done.stdout + done.stderr, done.stdout + done.stderr
