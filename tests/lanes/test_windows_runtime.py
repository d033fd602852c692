"""The Windows run-time lane's own proof: under wine, on a Windows CPython, a planted second module object that
exec accepts is told apart from the real library."""
import pytest

from helpers import REINIT, TWO_MODULES
from suite import EXT_SUFFIX, LANE, cross_build_options, mutated_sources
from tools.build import cmake_build, lay_out

pytestmark = pytest.mark.skipif(LANE != "windows", reason="runs on the Windows lane (nox -s windows)")

def test_a_second_module_that_exec_accepts_is_caught(run_py, tmp_path):
    assert run_py(TWO_MODULES).ok()[1:] == ["win32", [REINIT, []], True, False]
    source = mutated_sources(tmp_path, "module/module_state.cpp",
                             "result = module_object == module ? MODULE_ALREADY_TAKEN : MODULE_OTHER_TAKEN;",
                             "result = MODULE_ALREADY_TAKEN;")
    site, _ = lay_out(cmake_build(source, tmp_path / "build", **cross_build_options()), EXT_SUFFIX)
    assert run_py(TWO_MODULES, site=site).ok()[1:3] == ["win32", None]
