"""The suite again in development mode and under ASan+UBSan; the import scenarios under LeakSanitizer and valgrind."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import interpreters
from conftest import (INTERPRETER, LANE, PRODUCT_SOURCES, REPORT, ROOT, SANITIZER_FLAGS, SNIPPET_FLAGS, asan_runtime,
                      build_root, cmake_build, lay_out, mutated_sources, outside_env, preload_env, python_env, unavailable)
from helpers import LOAD

pytestmark = [pytest.mark.lane,
              pytest.mark.skipif(LANE != "plain" or INTERPRETER != "system",
                                 reason="lanes are started from the plain run on the machine's python3.13")]

# What an error report must mention to be the project's: its sources or libraries.
# The product's own sources; a race counts as ours only when it lies there.
PROJECT_SOURCE = re.compile(r"\b(module_\w+|string_table|code_cache|traceback_entry)\.(cpp|h)\b")
PROJECT = re.compile(PROJECT_SOURCE.pattern + r"|\bquarn_testing\.cpp\b|vostrimel\.cpython|_quarn_testing\.cpython")

# Import scenarios that touch every path of the module: success, re-import,
# late failures with their traceback entries, refusals, manual loads.
SCENARIOS = {
    "import-and-reimport": """
        import quarn.vostrimel as m
        del sys.modules[NAME]
        import quarn.vostrimel
    """,
    "failed-then-retried": """
        for i in range(5):
            try:
                load(plant=lambda m: vars(m).__setitem__(Collide('__test__'), i))
            except Planted:
                pass
        load('elsewhere.vostrimel')
    """,
    "refused-subinterpreters": """
        import _interpreters, quarn.vostrimel
        for _ in range(2):
            iid = _interpreters.create('legacy')
            assert _interpreters.exec(iid, 'import quarn.vostrimel').type.__name__ == 'ImportError'
            _interpreters.destroy(iid)
    """,
    "injected-failures": """
        import _quarn_testing as T
        for n in range(40):
            spec = spec_for()
            T.alloc_arm(n)
            try:
                m = _imp.create_dynamic(spec)
                T.alloc_disarm()
                _imp.exec_dynamic(m)
            except MemoryError:
                pass
            T.alloc_disarm()
            sys.modules.pop(NAME, None)
        import quarn.vostrimel
    """,
}


def scenario_code(name):
    return LOAD + textwrap.dedent(SCENARIOS[name])


SKIPPED = re.compile(r"^SKIPPED \[(\d+)\] [^:]+:\d+: (.*)$")


def run_suite(python, env, label, report, tests=("tests",)):
    """Runs the suite (or the given test files) with python and env; its figures go into this run's report under label.

    The lane's own figures come first, then its skips summed per reason, then its summary line."""
    done = subprocess.run(
        [str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider", *[str(ROOT / t) for t in tests]],
        capture_output=True, text=True, cwd=ROOT, env=env, timeout=3000,
    )
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
    lines = done.stdout.strip().splitlines()
    summary = lines[-1].strip("= ")
    assert re.search(r"\d+ passed", summary) and "failed" not in summary, summary
    figures, skips, section = [], {}, None
    for line in lines[:-1]:
        if line.startswith("="):
            section = line.strip("= ")
        elif section and section.startswith("quarn figures") and line.strip():
            figures.append(line)
        elif skipped := SKIPPED.match(line):
            skips[skipped.group(2)] = skips.get(skipped.group(2), 0) + int(skipped.group(1))
    skip_lines = [f"{count} skipped: {reason}" for reason, count in sorted(skips.items(), key=lambda s: -s[1])]
    for line in [*figures, *skip_lines, summary]:
        report(f"[{label}] {line}")


@pytest.mark.parametrize("lane", ["dev", "asan"])
def test_suite_in_lane(report, lane):
    run_suite(sys.executable, dict(os.environ, QUARN_TEST_LANE=lane), lane, report)


# What the product library does, counted: the suite on an unoptimised
# --coverage build, then the counts of the product's own objects (the
# test-only module, built from the same sources, is not counted).
MARKER = re.compile(r"GCOVR_EXCL_(?:BR_)?(?:START|LINE)\b:?\s*(.*)")


def marked_reason(source_lines, number):
    """The reason given by the exclusion marker that covers line number (1-based)."""
    for line in reversed(source_lines[:number]):
        if "GCOVR_EXCL_STOP" in line or "GCOVR_EXCL_BR_STOP" in line:
            break
        if found := MARKER.search(line):
            return found.group(1).strip()
    return None


def line_ranges(numbers):
    """1, 2, 3, 7 as "1-3, 7"."""
    runs = []
    for n in numbers:
        if runs and n == runs[-1][1] + 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def test_coverage_of_the_product(report):
    objects = build_root() / "tests-coverage" / "CMakeFiles" / "vostrimel.dir"
    for stale in objects.rglob("*.gcda") if objects.exists() else ():
        stale.unlink()
    run_suite(sys.executable, dict(os.environ, QUARN_TEST_LANE="coverage"), "coverage", report)
    done = subprocess.run([sys.executable, "-m", "gcovr", "--root", str(ROOT), str(objects), "--json", "-"],
                          capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stderr[-5000:]
    files = {f["file"]: f["lines"] for f in json.loads(done.stdout)["files"]}
    assert sorted(files) == PRODUCT_SOURCES
    unmarked, unreasoned = [], []
    for name in PRODUCT_SOURCES:
        text = (ROOT / name).read_text().splitlines()
        unreasoned += [f"{name}:{i}" for i, line in enumerate(text, 1)
                       if (m := MARKER.search(line)) and len(m.group(1).split()) < 3]
        counted = [l for l in files[name] if not l.get("gcovr/excluded")]
        branches = [b for l in files[name] for b in l["branches"] if not b.get("gcovr/excluded")]
        report(f"coverage {name}: lines {sum(l['count'] > 0 for l in counted)}/{len(counted)}, "
               f"branches {sum(b['count'] > 0 for b in branches)}/{len(branches)}")
        unreachable = {}   # reason: [lines not run, branches not taken, line numbers]
        for l in files[name]:
            untaken = [b for b in l["branches"] if b["count"] == 0]
            if l["count"] > 0 and not untaken:
                continue
            if l.get("gcovr/excluded") or (l["count"] > 0 and all(b.get("gcovr/excluded") for b in untaken)):
                seen = unreachable.setdefault(marked_reason(text, l["line_number"]), [0, 0, []])
                seen[0] += l["count"] == 0
                seen[1] += len(untaken)
                seen[2].append(l["line_number"])
            else:
                what = "not run" if l["count"] == 0 else f"{len(untaken)} of {len(l['branches'])} branches not taken"
                unmarked.append(f"{name}:{l['line_number']}: {what}: {text[l['line_number'] - 1].strip()}")
        for reason, (lines, untaken, numbers) in unreachable.items():
            report(f"  untaken, marked unreachable: {name} lines {line_ranges(numbers)}: {lines} lines not run, "
                   f"{untaken} branches not taken: {reason}")
    assert unreasoned == [], "exclusion markers without a reason"
    assert unmarked == [], "lines or branches the suite never reaches, not marked unreachable"


OBTAINED = set()


def interpreter(flavour):
    """The flavour's interpreter; without one its lanes skip saying how to get it, or fail under CI.

    The first time in a run, how long it took to get (a build, or none) goes into the figures."""
    started = time.monotonic()
    try:
        python = interpreters.find(flavour)
    except interpreters.Unavailable as e:
        unavailable(str(e))
    if flavour not in OBTAINED:
        OBTAINED.add(flavour)
        REPORT.append(f"{flavour} interpreter: {python} ({time.monotonic() - started:.0f} s to get)")
    return python


def interpreter_venv(flavour):
    """A venv of the flavour's interpreter with the suite's requirements, one per interpreter."""
    python = interpreter(flavour)
    key = hashlib.sha256(str(Path(python).resolve()).encode()).hexdigest()[:8]
    env_dir = ROOT / "build" / f"venv-{flavour}-{key}"
    venv_python = env_dir / "bin" / "python"
    if not venv_python.exists():
        subprocess.run([str(python), "-m", "venv", str(env_dir)], check=True, capture_output=True)
    done = subprocess.run([str(venv_python), "-m", "pip", "install", "-q", "-r", str(ROOT / "tests" / "requirements.txt")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return venv_python


# The whole suite again on the newest 3.13 release of Debian's stable suite,
# built three ways: it is what users run besides the machine's own 3.13.0.
@pytest.mark.parametrize("flavour", ["release", "debug", "freethreaded"])
def test_suite_on_interpreter(report, flavour):
    python = interpreter_venv(flavour)
    run_suite(python, outside_env(QUARN_TEST_LANE="plain", QUARN_TEST_INTERPRETER=flavour), flavour, report)


def sanitizer_site(source, build_dir):
    site, _ = lay_out(cmake_build(source, build_dir, flags=SANITIZER_FLAGS))
    return site


def lsan_records(code, site, tmp_path):
    env = python_env(None, {
        **preload_env([asan_runtime()]), "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=1", "LSAN_OPTIONS": "exitcode=0",
    }, site=site)
    done = subprocess.run([sys.executable, *SNIPPET_FLAGS, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-5000:]
    records = re.split(r"\n(?=(?:Direct|Indirect) leak of )", done.stderr)
    return [r for r in records if re.match(r"(Direct|Indirect) leak", r) and PROJECT.search(r)]


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_leak_sanitizer_finds_nothing_of_ours(tmp_path, scenario):
    site = sanitizer_site(ROOT, build_root() / "tests-asan")
    assert lsan_records(scenario_code(scenario), site, tmp_path) == []


VALGRIND_ERRORS = re.compile(r"Invalid (read|write|free)|uninitialised|Conditional jump|"
                             r"(definitely|indirectly) lost|Mismatched free|Source and destination overlap")
# PyDict_SetItemString interns its key, and the interpreter never frees
# interned (immortal) strings at exit: the sys.modules key the module stores
# on a manual load shows up as lost, though the interpreter owns it.
INTERNED_KEY = re.compile(r"by 0x\w+: unicode_decode_utf8 \([^)]*\)\n==\d+==\s+by 0x\w+: PyDict_SetItemString \(")


def valgrind_records(code, site, tmp_path):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        pytest.skip("valgrind is not installed")
    env = python_env(None, {"PYTHONMALLOC": "malloc"}, site=site)
    done = subprocess.run(
        [valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
         "--num-callers=40", sys.executable, *SNIPPET_FLAGS, "-c", code],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=1200,
    )
    assert done.returncode == 0, done.stderr[-5000:]
    return valgrind_blocks(done.stderr)


def valgrind_blocks(stderr):
    """valgrind's error and definite-loss records that lie in the project's code."""
    # One record per blank-line-separated block of valgrind's output.
    blocks = re.split(r"\n==\d+== \n", stderr)
    return [b for b in blocks
            if VALGRIND_ERRORS.search(b) and PROJECT.search(b) and not INTERNED_KEY.search(b)]


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_valgrind_finds_nothing_of_ours(build, tmp_path, scenario):
    assert valgrind_records(scenario_code(scenario), build.site, tmp_path) == []


def test_lanes_catch_a_planted_overflow(tmp_path):
    # The cache's first array made one entry short: the first insert writes past it.
    source = mutated_sources(tmp_path, "traceback/code_cache.cpp",
                             "PyMem_Resize(entries, code_cache_entry, CODE_CACHE_STEP);",
                             "PyMem_Resize(entries, code_cache_entry, 0);")
    code = "import _quarn_testing as T\nT.code_cache_insert(1, compile('', 'f', 'exec'))\n"

    site, _ = lay_out(cmake_build(source, tmp_path / "plain"))
    assert valgrind_records(code, site, tmp_path)

    env = python_env(None, {**preload_env([asan_runtime()]), "PYTHONMALLOC": "malloc",
                            "ASAN_OPTIONS": "detect_leaks=0"},
                     site=sanitizer_site(source, tmp_path / "asan"))
    done = subprocess.run([sys.executable, *SNIPPET_FLAGS, "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, env=env)
    assert done.returncode != 0 and "heap-buffer-overflow" in done.stderr
    assert PROJECT.search(done.stderr)


# ThreadSanitizer: the free-threaded interpreter and the module, both built
# with -fsanitize=thread, racing loads with the GIL off.
TSAN_FLAGS = "-fsanitize=thread -fno-omit-frame-pointer"
ACCESS = re.compile(r"^\s*(?:Previous )?(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite) of size \d+.*\n\s*#0 (.*)$", re.M)


def tsan_reports(stderr):
    """The data-race reports in stderr, each as the innermost frames of its two accesses."""
    reports = re.split(r"^WARNING: ThreadSanitizer: ", stderr, flags=re.M)[1:]
    return [[frame for frame in ACCESS.findall(r)] for r in reports if r.startswith("data race")]


def tsan_races(source, build_dir):
    python = interpreter("tsan")
    suffix = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
                            capture_output=True, text=True, check=True).stdout.strip()
    site, _ = lay_out(cmake_build(source, build_dir, flags=TSAN_FLAGS, python=python), suffix)
    from test_hostile import RACING
    env = python_env(None, {"PYTHON_GIL": "0", "TSAN_OPTIONS": "halt_on_error=0 exitcode=0 report_signal_unsafe=0"},
                     site=site)
    runs = [subprocess.run([str(python), *SNIPPET_FLAGS, "-c", RACING], capture_output=True, text=True, env=env,
                           cwd=build_dir, timeout=600) for _ in range(12)]
    assert [r.returncode for r in runs] == [0] * 12, runs[0].stderr[-5000:]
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
    assert all(r[1] and r[5] == 1 for r in results), results
    report(f"ThreadSanitizer: 12 racing processes, {len(reports)} race reports: {len(reports) - len(ours)} CPython's own, {len(ours)} in ours")
    assert ours == []


def test_thread_sanitizer_sees_an_unguarded_module_object(tmp_path):
    # The free-threaded lock taken out: module_object is read and written bare.
    source = mutated_sources(tmp_path, "module/module_state.cpp", "    PyMutex_Lock(&module_object_lock);\n",
                             "    (void)module_object_lock;\n")
    text = (source / "module/module_state.cpp").read_text()
    (source / "module/module_state.cpp").write_text(text.replace("    PyMutex_Unlock(&module_object_lock);\n", ""))
    _, _, ours = tsan_races(source, tmp_path / "tsan")
    assert ours


def test_wheel_built_here_works_on_the_newest_release(tmp_path, report):
    """The cp313 ABI promise: a wheel built on this 3.13.0 installs and behaves the same on the newest 3.13."""
    from test_packaging import build_wheel
    wheel = build_wheel(ROOT, tmp_path / "wheel")
    suite_python = interpreter_venv("release")
    env_dir = tmp_path / "venv"
    subprocess.run([str(interpreter("release")), "-m", "venv", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", str(wheel)], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    shown = subprocess.run([str(python), "-P", "-c", "import sys, quarn.vostrimel as m; print(m.__file__); "
                            "print(sys.version_info[:3] > (3, 13, 0) and m.__test__ == {})"],
                           capture_output=True, text=True, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    library, behaves = shown.stdout.split()
    assert library.startswith(str(env_dir)) and behaves == "True"
    # The import-behaviour tests, run on that interpreter against the installed library.
    run_suite(suite_python, outside_env(QUARN_TEST_INTERPRETER="release", QUARN_TEST_PRODUCT=library),
              f"release, {wheel.name} built on 3.13.0", report,
              tests=("tests/test_create.py", "tests/test_exec.py", "tests/test_hostile.py"))
