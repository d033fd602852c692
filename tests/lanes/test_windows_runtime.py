"""The Windows run-time lane's own proof: under wine, on a Windows CPython, a planted second module object that
exec accepts is told apart from the real library; and the lane's wineserver runs for a prefix made anew."""
import os
import time

import pytest

from helpers import REINIT, TWO_MODULES
from suite import EXT_SUFFIX, LANE, cross_build_options, mutated_sources
from tools import run_bounded
from tools.interpreters import runners
from tools.lanes.build import cmake_build, lay_out

pytestmark = pytest.mark.skipif(LANE.name != "windows", reason="runs on the Windows lane (nox -s windows)")


def test_a_second_module_that_exec_accepts_is_caught(run_py, tmp_path):
    assert run_py(TWO_MODULES).ok()[1:] == ["win32", [REINIT, []], True, False]
    source = mutated_sources(tmp_path, "module/module_state.cpp",
                             "result = module_object == module ? MODULE_ALREADY_TAKEN : MODULE_OTHER_TAKEN;",
                             "result = MODULE_ALREADY_TAKEN;")
    site, _ = lay_out(cmake_build(source, tmp_path / "build", **cross_build_options()), EXT_SUFFIX)
    assert run_py(TWO_MODULES, site=site).ok()[1:3] == ["win32", None]


def test_a_fresh_prefix_gets_the_kept_server(monkeypatch, tmp_path):
    # A cache with no wine prefix yet, as on a new machine: the lane's server must run for it, or every
    # snippet starts a server of its own and may be cut off as one exits.
    monkeypatch.setenv("QUARN_INTERPRETER_CACHE", str(tmp_path))
    with runners.wineserver_kept_alive():
        time.sleep(5)   # past the linger of the short-lived server wineboot may have started
        again = run_bounded([runners.wineserver(), "-p"], env={**os.environ, **runners.wine_env()}, timeout=60)
        assert again.returncode == 2, again   # 2: a server already runs for this prefix
