"""The suite's own harness: snippets see only the build, preloads survive odd paths, the tools fail plainly,
and a lane that cannot run skips saying why, or fails under CI."""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import tomllib
from pathlib import Path

import pytest

import suite
from helpers import MISMATCH_312, REINIT, TWO_MODULES, venv_seeing_the_suite
from suite import EXT_SUFFIX, LANE, SNIPPET_FLAGS, mutated_sources, python_env, run_snippet
from tools import ROOT, ChildFailed, TimedOut, outside_env, run_bounded
from tools import BUILD_TIMEOUT
from tools.lanes.build import cmake_build

# The suite's own machinery, the same on every lane: checked once, where the everyday run checks it.
pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the harness is checked on the plain lane")


def test_snippets_see_only_the_build_not_an_editable_install(build, tmp_path):
    # A different copy installed in editable mode: its re-initialisation text is changed.
    source = mutated_sources(tmp_path, "module/module_state.h", "Re-initialisation is not supported.",
                             "Installed copy.")
    python = venv_seeing_the_suite(tmp_path / "venv")
    done = run_bounded([python, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "-e", source],
                       timeout=BUILD_TIMEOUT)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    def snippet(flags):
        done = run_bounded([python, *flags, "-c", TWO_MODULES], cwd=tmp_path, env=python_env(build), timeout=300)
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
    assert got == [MISMATCH_312]


def test_a_snippet_that_hangs_is_stopped_and_fails_with_what_it_printed(build, tmp_path):
    with pytest.raises(TimedOut) as caught:
        run_snippet(build, "import sys, time\nprint('got this far', flush=True)\n"
                    "print('and this', file=sys.stderr, flush=True)\ntime.sleep(600)", cwd=tmp_path, timeout=3)
    assert "ran past its 3 s" in str(caught.value), caught.value
    assert "got this far" in str(caught.value) and "and this" in str(caught.value), caught.value


# (retried on the lane, what the first run gives, how many runs): only a run under wine that exits 1 having
# printed nothing at all is made once more, as its wineserver going away gives; the repeat counts, however it ends.
SILENT_EXITS = [(True, (1, "", ""), 2), (True, (1, "", "Traceback"), 1), (True, (1, "{}", ""), 1),
                (True, (0, "", ""), 1), (True, (3, "", ""), 1), (False, (1, "", ""), 1)]


@pytest.mark.parametrize("retried, first, runs", SILENT_EXITS)
def test_a_silent_exit_under_wine_is_run_once_more(monkeypatch, tmp_path, retried, first, runs):
    given = [first, (1, "", ""), (0, "{}", "")]
    made = []

    def run(command, **options):
        made.append(command)
        return subprocess.CompletedProcess(command, *given[len(made) - 1])
    monkeypatch.setattr(suite, "RETRY_SILENT_EXIT", retried)
    monkeypatch.setattr(suite, "run_bounded", run)
    got = run_snippet(None, "print(1)", cwd=tmp_path, site=tmp_path)
    assert len(made) == runs and made[-1] == made[0]
    assert (got.returncode, got.stdout, got.stderr) == given[runs - 1]


@pytest.mark.parametrize("ci, outcome", [("", pytest.skip.Exception), ("true", pytest.fail.Exception)])
def test_a_lane_that_cannot_run_skips_saying_how_or_fails_under_ci(monkeypatch, ci, outcome):
    from suite import require
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome) as raised:
        require("quarn-no-such-program", "quarn-no-such-package")
    assert "apt-get install quarn-no-such-package" in str(raised.value)


def test_tools_fail_with_a_message_not_a_traceback(tmp_path):
    # A wrong interpreter named for a flavour: the command line says what is wrong and how to get one.
    done = run_bounded([sys.executable, "-m", "tools.interpreters", "debug"], timeout=300,
                       cwd=ROOT, env=outside_env(QUARN_PYTHON_DEBUG=shutil.which("false"),
                                                 QUARN_INTERPRETER_CACHE=str(tmp_path)))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert "is not a debug CPython 3.13" in done.stderr and "To get one, " in done.stderr, done.stderr


@pytest.mark.parametrize("workers", ["0", "2"])
def test_figures_reach_the_summary_from_workers(tmp_path, workers):
    # The lanes run pytest -n: a figure a worker's test reports must still be printed by the summary.
    (tmp_path / "test_figure.py").write_text("def test_one(report):\n    report('figure 4711 from a test')\n")
    done = run_bounded([sys.executable, "-m", "pytest", "-n", workers, "-p", "conftest", "-c",
                        ROOT / "pyproject.toml", "--rootdir", tmp_path, tmp_path], timeout=300,
                       cwd=tmp_path, env=outside_env(PYTHONPATH=f"{ROOT / 'tests'}:{ROOT}"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    before, _, figures = done.stdout.partition("quarn figures")
    assert "figure 4711 from a test" in figures, done.stdout[-3000:]
    # The very end of the output, after pytest's own summary line, as the README says.
    assert re.search(r"^=+ 1 passed in [\d.]+s", before, re.M) and "passed" not in figures, done.stdout[-3000:]


def test_long_tests_are_handed_out_first(tmp_path):
    # pytest-xdist gives out tests in collection order: a long one collected last would run alone at the end.
    (tmp_path / "test_a.py").write_text("def test_short():\n    pass\n")
    (tmp_path / "test_b.py").write_text("import pytest\n\ndef test_other():\n    pass\n\n"
                                        "@pytest.mark.long\ndef test_slow():\n    pass\n")
    done = run_bounded([sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "conftest", "-c",
                        ROOT / "pyproject.toml", "--rootdir", tmp_path, tmp_path], timeout=300,
                       cwd=tmp_path, env=outside_env(PYTHONPATH=f"{ROOT / 'tests'}:{ROOT}"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    collected = [line.rpartition("::")[2] for line in done.stdout.splitlines() if "::" in line]
    assert collected == ["test_slow", "test_short", "test_other"], done.stdout[-3000:]


def test_figures_come_with_what_their_terms_mean(tmp_path):
    (tmp_path / "test_figure.py").write_text(
        "def test_one(report):\n    report('transient manual sweep, step12 planted: 0 absorbed')\n")
    done = run_bounded([sys.executable, "-m", "pytest", "-p", "conftest", "-c", ROOT / "pyproject.toml",
                        "--rootdir", tmp_path, tmp_path], timeout=300,
                       cwd=tmp_path, env=outside_env(PYTHONPATH=f"{ROOT / 'tests'}:{ROOT}"))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    legend = done.stdout.partition("quarn figures")[2].partition("where:")[2]
    for term in ("sweep: ", "step12 planted: ", "absorbed: "):
        assert f"\n  {term}" in legend, done.stdout[-3000:]
    assert "3.12 word" not in legend, "a term no figure uses is explained"


def test_nothing_is_left_outside_the_clone(tmp_path):
    # pytest's temporary folders and pip's cache lie below build/ (tests/conftest.py), pytest keeps those of
    # two runs, and only what failed tests left.
    assert tmp_path.is_relative_to(ROOT / "build"), tmp_path
    assert Path(os.environ["PIP_CACHE_DIR"]).is_relative_to(ROOT / "build")
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    assert (settings["tmp_path_retention_count"], settings["tmp_path_retention_policy"]) == (2, "failed")


# Files the project's own text names: each must exist (a rename leaves no stale name behind).
NAMED = re.compile(r"\b((?:tests|tools|bench)/[\w/]+\.(?:py|txt|cmake|c|cpp))\b")


def test_files_the_project_names_exist():
    texts = [ROOT / name for name in ("README.md", "pyproject.toml", ".clang-tidy", ".clang-format", "noxfile.py",
                                       "CMakeLists.txt")]
    texts += sorted((ROOT / "docs").glob("*.md"))
    texts += sorted((ROOT / "tools").rglob("*.py")) + sorted((ROOT / "tests").rglob("*.py"))
    missing = {(str(text.relative_to(ROOT)), name) for text in texts for name in NAMED.findall(text.read_text())
               if not (ROOT / name).exists()}
    assert missing == set()


def bench():
    spec = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("by_folder, status", [({30: 1.15, 36: 1.19, 42: 1.2}, 0), ({30: 1.18, 36: 1.2, 42: 1.21}, 1),
                                               ({30: 1.19, 36: 1.21, 42: 1.21}, 1)], ids=["met", "worst", "median"])
def test_the_bench_exits_non_zero_when_a_target_is_missed(capsys, by_folder, status):
    # The bench is not a test, and no lane runs it: its exit status is how a script learns of a missed target.
    peer = {"instructions": 10_000, "stripped_bytes": 100_000, "init_array": 8, "needed": ["libstdc++.so.6"]}
    rows = {"ours": {"instructions": 1_190, "stripped_bytes": 14_000, "init_array": 8, "needed": []},
            "floor": {"instructions": 1_000, "stripped_bytes": 14_000, "init_array": 8, "needed": []},
            "pybind11": peer, "nanobind": peer}
    assert bench().finish(rows, by_folder) == status
    summary = capsys.readouterr().out
    assert ("missed: ours/floor" in summary) == bool(status), summary


def test_a_long_build_step_says_what_it_does(tmp_path, capsys):
    # An interpreter build's configure and make (70 to 180 s each on 2 cores): a line when each starts, one
    # now and then with what it compiles, one when it ends; a failure shows the end of the log.
    from tools.interpreters.cache import run_phase
    log_file = tmp_path / "build.log"
    run_phase("make", ["sh", "-c", "echo checking; sleep 1.5; echo gcc -c a.c -o Objects/a.o; sleep 1.5"],
              log_file=log_file, every=1)
    said = capsys.readouterr().err
    assert "make: sh -c" in said and "now Objects/a.o" in said and "make: done in" in said, said
    with pytest.raises(ChildFailed) as caught:
        run_phase("make install", ["sh", "-c", "echo no space left on device; exit 2"], log_file=log_file)
    assert "no space left on device" in str(caught.value) and "exit status 2" in str(caught.value)


def test_a_build_step_reports_its_own_cpu_time(tmp_path, capsys):
    # Phases may run side by side in threads (the macOS lane's two configures): each figure is its own child's,
    # not the whole process's.
    from tools.interpreters.cache import run_phase
    burn = "import time\nt = time.process_time()\nwhile time.process_time() - t < 1.6: pass\n"
    phases = [threading.Thread(target=run_phase, args=(what, cmd), kwargs={"log_file": tmp_path / f"{what}.log"})
              for what, cmd in (("burns", [sys.executable, "-c", burn]), ("sleeps", ["sleep", "3"]))]
    for phase in phases:
        phase.start()
    for phase in phases:
        phase.join()
    said = dict(re.findall(r"\] (\w+): done in \d+ s, (\d+) s of CPU", capsys.readouterr().err))
    assert said == {"burns": "2", "sleeps": "0"}, said


def test_library_checks_read_the_library_given(tmp_path):
    # A library whose slot table runs past its terminator, given as --product (as the packager and abi lanes
    # give theirs): the library checks must find it, not read the lane's own build.
    source = mutated_sources(tmp_path, "module/module_def.cpp", "    {0, nullptr},\n};",
                             "    {0, nullptr},\n    {0, nullptr},\n};")
    planted = cmake_build(source, tmp_path / "build", testing=False) / f"vostrimel{EXT_SUFFIX}"
    done = run_bounded([sys.executable, "-m", "pytest", "-n0", "-p", "no:cacheprovider", "tests/test_build.py",
                        f"--product={planted}", "-k", "definition or slot_table"], cwd=ROOT, timeout=600)
    assert done.returncode == 1, done.stdout[-3000:] + done.stderr[-3000:]
    assert re.search(r"FAILED tests/test_build.py::test_slot_table\w*", done.stdout), done.stdout[-3000:]
    assert "1 failed, 1 passed" in done.stdout, done.stdout[-3000:]
