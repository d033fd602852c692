"""The suite's fixtures and hooks: the lane's build once per session, snippets in fresh interpreters, figures."""
import contextlib
import sys
from pathlib import Path

import pytest

from suite import EXT_SUFFIX, LANE, Build, lane_build, lane_env, lane_preloads, run_snippet
from tools import Unavailable, platforms
from tools.build import lay_out


def pytest_addoption(parser):
    parser.addoption("--product", type=Path, default=None,
                     help="a library built elsewhere (an installed wheel's) to test in place of the lane's build")


@pytest.fixture(scope="session")
def build(pytestconfig):
    build_dir = lane_build()
    site, product = lay_out(build_dir, EXT_SUFFIX, product=pytestconfig.getoption("product"))
    preloads = lane_preloads()
    return Build(dir=build_dir, site=site, product=product,
                 baseline=site / "quarn" / f"_quarn_baseline{EXT_SUFFIX}",
                 version312=build_dir / "libpy_version_312.so", env=lane_env(preloads), preloads=preloads)


def pytest_configure(config):
    """The Windows lane's wineserver, kept for the whole run by the process that runs pytest (workers of
    pytest -n included): without it every snippet starts a server of its own. Where wine is missing, the
    tests that need it skip or fail by themselves."""
    if LANE != "windows" or hasattr(config, "workerinput"):
        return
    kept = contextlib.ExitStack()
    try:
        kept.enter_context(platforms.wineserver_kept_alive())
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
        terminalreporter.section(f"quarn figures ({LANE} lane, {sys.executable})")
        for line in REPORT:
            terminalreporter.write_line(line)
