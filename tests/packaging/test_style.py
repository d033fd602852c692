"""The C++ sources as the project's style tools want them: clang-format and clang-tidy with the project's settings."""

import pytest

from suite import LANE, require
from tools import ROOT, run_bounded
from tools.lanes.build import cmake_build

SOURCES = sorted(str(p) for d in ("module", "traceback", "tests/ext") for p in (ROOT / d).glob("*")
                 if p.suffix in (".cpp", ".h"))


def test_sources_are_clang_formatted():
    clang_format = require("clang-format", "clang-format")
    done = run_bounded([clang_format, "--dry-run", "--Werror", *SOURCES], cwd=ROOT, timeout=300)
    assert done.returncode == 0, done.stderr


# clang-tidy reads the sources through the interpreter's headers, whose configuration decides what it sees:
# the packaging lane's (the GIL build), the debug one's and the free-threaded one's. The release lane's is
# the packaging lane's, of a later micro release.
@pytest.mark.long
@pytest.mark.skipif(LANE.name == "release", reason="the GIL build's headers are read by clang-tidy on the "
                                                   "packaging lane")
def test_sources_pass_clang_tidy(tmp_path):
    clang_tidy = require("clang-tidy", "clang-tidy")
    build = cmake_build(ROOT, tmp_path / "tidy", cc="clang", cxx="clang++",
                        defines=["-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
    # clang-tidy's front end does not see the atomics builtins that CPython's
    # headers probe for; the compiler itself does.
    done = run_bounded([clang_tidy, "-p", build, "--quiet", "--extra-arg=-D_Py_USE_GCC_BUILTIN_ATOMICS=1",
                        *[s for s in SOURCES if s.endswith(".cpp")]], cwd=ROOT, timeout=900)
    assert done.returncode == 0, done.stdout[-10000:] + done.stderr[-3000:]
