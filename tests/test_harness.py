"""The suite's own harness: snippets see only the build, preloads survive odd paths, the tools fail plainly,
and a lane that cannot run skips saying why, or fails under CI."""
import json
import shutil
import subprocess
import sys

import pytest

from helpers import REINIT, TWO_MODULES, venv_seeing_the_suite
from suite import PLAIN_SETUP, SNIPPET_FLAGS, mutated_sources, python_env
from tools import ROOT, outside_env

pytestmark = pytest.mark.skipif(not PLAIN_SETUP, reason="the harness is checked on the plain build")


def test_snippets_see_only_the_build_not_an_editable_install(build, tmp_path):
    # A different copy installed in editable mode: its re-initialisation text is changed.
    source = mutated_sources(tmp_path, "module/module_exec.cpp", "Re-initialisation is not supported.",
                             "Installed copy.")
    python = venv_seeing_the_suite(tmp_path / "venv")
    done = subprocess.run([python, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "-e", str(source)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    def snippet(flags):
        done = subprocess.run([python, *flags, "-c", TWO_MODULES], capture_output=True, text=True, cwd=tmp_path,
                              env=python_env(build))
        assert done.returncode == 0, done.stderr[-3000:]
        return json.loads(done.stdout.splitlines()[-1])
    # Without the suite's flags, the editable install's import hook wins over PYTHONPATH.
    assert snippet(())[2][0].endswith("Installed copy.")
    assert snippet(SNIPPET_FLAGS)[:3] == [str(build.product), sys.platform, [REINIT, []]]


def test_preload_from_a_folder_with_spaces(run_py, build, tmp_path):
    folder = tmp_path / "a folder with spaces"
    folder.mkdir()
    library = shutil.copy(build.version312, folder)
    got = run_py("""
import json, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    import quarn.vostrimel
print(json.dumps([str(w.message) for w in caught]))
""", env=build.preload(library)).ok()
    assert got == ["compile time Python version 3.13 of module 'quarn.vostrimel' does not match runtime version 3.12"]


@pytest.mark.parametrize("ci, outcome", [("", pytest.skip.Exception), ("true", pytest.fail.Exception)])
def test_a_lane_that_cannot_run_skips_saying_how_or_fails_under_ci(monkeypatch, ci, outcome):
    from suite import require
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome) as raised:
        require("quarn-no-such-program", "quarn-no-such-package")
    assert "apt-get install quarn-no-such-package" in str(raised.value)


def test_tools_fail_with_a_message_not_a_traceback(tmp_path):
    # A wrong interpreter named for a flavour: the command line says what is wrong and how to get one.
    done = subprocess.run([sys.executable, "-m", "tools.interpreters", "debug"], capture_output=True, text=True,
                          cwd=ROOT, env=outside_env(QUARN_PYTHON_DEBUG=shutil.which("false"),
                                                    QUARN_INTERPRETER_CACHE=str(tmp_path)))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert "is not a debug CPython 3.13" in done.stderr and "To get one, " in done.stderr, done.stderr


@pytest.mark.parametrize("workers", ["0", "2"])
def test_figures_reach_the_summary_from_workers(tmp_path, workers):
    # The lanes run pytest -n: a figure a worker's test reports must still be printed by the summary.
    (tmp_path / "test_figure.py").write_text("def test_one(report):\n    report('figure 4711 from a test')\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-n", workers, "-p", "conftest", "-c",
                           str(ROOT / "pyproject.toml"), "--rootdir", str(tmp_path), str(tmp_path)],
                          capture_output=True, text=True, cwd=tmp_path,
                          env=outside_env(PYTHONPATH=f"{ROOT / 'tests'}:{ROOT}"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    summary = done.stdout.partition("quarn figures")[2]
    assert "figure 4711 from a test" in summary, done.stdout[-3000:]
