"""The suite's fixtures and hooks: the lane's build once per session, snippets in fresh interpreters, figures."""
import contextlib
import os
import sys
import tempfile
from pathlib import Path

import pytest

from suite import LANE, SNIPPETS, family_wheels, laid_out_build, run_snippet
from tools import PIP_CACHE, ROOT, Unavailable, interpreters

# Nothing a run writes stays outside the clone: pytest's temporary folders go below build/ (pyproject.toml
# bounds how many runs it keeps), and so does pip's cache for every pip the tests start (a wheel built from an
# sdist would otherwise be kept in ~/.cache/pip/wheels).
TEMPORARY = ROOT / "build" / "tmp"
TEMPORARY.mkdir(parents=True, exist_ok=True)
tempfile.tempdir = str(TEMPORARY)
os.environ["PIP_CACHE_DIR"] = str(PIP_CACHE)


def pytest_addoption(parser):
    parser.addoption("--product", type=Path, default=None,
                     help="a library built elsewhere (an installed wheel's) to test in place of the lane's build")
    parser.addoption("--wheels", type=Path, default=None,
                     help="the folder of the release's wheels of the lane's platform, as "
                          "tools.lanes.family_wheels made them (the lane's step does), to check in place of building "
                          "them")
    parser.addoption("--release-dir", type=Path, default=None,
                     help="a release's files (python3.13 -m tools.release --out DIR) for tests/packaging/"
                          "test_release.py to check")


# Checks of a release's files, which only a run given them (the wheels lane's) selects.
RELEASE_CHECKS = ROOT / "tests" / "packaging" / "test_release.py"


def pytest_collection_modifyitems(config, items):
    """The long tests first, and the release checks deselected when no --release-dir is given (the packaging
    tests run on four lanes that make no release): a count in the summary rather than a skip line for each."""
    # pytest-xdist hands each worker a run of tests in this order: a long test met last keeps one worker busy
    # while the others have nothing left to take.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)
    if config.getoption("release_dir") is not None:
        return
    dropped = [item for item in items if item.path == RELEASE_CHECKS]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = [item for item in items if item.path != RELEASE_CHECKS]


@pytest.fixture(scope="session")
def build(pytestconfig):
    return laid_out_build(product=pytestconfig.getoption("product"))


def pytest_configure(config):
    """The lane's interpreter checked, and its snippets' service (the Windows lane's wineserver) kept for the
    whole run by the process that runs pytest, for its workers too. Where what the service needs is missing,
    the tests that need it skip or fail by themselves."""
    if hasattr(config, "workerinput"):
        return
    if LANE.interpreter and not interpreters.is_recipe(LANE.interpreter, sys.executable):
        raise pytest.UsageError(f"the {LANE.name} lane runs on the {LANE.interpreter} interpreter, which "
                                f"{sys.executable} is not: python3.13 -m nox -s {LANE.name}")
    if SNIPPETS.service is None:
        return
    kept = contextlib.ExitStack()
    try:
        kept.enter_context(SNIPPETS.service())
    except Unavailable:
        return
    config.add_cleanup(kept.close)


@pytest.fixture(scope="session")
def release_wheels(pytestconfig, tmp_path_factory):
    """The release's wheels of the lane's platform family (windows, macos): --wheels, or built here."""
    return family_wheels(pytestconfig.getoption("wheels"), tmp_path_factory.mktemp("release-wheels"))


@pytest.fixture
def run_py(build, tmp_path):
    """run_py(code, flags=(), env=None, site=None) runs code in a fresh interpreter of the lane."""
    def run(code, **options):
        return run_snippet(build, code, cwd=tmp_path, **options)
    return run


# Figures that tests report (sweep coverage and the like), printed at the end of the run. They travel in
# the test's report, so that the process printing the summary has them when workers ran the tests.
FIGURE = "quarn figure"
REPORT = []


@pytest.fixture
def report(request):
    return lambda line: request.node.user_properties.append((FIGURE, line))


def pytest_runtest_logreport(report):
    if report.when == "teardown":
        REPORT.extend(value for name, value in report.user_properties if name == FIGURE)


# What the figures' terms mean; each is shown under the figures that use it.
LEGEND = {
    "sweep": "each allocation that create and exec make is failed in a fresh process of its own; transient: that "
             "one allocation fails, persistent: it and every later one; import: through the import system, "
             "manual: loaded by hand under another name",
    "allocation points covered": "allocations the sweep found and failed, one run each",
    "step12 planted": "a late failure planted first: a key in the namespace that hashes like __test__ and raises "
                      "when compared, so storing __test__ (the exec's last step, step 12) fails",
    "step11 planted": "a late failure planted first: a key in sys.modules that collides with quarn.vostrimel, so "
                      "registering the loaded module (step 11) fails",
    "absorbed": "failed allocations that did not fail the load (swallowed on the way; always 0)",
    "late-step failures with the entry": "failures whose traceback carries the module's own line "
                                         "(File \"quarn/vostrimel.cpp\", line 1, in init quarn.vostrimel)",
    "3.12 word": "whether the shortest sequence that shows the planted fault ran with the interpreter's version "
                 "word made to read 3.12 (every import then warns of the mismatch)",
    "shrunk to": "the shortest command sequence the state machine found that shows the planted fault",
    "blocks gained": "growth of sys.getallocatedblocks() over the smallest of three rounds, beside the baseline "
                     "module's (a plain C module of the same shape)",
    "per round": "per measured round after warm-up: the change of sys.gettotalrefcount() and of "
                 "sys.getallocatedblocks(), ours and the baseline's",
}


def pytest_unconfigure(config):
    """The figures, with what their terms mean, after pytest's own summary line: the last thing a lane prints."""
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if not REPORT or reporter is None or hasattr(config, "workerinput"):
        return
    reporter.write_sep("=", f"quarn figures ({LANE.name} lane, {sys.executable})")
    for line in REPORT:
        reporter.write_line(line)
    used = [(term, meaning) for term, meaning in LEGEND.items() if any(term in line for line in REPORT)]
    if used:
        reporter.write_line("where:")
        for term, meaning in used:
            reporter.write_line(f"  {term}: {meaning}")
