"""LeakSanitizer over the import scenarios, and AddressSanitizer catching a planted overflow."""
import re
import sys

import pytest

from helpers import IMPORT_SCENARIOS, OVERFLOWING, PLANTED_OVERFLOW, PROJECT, scenario_code
from suite import EXT_SUFFIX, SNIPPET_FLAGS, mutated_sources, python_env
from tools import ROOT, run_bounded
from tools.lanes.build import asan_runtime, lay_out, preload_env
from tools.lanes import LANES

# The ASan lane's build, whose runtime has LeakSanitizer in it.
ASAN = LANES["asan"].build


def sanitizer_site(source, build_dir):
    site, _ = lay_out(ASAN.make(source, build_dir), EXT_SUFFIX)
    return site


def sanitized(code, site, tmp_path, options):
    env = python_env(None, {**preload_env([asan_runtime()]), "PYTHONMALLOC": "malloc", **options}, site=site)
    return run_bounded([sys.executable, *SNIPPET_FLAGS, "-c", code], cwd=tmp_path, env=env, timeout=600)


@pytest.mark.parametrize("scenario", sorted(IMPORT_SCENARIOS))
def test_leak_sanitizer_finds_nothing_of_ours(tmp_path, scenario):
    site = sanitizer_site(ROOT, ASAN.folder())
    # CPython leaves thousands of blocks at exit: only records through the project's code count.
    done = sanitized(scenario_code(scenario), site, tmp_path, {"ASAN_OPTIONS": "detect_leaks=1",
                                                               "LSAN_OPTIONS": "exitcode=0"})
    assert done.returncode == 0, done.stderr[-5000:]
    records = re.split(r"\n(?=(?:Direct|Indirect) leak of )", done.stderr)
    assert [r for r in records if re.match(r"(Direct|Indirect) leak", r) and PROJECT.search(r)] == []


def test_address_sanitizer_catches_a_planted_overflow(tmp_path):
    site = sanitizer_site(mutated_sources(tmp_path, *PLANTED_OVERFLOW), tmp_path / "asan")
    done = sanitized(OVERFLOWING, site, tmp_path, {"ASAN_OPTIONS": "detect_leaks=0"})
    assert done.returncode != 0 and "heap-buffer-overflow" in done.stderr
    assert PROJECT.search(done.stderr)
