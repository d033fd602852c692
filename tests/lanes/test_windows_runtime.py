"""The Windows run-time lane's own proof: under wine, on a Windows CPython, a planted second module object that
exec accepts is told apart from the real library; and the lane's wineserver runs for a prefix made anew, and
stays up for as long as any run that shares its prefix keeps it."""
import contextlib
import os
import subprocess
import time

import pytest

from helpers import REINIT, TWO_MODULES
from suite import EXT_SUFFIX, LANE, cross_build_options, mutated_sources, snippet_command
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


def test_the_server_outlasts_a_run_that_leaves_while_another_still_runs_a_program(monkeypatch, tmp_path):
    # Runs in two clones share the interpreter cache, and so the prefix and its server. The run that started
    # it leaving first must not stop it under the other's program, which would exit (1, or 0) printing nothing more.
    launcher = snippet_command()
    monkeypatch.setenv("QUARN_INTERPRETER_CACHE", str(tmp_path))
    env = {**os.environ, **runners.wine_env()}
    with contextlib.ExitStack() as second:
        with contextlib.ExitStack() as first:
            first.enter_context(runners.wineserver_kept_alive())
            second.enter_context(runners.wineserver_kept_alive())
            program = subprocess.Popen([*launcher, "-S", "-c", "import sys; print('up', flush=True); "
                                        "sys.stdin.readline(); print('done')"], env=env, text=True,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                assert program.stdout.readline() == "up\n"
            except BaseException:
                program.kill()
                raise
        out, err = program.communicate("go\n", timeout=120)
        assert (program.returncode, out, err) == (0, "done\n", "")
    # The last run out stops it: nothing is left to stop.
    assert run_bounded([runners.wineserver(), "-k"], env=env, timeout=60).returncode == 1
