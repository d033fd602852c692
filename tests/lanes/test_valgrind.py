"""The import scenarios under valgrind's memcheck: no error or definite loss in the project's code."""
import sys

import pytest

from helpers import IMPORT_SCENARIOS, OVERFLOWING, PLANTED_OVERFLOW, scenario_code, valgrind_blocks
from suite import EXT_SUFFIX, SNIPPET_FLAGS, mutated_sources, python_env, require
from tools import run_bounded
from tools.lanes.build import cmake_build, lay_out


def valgrind_records(code, site, tmp_path):
    env = python_env(None, {"PYTHONMALLOC": "malloc"}, site=site)
    done = run_bounded(
        [require("valgrind", "valgrind"), "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
         "--num-callers=40", sys.executable, *SNIPPET_FLAGS, "-c", code],
        cwd=tmp_path, env=env, timeout=1200,
    )
    assert done.returncode == 0, done.stderr[-5000:]
    return valgrind_blocks(done.stderr)


@pytest.mark.parametrize("scenario", sorted(IMPORT_SCENARIOS))
def test_valgrind_finds_nothing_of_ours(build, tmp_path, scenario):
    assert valgrind_records(scenario_code(scenario), build.site, tmp_path) == []


def test_valgrind_catches_a_planted_overflow(tmp_path):
    site, _ = lay_out(cmake_build(mutated_sources(tmp_path, *PLANTED_OVERFLOW), tmp_path / "plain"), EXT_SUFFIX)
    assert valgrind_records(OVERFLOWING, site, tmp_path)
