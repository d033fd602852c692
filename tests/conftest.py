"""The suite's fixtures and hooks: the lane's build once per session, snippets in fresh interpreters, figures."""
import contextlib
import sys
from pathlib import Path

import pytest

from suite import LANE, SNIPPETS, laid_out_build, run_snippet
from tools import Unavailable, interpreters


def pytest_addoption(parser):
    parser.addoption("--product", type=Path, default=None,
                     help="a library built elsewhere (an installed wheel's) to test in place of the lane's build")


@pytest.fixture(scope="session")
def build(pytestconfig):
    return laid_out_build(product=pytestconfig.getoption("product"))


def pytest_configure(config):
    """The lane's interpreter checked, and its snippets' service (the Windows lane's wineserver) kept for the
    whole run by the process that runs pytest, for its workers too. Where what the service needs is missing,
    the tests that need it skip or fail by themselves."""
    if hasattr(config, "workerinput"):
        return
    if LANE.interpreter and not interpreters.is_flavour(sys.executable, LANE.interpreter):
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


def pytest_terminal_summary(terminalreporter):
    if REPORT:
        terminalreporter.section(f"quarn figures ({LANE.name} lane, {sys.executable})")
        for line in REPORT:
            terminalreporter.write_line(line)
