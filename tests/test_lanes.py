"""The lanes' records (tools/lanes/) are what nox, the suite and the mutation check run: a session for each,
an error that lists them for a name that is none, each lane's snippets with its own environment alone, the
mutation check's stages taken from them, a lane's own tools installed by the lane, not up front, and what the
lanes to come need made ahead of them without holding up the lane that runs."""
import concurrent.futures
import functools
import os
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from suite import LANE, snippet_settings
from tools import ROOT, Unavailable, dependency_group, interpreters, lanes, mutate, outside_env, resolve_group
from tools.lanes import ahead
from tools.interpreters.cache import cache_lock, cache_root, made_once, python_tarball
from tools.interpreters.recipes import mark_complete

pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the lanes' records are checked on the plain lane")


def run(*cmd, **env):
    return subprocess.run([sys.executable, *cmd], capture_output=True, text=True, cwd=ROOT, timeout=600,
                          env=outside_env(**env))


def test_every_lane_is_a_nox_session_and_nothing_else_is():
    listed = run("-m", "nox", "-l")
    assert listed.returncode == 0, listed.stderr
    sessions = {name: (mark == "*", doc) for mark, name, doc in
                re.findall(r"^([*-]) (\S+) -> (.*)$", listed.stdout, re.M)}
    # The one session that is not a lane runs first: what the default lanes need, made ahead of them.
    assert list(sessions)[0] == "ahead" and sessions.pop("ahead")[0]
    assert sessions == {lane.name: (lane.default, lane.doc) for lane in lanes.LANES.values()}


def test_a_session_runs_its_lane_and_says_nothing_of_uv():
    done = run("-m", "nox", "-s", "dev", "--", "--co", "-q", "-n0", "tests/test_lanes.py")
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    output = done.stdout + done.stderr
    assert "test_lanes.py::test_a_session_runs_its_lane_and_says_nothing_of_uv" in output, output
    assert [line for line in output.splitlines() if line.startswith("nox >") and re.search(r"\buv\b", line)] == []


@pytest.mark.parametrize("name", [lane.name for lane in lanes.LANES.values() if lane.command])
def test_what_a_command_lane_is_said_to_run_is_its_command(name):
    # Pasted into a shell, the line runs what the session runs.
    said, = [line for line in lanes.describe(lanes.LANES[name]).splitlines() if line.startswith("  runs: ")]
    assert shlex.split(said.removeprefix("  runs: ")) == ["python", *lanes.LANES[name].command]


def wrong_interpreter_lane():
    """A lane whose interpreter flavour the running one is not."""
    for lane in lanes.LANES.values():
        if lane.interpreter and not interpreters.is_recipe(lane.interpreter, sys.executable):
            return lane
    pytest.skip("the running interpreter passes for every lane's interpreter flavour")


@pytest.mark.parametrize("how", ["a typo", "a renamed variable", "the wrong interpreter", "a mutation stage"])
def test_a_lane_that_is_not_one_is_an_error_that_says_which_are(how):
    suite = ("-m", "pytest", "-p", "no:cacheprovider", "--co", "-q", "tests/test_lanes.py")
    if how == "a typo":
        done = run(*suite, QUARN_LANE="tsna")
        expected = list(lanes.LANES)
    elif how == "a renamed variable":
        done = run(*suite, QUARN_TEST_LANE="asan")
        expected = ["QUARN_LANE"]
    elif how == "the wrong interpreter":
        lane = wrong_interpreter_lane()
        done = run(*suite, QUARN_LANE=lane.name)
        expected = [f"the {lane.name} lane runs on the {lane.interpreter} interpreter", f"nox -s {lane.name}"]
    else:
        done = run("-m", "tools.mutate", "--stages", "plain,tsna")
        expected = ["tsna", *(lane.name for lane in mutate.stages())]
    output = done.stdout + done.stderr
    assert done.returncode != 0 and "Traceback" not in output, output
    assert all(word in output for word in expected), output


def test_each_lane_gets_its_own_snippet_environment_alone():
    settings = {name: snippet_settings(lane) for name, lane in lanes.LANES.items()}
    for name, (env, preloads) in settings.items():
        lane = lanes.LANES[name]
        if lane.snippets is lanes.NATIVE:
            assert (env, preloads) == ({}, []), name
        # Only a build with ASan in it has its runtime preloaded, and with it the allocator ASan sees.
        asan = "-fsanitize=address" in lane.build.flags
        assert asan == bool(preloads) == ("LD_PRELOAD" in env), name
        assert not asan or env["PYTHONMALLOC"] == "malloc", name
    # Two lanes share a setting only when they name the same snippets.
    for name, (env, _) in settings.items():
        shared = [other for other, (theirs, _) in settings.items()
                  if lanes.LANES[other].snippets is not lanes.LANES[name].snippets
                  and set(env.items()) & set(theirs.items())]
        assert shared == [], f"{name}'s snippet environment has settings of {shared}"


def test_mutation_stages_are_the_lanes_that_have_one(monkeypatch):
    stages = mutate.stages()
    assert stages
    # What the check runs each stage's suite with is that lane, as its session runs it.
    for lane in stages:
        named = run("-c", "import suite; print(suite.LANE.name)", **mutate.suite_env(lane),
                    PYTHONPATH=f"{ROOT / 'tests'}:{ROOT}")
        assert named.stdout.split() == [lane.name], named.stderr
    # A record given a stage is one, in its place.
    added = lanes.Lane("scratch", "A lane of this test.", mutation_stage=0)
    monkeypatch.setattr(lanes, "LANES", {**lanes.LANES, added.name: added})
    assert mutate.stages() == [added, *stages]


def requirement_names(requirements):
    return {re.match(r"[\w.-]+", r).group(0).lower() for r in requirements}


def test_a_lanes_own_tools_are_not_installed_up_front():
    # Up front: what `python3.13 -m pip install --group lanes` installs before nox runs any lane.
    up_front = requirement_names(dependency_group("lanes"))
    own = requirement_names(r for lane in lanes.LANES.values() for r in lane.requirements)
    assert "nox" in up_front and own and not own & up_front, own & up_front


GROUPS = {"base": ["a>=1"], "Two_Parts": [{"include-group": "base"}, "b"],
          "top": [{"include-group": "two-parts"}, "c; sys_platform == 'linux'", {"include-group": "base"}],
          "loop": [{"include-group": "round"}], "round": ["d", {"include-group": "loop"}]}


# Groups resolve as pip resolves them: included groups in place, in order, names compared as package names.
@pytest.mark.parametrize("name, resolved", [
    ("base", ["a>=1"]),
    ("two.parts", ["a>=1", "b"]),
    ("top", ["a>=1", "b", "c; sys_platform == 'linux'", "a>=1"]),
    ("loop", ValueError),
    ("missing", ValueError),
])
def test_dependency_groups_resolve_as_pip_resolves_them(name, resolved):
    if resolved is ValueError:
        with pytest.raises(ValueError):
            resolve_group(GROUPS, name)
    else:
        assert resolve_group(GROUPS, name) == resolved


def test_made_ahead_is_each_lanes_cache_needs_in_order_past_a_failure(monkeypatch):
    made = []

    def step(name, ahead=True, fails=False):
        def get(got):
            made.append(name)
            if fails:
                raise Unavailable(f"no {name} here")
        return lanes.Step(name, get, ahead=ahead)

    first = lanes.Lane("first", "A lane of this test.", steps=(step("a"), step("own build", ahead=False),
                                                               step("b", fails=True)))
    second = lanes.Lane("second", "A lane of this test.", steps=(step("c"),))
    monkeypatch.setattr(lanes, "LANES", {lane.name: lane for lane in (first, second)})
    logged = []
    result = ahead.make(["first", "second"], log=lambda line, **_: logged.append(line))
    # A lane's own builds are its own; a failure is the lane's to report when it makes the item itself.
    assert made == ["a", "b", "c"]
    assert [(lane, what, error) for lane, what, error in result] == \
        [("first", "a", None), ("first", "b", "Unavailable: no b here"), ("second", "c", None)]
    assert len(logged) == 3 and "no b here" in logged[1]


def made_whole(name, recipe=None):
    """The interpreter's entry as its build or unpacking leaves it in the cache, marked made as recipe (by default
    its own); its interpreter."""
    folder = interpreters.entry(name)
    python = interpreters.executable(name, folder)
    python.parent.mkdir(parents=True, exist_ok=True)
    python.write_text("")
    mark_complete(folder, "3.13.5", interpreters.made_as(name, folder) if recipe is None else recipe)
    return python


def source_whole():
    """The CPython source that the Windows and macOS headers are made from, as its download leaves it."""
    tarball = cache_root() / "tarballs" / "python3.13_3.13.5.orig.tar.xz"
    tarball.parent.mkdir(parents=True)
    tarball.write_text("")
    return tarball


# What a lane finds whole in the cache: each interpreter's entry, and the CPython source. (its finder, what makes
# it whole there)
WHOLE_IN_THE_CACHE = {**{f"{name} interpreter": (functools.partial(interpreters.find, name),
                                                 functools.partial(made_whole, name))
                         for name in interpreters.RECIPES},
                      "CPython source": (python_tarball, source_whole)}


@pytest.fixture
def empty_cache(tmp_path, monkeypatch):
    """An empty interpreter cache, and no interpreter of the contributor's own named or on PATH."""
    monkeypatch.setenv("QUARN_INTERPRETER_CACHE", str(tmp_path))
    monkeypatch.setattr(interpreters, "named", lambda name: None)
    return tmp_path


@pytest.mark.parametrize("what", WHOLE_IN_THE_CACHE)
def test_what_the_cache_holds_whole_is_found_while_a_build_holds_its_lock(what, empty_cache):
    # tools.lanes.ahead builds under the cache's lock for minutes at a time: a lane whose needs are made already
    # must not wait for the build of another lane's.
    find, make_whole = WHOLE_IN_THE_CACHE[what]
    made = make_whole()
    pool = concurrent.futures.ThreadPoolExecutor(1)
    with cache_lock():
        found = pool.submit(find)
        done, _ = concurrent.futures.wait([found], timeout=20)
    pool.shutdown()
    assert done, f"the {what} was found only once the lock was released"
    assert Path(found.result()) == made


def test_what_another_process_made_while_waiting_for_the_lock_is_not_made_again(tmp_path, monkeypatch):
    # Two lanes (or a lane and tools.lanes.ahead) that both miss an entry queue on the lock; the second must take
    # the first's build, not rebuild it over the top.
    monkeypatch.setenv("QUARN_INTERPRETER_CACHE", str(tmp_path))
    entry = tmp_path / "entry"
    made = []
    pool = concurrent.futures.ThreadPoolExecutor(1)
    with cache_lock():
        waiting = pool.submit(made_once, lambda: entry if entry.exists() else None, lambda: made.append(1))
        time.sleep(0.5)
        assert not waiting.done(), "made_once did not wait for the lock"
        entry.write_text("")
    assert waiting.result(timeout=20) == entry
    pool.shutdown()
    assert made == []


@pytest.mark.parametrize("name", interpreters.RECIPES)
def test_an_entry_made_otherwise_is_not_taken_from_the_cache(name, empty_cache):
    # An entry an earlier tree of the project's made with other options (more modules, another -O) is whole,
    # but not the one asked for now: it must be made again, not reused.
    made_whole(name, recipe=["--an-earlier-option"])
    assert interpreters.cached(name) is None
    made_whole(name)
    assert interpreters.cached(name) == interpreters.executable(name)


@pytest.mark.parametrize("name", interpreters.RECIPES)
def test_no_entry_is_taken_for_another_interpreters(name, empty_cache):
    # Every other interpreter whole in the cache, and not this one: nothing is found for it.
    others = {other: made_whole(other) for other in interpreters.RECIPES if other != name}
    assert interpreters.cached(name) is None
    assert {other: interpreters.cached(other) for other in others} == others


def test_what_is_made_ahead_ends_with_the_process_that_started_it():
    # nox may end (a failed lane, ^C) while a build is under way; the builder must not outlive it.
    child = ("from tools.lanes import ahead; import time; ahead.end_with_parent(); print('ready', flush=True); "
             "time.sleep(600)")
    parent = ("import subprocess, sys; c = subprocess.Popen([sys.executable, '-c', sys.argv[1]], "
              "stdout=subprocess.PIPE, text=True); c.stdout.readline(); print(c.pid)")
    done = run("-c", parent, child, PYTHONPATH=str(ROOT))
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    pytest.fail("the child outlived the process that started it")


def test_what_is_made_ahead_takes_only_the_cores_the_lanes_leave(tmp_path):
    # A build started as noxfile.py starts tools.lanes.ahead, on the one core a lane's busy process also wants: the
    # lane's process keeps nearly all of it. (Started as a session of its own, or left at normal priority, the
    # build takes half, and every lane runs slower for it.)
    def busy(seconds):
        return (f"import time\nn = 0\nend = time.monotonic() + {seconds}\nwhile time.monotonic() < end:\n"
                f"    n += 1\nprint(n)\n")
    cores = os.sched_getaffinity(0)
    # Both children inherit this process's one core. The build's loop starts and ends within the lane's.
    os.sched_setaffinity(0, {min(cores)})
    try:
        lane = subprocess.Popen([sys.executable, "-c", busy(6)], stdout=subprocess.PIPE, text=True)
        # Its log in a folder not made yet, as build/ is in a fresh clone.
        build = ahead.start(["-c", f"from tools.lanes import ahead\nahead.lowest_priority()\n{busy(2)}"],
                            tmp_path / "build" / "log")
        build.wait(timeout=60)
        ran = int(lane.communicate(timeout=60)[0])
    finally:
        os.sched_setaffinity(0, cores)
    built = int((tmp_path / "build" / "log").read_text())
    assert built / 2 < ran / 6 / 10, f"the build counted to {built} in 2 s beside the lane's {ran} in 6 s"
