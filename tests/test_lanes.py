"""The suite again, against other builds of the same sources: ASan+UBSan."""
import os
import subprocess
import sys

import pytest

from conftest import LANE, ROOT

pytestmark = [pytest.mark.lane,
              pytest.mark.skipif(LANE != "plain", reason="lanes are started from the plain run")]


def run_suite(lane, *extra):
    env = dict(os.environ, QUARN_TEST_LANE=lane)
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *extra, str(ROOT / "tests")],
        capture_output=True, text=True, cwd=ROOT, env=env, timeout=1800,
    )
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr[-5000:]
    return done.stdout


def test_suite_under_asan_and_ubsan():
    summary = run_suite("asan")
    assert " passed" in summary
