"""Racing loads under ThreadSanitizer: the free-threaded interpreter and the module both built -fsanitize=thread,
the GIL off; a race with an access in the project's code fails."""
import json
import re

from helpers import PROJECT_SOURCE, RACING
from suite import SNIPPET_FLAGS, mutated_sources, obtain, python_env
from tools import ROOT, interpreters, run_bounded
from tools import build_root
from tools.lanes.build import TSAN_FLAGS, cmake_build, lay_out

ACCESS = re.compile(r"^\s*(?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size \d+.*\n\s*#0 (.*)$", re.M)
PROCESSES = 12


def tsan_reports(stderr):
    """The data-race reports in stderr, each as the innermost frames of its two accesses."""
    reports = re.split(r"^WARNING: ThreadSanitizer: ", stderr, flags=re.M)[1:]
    return [ACCESS.findall(r) for r in reports if r.startswith("data race")]


def tsan_races(source, build_dir, planted=False):
    """(runs, every race report, the reports with an access in the project's code) of racing processes; with
    planted (a fault planted in source), a process may fail: the fault may hand out a second module."""
    python = obtain(interpreters.find, "tsan")
    suffix = run_bounded([python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                         timeout=120, check=True).stdout.strip()
    site, _ = lay_out(cmake_build(source, build_dir, flags=TSAN_FLAGS, python=python), suffix)
    env = python_env(None, {"PYTHON_GIL": "0", "TSAN_OPTIONS": "halt_on_error=0 exitcode=0 report_signal_unsafe=0"},
                     site=site)
    # One racing round per process: after the first exec, thread starts and joins order everything.
    runs = [run_bounded([python, *SNIPPET_FLAGS, "-c", RACING], env=env, cwd=build_dir, timeout=600)
            for _ in range(PROCESSES)]
    failed = [r for r in runs if r.returncode != 0]
    assert planted or not failed, (failed or runs)[0].stderr[-5000:]
    reports = [frames for r in runs for frames in tsan_reports(r.stderr)]
    # Every race on the project's own data has one of its accesses in the
    # project's code. The rest are CPython 3.13's own with the GIL off:
    # PyModuleDef_Init and PyModule_FromDefAndSpec2 writing the shared module
    # definition while other threads read it, with PyInit_vostrimel or the
    # create slot further down the stack.
    ours = [frames for frames in reports if any(PROJECT_SOURCE.search(f) for f in frames)]
    return runs, reports, ours


def test_thread_sanitizer_finds_no_race_of_ours(report):
    runs, reports, ours = tsan_races(ROOT, build_root() / "tests-tsan")
    results = [json.loads(r.stdout.strip().splitlines()[-1]) for r in runs]
    # Each process's whole line when it fails: every load handed the one module, and one namespace executed.
    assert [r for r in results if not (r[1] and r[5] == 1)] == []
    report(f"ThreadSanitizer: {PROCESSES} racing processes, {len(reports)} race reports: "
           f"{len(reports) - len(ours)} CPython's own, {len(ours)} in ours")
    assert ours == []


def test_thread_sanitizer_sees_an_unguarded_module_object(tmp_path):
    # The free-threaded lock taken out: module_object is read and written bare.
    source = mutated_sources(tmp_path, "module/module_state.cpp", "    PyMutex_Lock(&module_object_lock);\n",
                             "    (void)module_object_lock;\n")
    text = (source / "module/module_state.cpp").read_text()
    (source / "module/module_state.cpp").write_text(text.replace("    PyMutex_Unlock(&module_object_lock);\n", ""))
    runs, _, ours = tsan_races(source, tmp_path / "tsan", planted=True)
    assert ours, runs[0].stderr[-5000:]
